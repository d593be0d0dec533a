// Text conversions on POSIX: GBK through iconv, case through the C library's Unicode tables.
#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/text.hpp"

namespace platform {

// Converts text and words error codes. GBK goes through iconv in pieces of up to 4096 output
// bytes, dropping what cannot be decoded; without a converter the result is empty. Lowercasing
// walks UTF-8 character by character and keeps undecodable bytes.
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
            // E2BIG means buf is full: in and in_left already stand past what was converted, so
            // the next round continues there.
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

std::string lower_for_compare(std::string_view utf8) {
    // Made on the first call and kept for later ones; if the system lacks it, ascii_lower does the
    // work.
    static const locale_t unicode =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!unicode) return ascii_lower(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0, len = 0; i < utf8.size(); i += len) {
        const char32_t c = decode_utf8(utf8, i, len);
        // Only kNotUtf8 together with a length of 1 marks a bad byte.
        if (c == kNotUtf8 && len == 1)
            out += utf8[i];  // left as it is
        else
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode)));
    }
    return out;
}

std::string system_error_text(unsigned long code) {
    return std::error_code(static_cast<int>(code), std::generic_category()).message() +
           "（错误代码 " + std::to_string(code) + "）";
}

}  // namespace platform
