// The pipes between the launcher and a child (Win32): an input already at its end, output pipes
// our end of which reads overlapped, and one read at a time on such an end.
#pragma once
#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/handle.hpp"
#include "platform/win/wait.hpp"

namespace platform::win {

// The child's input: an anonymous pipe whose child end alone is inheritable. Throws
// std::runtime_error naming `cl` when the system refuses.
void make_input_pipe(UniqueHandle& ours, UniqueHandle& childs, const std::string& cl);

// An output pipe: a named pipe whose end of ours reads overlapped, so that one thread can wait
// on both of a child's pipes and on the time (an anonymous pipe only reads blocking). The child
// gets an ordinary inheritable write end. Throws as make_input_pipe.
void make_output_pipe(UniqueHandle& ours, UniqueHandle& childs, const std::string& cl);

// What one read takes and what the pipe holds: each read is a round trip through the system
// (through the wineserver under wine), so they are few and large.
inline constexpr DWORD kReadSize = 256 * 1024;
inline constexpr DWORD kPipeSize = 1024 * 1024;

// One overlapped read at a time on one of our pipe ends.
class PipeReader {
public:
    explicit PipeReader(HANDLE pipe) : pipe_(pipe) { ov_.hEvent = event_.get(); }
    ~PipeReader() {
        if (pending_ && CancelIoEx(pipe_, &ov_)) {
            DWORD n = 0;
            GetOverlappedResult(pipe_, &ov_, &n, TRUE);  // the buffer must outlive the read
        }
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    HANDLE event() const { return event_.get(); }
    // Starts a read; false when the pipe is closed (or no event could be made).
    bool start() {
        if (!event_) return false;
        if (!ReadFile(pipe_, buf_.get(), kReadSize, nullptr, &ov_) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        pending_ = true;
        return true;
    }
    // The read's outcome: what was read, or nothing once the pipe is closed. `wait`: waits for
    // it; otherwise a read still under way sets `under_way` and stays the reader's, its buffer
    // still in use. Under wine a read's event can be set a moment before its result is there, so
    // the result is asked for without waiting, again until it is.
    std::optional<std::string_view> finish(bool wait, bool* under_way = nullptr) {
        HANDLE event = event_.get();
        if (wait) win::wait_any(&event, 1, INFINITE);
        DWORD n = 0;
        while (!GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
            if (GetLastError() != ERROR_IO_INCOMPLETE) {
                pending_ = false;
                return std::nullopt;
            }
            if (!wait) {
                if (under_way) *under_way = true;
                return std::nullopt;
            }
            win::wait(nullptr, 1);
        }
        pending_ = false;
        if (n == 0) return std::nullopt;
        return std::string_view(buf_.get(), n);
    }

private:
    HANDLE pipe_;
    UniqueHandle event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED ov_{};
    bool pending_ = false;
    std::unique_ptr<char[]> buf_{new char[kReadSize]};
};

}  // namespace platform::win
