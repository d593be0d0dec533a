// Text handling both systems share: UTF-8 decoding, white space, case, type names.
#include "platform/text.hpp"

#include <cstdio>
#include <cwctype>
#include <typeinfo>

namespace platform {

namespace {

// 0x1C to 0x1F are included because Python's strip removes them, though Unicode does not list them
// as white space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Needs i < s.size(). len is at least 1 on every return, which is what lets the callers' loops
// move forward over broken text. Only the byte pattern is checked: overlong forms and surrogates
// are decoded like other characters, and first_non_utf8_line() rejects them itself.
char32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    // The lead byte's top bits give the length: 110 means two bytes, 1110 three, 11110 four. A
    // stray continuation byte matches none and gives 0.
    const size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return kNotUtf8;
    // The mask keeps the lead byte's own value bits, 0x0F for three bytes. E2 82 AC starts as 2,
    // becomes 0x82 and then 0x20AC, the euro sign.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) return kNotUtf8;
        c = (c << 6) | (next & 0x3F);
    }
    len = n;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) return void(out += static_cast<char>(c));
    const int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // The cast keeps the low byte, so 0xF00 >> n yields the lead marks C0, E0 and F0 for two,
    // three and four bytes.
    out += static_cast<char>((0xF00 >> n) | (c >> (6 * (n - 1))));
    for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

std::string trim_unicode_space(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len;
        if (!is_space(decode_utf8(s, begin, len))) break;
        begin += len;
    }
    // UTF-8 is decoded forwards, so the end is found by remembering where the last character that
    // is not a space stopped. Inner spaces stay, and text of spaces alone leaves end at begin, an
    // empty result.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        size_t len;
        bool space = is_space(decode_utf8(s, i, len));
        i += len;
        if (!space) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::wstring upper_for_sort(std::wstring_view utf16) {
    std::wstring out(utf16);
    for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
    return out;
}

size_t count_characters(std::string_view utf8) {
    size_t n = 0;
    for (size_t i = 0, len = 0; i < utf8.size(); i += len, ++n) decode_utf8(utf8, i, len);
    return n;
}

std::string printable_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t len;
        const char32_t c = decode_utf8(text, i, len);
        const bool raw_byte = c == kNotUtf8 && len == 1;  // left as it is: not a character
        char buf[12];
        if (c == '\n') {
            out += "\\n";
        } else if (!raw_byte && ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F))) {
            // The decoded value is printed, not its bytes: U+009B, stored as C2 9B, becomes \x9B.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
            out += buf;
        } else if (c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
                   (c >= 0x2066 && c <= 0x2069)) {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

size_t utf8_boundary_before(std::string_view utf8, size_t at) {
    if (at >= utf8.size()) return utf8.size();
    size_t cut = at;
    // A character is at most four bytes: past three continuation bytes the text is not UTF-8.
    while (cut > 0 && at - cut < 3 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    // With the euro sign at bytes 0 to 2, a cut asked for at 2 steps back to 0. If three steps
    // still find no lead byte, the requested position is kept.
    return (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80 ? at : cut;
}

std::string cut_text(std::string_view utf8, size_t max_bytes) {
    if (utf8.size() <= max_bytes) return std::string(utf8);
    const std::string_view ellipsis = "…";
    // The ellipsis takes three bytes in UTF-8, so a limit of 10 leaves 7 for the text, or fewer
    // when byte 7 falls inside a character.
    const size_t room = max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0;
    std::string out(utf8.substr(0, utf8_boundary_before(utf8, room)));
    return out.append(ellipsis);
}

size_t first_non_utf8_line(std::string_view bytes) {
    size_t line = 1;
    for (size_t i = 0; i < bytes.size();) {
        size_t len;
        const char32_t c = decode_utf8(bytes, i, len);
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        const bool overlong =
            (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
        // A replacement character really present in the text also decodes to kNotUtf8, but with
        // length 3, so it is accepted.
        if ((c == kNotUtf8 && len == 1) || overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return line;
        if (c == '\n') ++line;
        i += len;
    }
    return 0;
}

// Searching backwards from position 0 can match only at the start, and text shorter than the mark
// gives false.
bool has_utf8_bom(std::string_view bytes) { return bytes.rfind("\xEF\xBB\xBF", 0) == 0; }

std::string readable_type_name(std::string_view mangled) {
    // The Itanium ABI's name of a class (GCC's and Clang's typeid names): "St13runtime_error",
    // "N11pid_manager5ErrorE", ABI tags ("B5cxx11") dropped. Anything else (templates, MSVC's
    // names, which read as they are) is given back as it is; the library's whole demangler is
    // more code than the rest of the program's text handling.
    std::string out;
    size_t i = 0;
    // Reads length-prefixed names from i on, joining them in out. On false, out may hold half a
    // name, so the caller returns the input instead. N11pid_manager5ErrorE reads 11 characters,
    // then 5, then the E, and gives pid_manager::Error.
    auto names = [&](bool nested) {
        // The ABI abbreviates the std namespace to St, without a length in front.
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
            // A missing number means something other than a plain name, such as template
            // arguments; a length beyond the remaining text would cut the name short.
            if (digits == 0 || length > mangled.size() - i) return false;
            std::string_view name = mangled.substr(i, length);
            i += length;
            if (tag) continue;
            if (!out.empty()) out += "::";
            out += name == "_GLOBAL__N_1" ? std::string_view("(anonymous namespace)") : name;
            // Outside N...E there is one name, after St if present; what follows may only be tags.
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
        // Leftover text means the name was not fully understood, so it counts as a failure.
        return i == mangled.size() && !out.empty();
    };
    const bool nested = !mangled.empty() && mangled[0] == 'N';
    if (nested) i = 1;
    return names(nested) ? out : std::string(mangled);
}

// std::exception has virtual functions, so typeid sees the object's real class: a runtime_error
// passed through the base reference is still named as one.
std::string type_name(const std::exception& e) { return readable_type_name(typeid(e).name()); }

}  // namespace platform
