#include "platform/text.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#endif

namespace platform {

#ifdef _WIN32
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
#else
std::string gbk_to_utf8(std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out;
    std::string input(bytes);
    char* in = input.data();
    size_t in_left = input.size();
    std::array<char, 4096> buf{};
    while (in_left > 0) {
        char* o = buf.data();
        size_t o_left = buf.size();
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf.data(), buf.size() - o_left);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // An invalid or truncated sequence: drop its first byte and go on.
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}
#endif

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character at s[i]; sets len. Malformed bytes count as one non-space char.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    size_t n = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    char32_t c = b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    len = n;
    return c;
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len;
        if (!is_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t len;
        bool space = is_space(decode_at(s, i, len));
        i += len;
        if (!space) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

#ifdef _WIN32
std::string lower_for_compare(std::string_view utf8) {
    std::wstring w = widen(utf8);
    if (!w.empty()) CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    return narrow(w);
}
#else
std::string lower_for_compare(std::string_view utf8) {
    static const locale_t unicode =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!unicode) return ascii_lower(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t len = b < 0x80         ? 1
                           : (b >> 5) == 6  ? 2
                           : (b >> 4) == 14 ? 3
                           : (b >> 3) == 30 ? 4
                                            : 0;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool valid = len > 0 && i + len <= utf8.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const auto c = static_cast<unsigned char>(utf8[i + k]);
            valid = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!valid) {
            out += utf8[i++];
            continue;
        }
        char32_t lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode));
        if (lower < 0x80) {
            out += static_cast<char>(lower);
        } else if (lower < 0x800) {
            out += static_cast<char>(0xC0 | (lower >> 6));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else if (lower < 0x10000) {
            out += static_cast<char>(0xE0 | (lower >> 12));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (lower >> 18));
            out += static_cast<char>(0x80 | ((lower >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((lower >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (lower & 0x3F));
        }
        i += len;
    }
    return out;
}
#endif

#ifdef _WIN32
std::string system_error_text(unsigned long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'.'))
        text.pop_back();
    std::string out = narrow(text);
    return (out.empty() ? "" : out + " ") + "(错误 " + std::to_string(code) + ")";
}

#else
std::string system_error_text(unsigned long code) {
    return std::error_code(static_cast<int>(code), std::generic_category()).message();
}

#endif

bool has_utf8_bom(std::string_view bytes) { return bytes.rfind("\xEF\xBB\xBF", 0) == 0; }

std::string readable_type_name(std::string_view mangled) {
    // The Itanium ABI's name of a class (GCC's and Clang's typeid names): "St13runtime_error",
    // "N11pid_manager5ErrorE", ABI tags ("B5cxx11") dropped. Anything else (templates, MSVC's
    // names, which read as they are) is given back as it is; the library's whole demangler is
    // more code than the rest of the program's text handling.
    std::string out;
    size_t i = 0;
    auto names = [&](bool nested) {
        if (mangled.compare(i, 2, "St") == 0) {
            out = "std";
            i += 2;
        }
        while (i < mangled.size() && mangled[i] != 'E') {
            const bool tag = mangled[i] == 'B';
            if (tag) ++i;
            size_t length = 0, digits = 0;
            for (; i < mangled.size() && mangled[i] >= '0' && mangled[i] <= '9'; ++i, ++digits)
                length = length * 10 + static_cast<size_t>(mangled[i] - '0');
            if (digits == 0 || length > mangled.size() - i) return false;
            std::string_view name = mangled.substr(i, length);
            i += length;
            if (tag) continue;
            if (!out.empty()) out += "::";
            out += name == "_GLOBAL__N_1" ? std::string_view("(anonymous namespace)") : name;
            if (!nested) break;
        }
        if (nested) {
            if (i >= mangled.size()) return false;
            ++i;  // the 'E'
        }
        while (i < mangled.size() && mangled[i] == 'B') {  // tags after a plain name
            ++i;
            size_t length = 0;
            for (; i < mangled.size() && mangled[i] >= '0' && mangled[i] <= '9'; ++i)
                length = length * 10 + static_cast<size_t>(mangled[i] - '0');
            i += length;
        }
        return i == mangled.size() && !out.empty();
    };
    const bool nested = !mangled.empty() && mangled[0] == 'N';
    if (nested) i = 1;
    return names(nested) ? out : std::string(mangled);
}

std::string type_name(const std::exception& e) { return readable_type_name(typeid(e).name()); }

}  // namespace platform
