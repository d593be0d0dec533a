#include <windows.h>

#include "platform/mutex.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/wait.hpp"

namespace platform {

NamedMutex::NamedMutex(const std::string& name) {
    handle_ = CreateMutexW(nullptr, TRUE, widen(name).c_str());
    DWORD error = GetLastError();
    // Access denied: someone made the guard first and shut everyone else out of it.
    already_existed_ = error == ERROR_ALREADY_EXISTS || (!handle_ && error == ERROR_ACCESS_DENIED);
}

bool NamedMutex::wait_to_own(std::chrono::milliseconds limit) {
    if (!handle_) return false;
    // Abandoned (its holder ended without giving it back) counts: it is ours all the same.
    if (!win::wait(static_cast<HANDLE>(handle_), win::to_ms(limit))) return false;
    already_existed_ = false;
    return true;
}

SessionMark::SessionMark(const std::string& name)
    : handle_(CreateEventW(nullptr, TRUE, FALSE, widen(name).c_str())) {}

SessionMark::~SessionMark() { win::UniqueHandle owned(static_cast<HANDLE>(handle_)); }

bool SessionMark::raised(const std::string& name) {
    win::UniqueHandle h(OpenEventW(SYNCHRONIZE, FALSE, widen(name).c_str()));
    return static_cast<bool>(h);
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
    win::UniqueHandle owned(static_cast<HANDLE>(handle_));  // closed here
    handle_ = nullptr;
}

void NamedMutex::release() {
    if (!handle_) return;
    // Only the owning thread can release; failures are ignored by design.
    ReleaseMutex(handle_);
    close();
}

}  // namespace platform
