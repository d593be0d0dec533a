// Text conversions on Windows: UTF-16 at the Win32 boundary, GBK through code page 936.
#include <windows.h>

#include "platform/text.hpp"

namespace platform {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string gbk_to_utf8(std::string_view bytes) {
    constexpr UINT kGbk = 936;
    std::wstring wide;
    size_t i = 0;
    while (i < bytes.size()) {
        // One character at a time, so that a sequence the code page rejects is dropped, not
        // replaced by a default character.
        size_t len = IsDBCSLeadByteEx(kGbk, static_cast<BYTE>(bytes[i])) ? 2 : 1;
        if (i + len > bytes.size()) break;
        wchar_t buf[2];
        int n = MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, bytes.data() + i,
                                    static_cast<int>(len), buf, 2);
        if (n > 0) {
            wide.append(buf, static_cast<size_t>(n));
            i += len;
        } else {
            i += 1;
        }
    }
    return narrow(wide);
}

std::string lower_for_compare(std::string_view utf8) {
    // Whole characters in runs, through the system's own case table; a byte that starts no
    // character stays as it is.
    std::string out;
    auto lower_run = [&](std::string_view run) {
        const std::wstring w = widen(run);
        // The invariant table, as file names compare (kernel32: no window system needed).
        std::wstring lower(w.size(), L'\0');
        const int n = w.empty()
                          ? 0
                          : LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(),
                                          static_cast<int>(w.size()), lower.data(),
                                          static_cast<int>(lower.size()), nullptr, nullptr, 0);
        out += narrow(n == static_cast<int>(w.size()) ? lower : w);
    };
    size_t run = 0;
    for (size_t i = 0, len = 0; i < utf8.size(); i += len) {
        if (decode_utf8(utf8, i, len) != kNotUtf8 || len != 1) continue;
        lower_run(utf8.substr(run, i - run));
        out += utf8[i];
        run = i + 1;
    }
    lower_run(utf8.substr(run));
    return out;
}

std::string system_error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    // The system's sentence loses its closing stop, Chinese or not: the code follows it.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.' || text.back() == L'\u3002'))
        text.pop_back();
    return narrow(text) + "（错误代码 " + std::to_string(code) + "）";
}

}  // namespace platform
