// The owner of a socket, closed with it. Included before <windows.h>, as Winsock wants.
#pragma once
#include <winsock2.h>

#include "platform/win/handle.hpp"

namespace platform::win {

inline void close_socket(SOCKET s) { closesocket(s); }

using UniqueSocket = UniqueObject<SOCKET, close_socket, as_is<SOCKET>, INVALID_SOCKET>;

}  // namespace platform::win
