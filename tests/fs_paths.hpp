// std::filesystem's path for a UTF-8 name and back, for the tests and tools; the programs do
// without std::filesystem (it brings the C++ locale and streams along).
#pragma once
#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string from_path(const std::filesystem::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace testing_support
