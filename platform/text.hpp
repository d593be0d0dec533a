// Text conversions: UTF-8 is the program's inner form; UTF-16 only at the Win32 boundary.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace platform {

// GBK (code page 936) bytes to UTF-8 by the system's own decoder; bytes that do not decode are
// dropped.
std::string gbk_to_utf8(std::string_view bytes);

// The UTF-8 character at s[i], its length in `len`; a byte that starts no whole character is
// kNotUtf8 with length 1.
inline constexpr char32_t kNotUtf8 = 0xFFFD;
char32_t decode_utf8(std::string_view s, size_t i, size_t& len);
void append_utf8(std::string& out, char32_t c);

// Python-compatible white space trim (every Unicode white space character) on UTF-8 text.
std::string trim_unicode_space(std::string_view utf8);

// ASCII lower case; other characters are left as they are.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);

// Upper case of UTF-16 text, as Windows orders the names of an environment block.
std::wstring upper_for_sort(std::wstring_view utf16);

// How many characters the UTF-8 text holds (a byte that starts none counts as one).
size_t count_characters(std::string_view utf8);

// Lower case of every letter, as the system does when it compares file names (Δ and δ alike);
// bytes that are not UTF-8 are left as they are.
std::string lower_for_compare(std::string_view utf8);

// One line of text whatever it holds, for a log or a terminal: LF becomes "\n", and every
// other C0 control but tab, DEL and C1 become "\xNN"; the line and paragraph separators and the
// bidirectional embeddings, overrides and isolates become "\uNNNN". Nothing in it can end the
// line, move the cursor, retitle the window or reorder what follows.
std::string printable_line(std::string_view text);

// The text cut to at most `max_bytes` bytes at a character boundary, ending with "…" when cut.
std::string cut_text(std::string_view utf8, size_t max_bytes);

// The largest character boundary at or before `at` (at most the size): a cut there splits no
// UTF-8 character.
size_t utf8_boundary_before(std::string_view utf8, size_t at);

// The 1-based line of the first byte that starts no whole UTF-8 character; 0 when the text is
// all UTF-8.
size_t first_non_utf8_line(std::string_view bytes);

// Whether the text starts with a UTF-8 byte-order mark.
bool has_utf8_bom(std::string_view bytes);

// The type of an exception as its source names it (demangled where the compiler mangles it).
std::string type_name(const std::exception& e);
// The readable form of a class's name as typeid gives it ("St13runtime_error" ->
// "std::runtime_error"); a name it does not know how to read comes back as it is.
std::string readable_type_name(std::string_view mangled);

// The system's text for an error code (GetLastError on Windows, errno elsewhere) in UTF-8,
// followed by the code.
std::string system_error_text(unsigned long code);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
#endif

}  // namespace platform
