// Reads configurations the way the launcher does and prints what it took from each, for
// bench/yaml_compare.py to set beside the reference loader. Standard input: whole documents,
// each ended by a NUL byte. Standard output, a line each: the address (bytes outside printable
// ASCII and backslashes as \xNN), a tab, the port's kind as yaml::Value::Kind numbers it, a tab,
// a whole-number port in decimal ("-" for any other), a tab, and why the file was refused ("-"
// when it was not), escaped as the address is.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "launcher/config.hpp"
#include "platform/fs.hpp"

int main() {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("klv-yaml-probe-" + std::to_string(getpid()));
    fs::create_directories(dir);
    unsetenv("kelvara_env");
    std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        platform::write_file((dir / "config.example.yml").string(), all.substr(start, end - start));
        // Saved a while ago, as configurations are: a save of a moment ago is given time to settle.
        fs::last_write_time(dir / "config.example.yml",
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
        start = end + 1;
        launcher::ConfigRead read = launcher::read_config(dir.string());
        const auto& [url, port] = std::pair(read.url, read.port);
        auto escaped = [](const std::string& text) {
            std::string out;
            for (unsigned char c : text) {
                if (c < 0x20 || c >= 0x7F || c == '\\') {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
            }
            return out;
        };
        std::string line = escaped(url);
        bool whole = port.kind == launcher::Value::Kind::integer && !port.integer_overflow;
        std::cout << line << '\t' << static_cast<int>(port.kind) << '\t'
                  << (whole ? std::to_string(port.integer) : "-") << '\t'
                  << (read.refused.empty() ? "-" : escaped(read.refused)) << '\n';
    }
    fs::remove_all(dir);
}
