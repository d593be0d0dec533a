#include <windows.h>

#include "platform/console.hpp"
#include "platform/text.hpp"

namespace platform::detail {

void write_console_line(bool to_errors, const std::string& utf8) {
    HANDLE h = GetStdHandle(to_errors ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a windowed program has no console
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        std::wstring text = widen(utf8) + L"\r\n";
        WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } else {
        std::string text = utf8 + "\r\n";
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace platform::detail
