#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.hpp"
#include "platform/win/socket.hpp"

namespace platform {

namespace {

struct Winsock {
    bool ok;
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
};

}  // namespace

bool tcp_connect_probe(const std::string& ipv4_host, int port, std::chrono::milliseconds limit) {
    static const Winsock winsock;
    if (!winsock.ok || port < 0 || port > 65535) return false;
    win::UniqueSocket sock(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock) return false;
    u_long nonblocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonblocking);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, ipv4_host.c_str(), &addr.sin_addr) != 1) return false;
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.get(), &writable);
    FD_SET(sock.get(), &failed);
    timeval tv{static_cast<long>(limit.count() / 1000),
               static_cast<long>((limit.count() % 1000) * 1000)};
    if (select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
    if (FD_ISSET(sock.get(), &failed)) return false;
    int err = 0;
    int len = sizeof err;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err == 0;
}

}  // namespace platform
