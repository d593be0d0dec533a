// The floor for sweep_bench: a C++ program that only reads the registry, parses it, prints a
// line per entry and writes it back without them, with the same JSON library and no checks.
// Usage: sweep_floor FILE
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string text;
    if (std::FILE* f = std::fopen(argv[1], "rb")) {
        char buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
    for (const auto& entry : doc["pids"]) {
        const std::string line = "清理死亡进程 PID: " + entry["pid"].dump() + " (" +
                                 entry["name"].get<std::string>() + ") from " +
                                 entry["cwd"].get<std::string>() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    doc["pids"] = nlohmann::ordered_json::array();
    const std::string out = doc.dump(2);
    if (std::FILE* f = std::fopen(argv[1], "wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
    return 0;
}
