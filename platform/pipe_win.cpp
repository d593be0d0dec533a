// The pipes between the launcher and a child (Win32).
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/text.hpp"
#include "platform/win/pipe.hpp"

namespace platform::win {

namespace {

[[noreturn]] void fail(const std::string& cl) {
    throw std::runtime_error("无法创建管道: " + system_error_text(GetLastError()) + ": " + cl);
}

}  // namespace

// The child's input: an anonymous pipe whose child end alone is inheritable.
void make_input_pipe(UniqueHandle& ours, UniqueHandle& childs, const std::string& cl) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) fail(cl);
    ours.reset(w);
    childs.reset(r);
    SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
}

// An output pipe: a named pipe whose end of ours reads overlapped, so that one thread can wait
// on both of a child's pipes and on the time (an anonymous pipe only reads blocking). The child
// gets an ordinary inheritable write end; the name is unique and admits one local client only,
// which is that end, made before the child exists.
void make_output_pipe(UniqueHandle& ours, UniqueHandle& childs, const std::string& cl) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\klv-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++serial);
    ours.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        kPipeSize, 0, nullptr));
    if (!ours) fail(cl);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    childs.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!childs) fail(cl);
}

}  // namespace platform::win
