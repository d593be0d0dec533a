#include <windows.h>

#include "platform/mutex.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"

namespace platform {

NamedMutex::NamedMutex(const std::string& name) {
    handle_ = CreateMutexW(nullptr, TRUE, widen(name).c_str());
    already_existed_ = GetLastError() == ERROR_ALREADY_EXISTS;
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
