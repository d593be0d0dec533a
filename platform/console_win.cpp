/*
 * Sends each line to a console directly as UTF-16, or to a pipe or file through a buffer per
 * stream. The buffer is written out after an unbatched line, at 64 KB, or by flush_console(). The
 * last function keeps a console open until a key is pressed.
 */
#include <windows.h>

#include "platform/console.hpp"
#include "platform/text.hpp"

namespace platform::detail {

namespace {

// A batch's lines for a pipe or a file, per stream. Callers hold the console's lock.
std::string pending[2];

HANDLE stream_handle(int stream) {
    return GetStdHandle(stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

void write_pending(int stream) {
    DWORD written = 0;
    if (!pending[stream].empty())
        WriteFile(stream_handle(stream), pending[stream].data(),
                  static_cast<DWORD>(pending[stream].size()), &written, nullptr);
    pending[stream].clear();
}

}  // namespace

void write_console_line(bool to_errors, const std::string& utf8, bool batched) {
    HANDLE h = stream_handle(to_errors);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a windowed program has no console
    DWORD mode = 0, written = 0;
    // Succeeds only for a console, which tells it from a pipe or file.
    if (GetConsoleMode(h, &mode)) {
        std::wstring text = widen(utf8) + L"\r\n";
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    pending[to_errors] += utf8 + "\r\n";
    // An unbatched line takes earlier buffered ones out with it, in order.
    if (!batched || pending[to_errors].size() >= 64 * 1024) write_pending(to_errors);
}

void flush_console() {
    write_pending(0);
    write_pending(1);
}

}  // namespace platform::detail

void platform::hold_console_if_alone(const std::string& line) {
    DWORD ids[2];
    // Returns the full count even beyond two, and 0 on failure.
    if (GetConsoleProcessList(ids, 2) != 1) return;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
    print_line(line);
    // Keys typed before the prompt must not answer it.
    FlushConsoleInputBuffer(in);
    INPUT_RECORD record;
    DWORD read = 0;
    while (ReadConsoleInputW(in, &record, 1, &read))
        if (read == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
}
