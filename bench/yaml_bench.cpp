// Prints what one read of large configuration shapes costs: the file's size, the time and the
// peak memory of the read, figures only. Each case runs in a child process of its own, so that
// its peak is its own. Usage: yaml_bench [--write DIR]   (--write also saves the files, for a
// side-by-side run of another reader on the same bytes: bench/yaml_reference.py DIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "yaml/yaml.hpp"

namespace {

struct Case {
    const char* name;
    std::function<std::string()> text;
};

// Anchored sequences nested `depth` deep around one flow list of `scalars` items.
std::string nested_anchors(int depth, int scalars) {
    std::string s = "a: ";
    for (int i = 0; i < depth; ++i) s.append("&a").append(std::to_string(i)).append(" [");
    for (int i = 0; i < scalars; ++i) s += i ? ",x" : "x";
    s += std::string(depth, ']') + "\n";
    return s;
}

// The same, each list beginning with an alias to the outermost: a value that holds itself,
// which the reader unrolls a few levels deep.
std::string nested_recursive(int depth, int scalars) {
    std::string s = "a: &a0 [";
    for (int i = 1; i < depth; ++i) s.append("&a").append(std::to_string(i)).append(" [*a0, ");
    for (int i = 0; i < scalars; ++i) s += i ? ",x" : "x";
    s += std::string(depth, ']') + "\n";
    return s;
}

// The same shape with mappings and no anchors.
std::string nested_mappings(int depth, int scalars) {
    std::string s = "a: ";
    for (int i = 0; i < depth; ++i) s += "{k: ";
    s += "[";
    for (int i = 0; i < scalars; ++i) s += i ? ",x" : "x";
    s += "]" + std::string(depth, '}') + "\n";
    return s;
}

std::string plain_list(int items) {
    std::string s = "server: {port: 9100}\nlist:\n";
    for (int i = 0; i < items; ++i) s.append("- ").append(std::to_string(i)).append("\n");
    return s;
}

// Nine levels of ten aliases each to the level below: 10^9 strings if aliases were copies.
std::string laughs() {
    std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 9; ++i) {
        std::string n = std::to_string(i);
        s.append("l").append(n).append(": &l").append(n).append(" [");
        for (int k = 0; k < 10; ++k) s.append(k ? ", *l" : "*l").append(std::to_string(i - 1));
        s += "]\n";
    }
    return s;
}

// One long string named once and used many times.
std::string aliased_string(int uses) {
    std::string s = "s: &s ";
    s.append(100000, 'y').append("\nuses: [");
    for (int i = 0; i < uses; ++i) s += i ? ",*s" : "*s";
    return s + "]\n";
}

// Each mapping merges the one before it and adds a key: what merges build grows with the square.
std::string merge_chain(int links) {
    std::string s = "m0: &m0 {k0: 0}\n";
    for (int i = 1; i < links; ++i) {
        std::string n = std::to_string(i), before = std::to_string(i - 1);
        s.append("m").append(n).append(": &m").append(n).append(" {<<: *m").append(before);
        s.append(", k").append(n).append(": ").append(n).append("}\n");
    }
    return s;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"nested-anchors", [] { return nested_anchors(250, 99000); }},
        {"nested-recursive", [] { return nested_recursive(250, 99000); }},
        {"nested-mappings", [] { return nested_mappings(250, 99000); }},
        {"plain-list-100001", [] { return plain_list(100001); }},
        {"laughs", laughs},
        {"aliased-string", [] { return aliased_string(20000); }},
        {"merge-chain-1000", [] { return merge_chain(1000); }},
    };
    return all;
}

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::string write_dir = argc == 3 && std::string(argv[1]) == "--write" ? argv[2] : "";
    std::printf("| case | file | read | peak memory | result |\n|---|---|---|---|---|\n");
    std::fflush(stdout);
    for (const Case& c : cases()) {
        std::string text = c.text();
        if (!write_dir.empty()) std::ofstream(write_dir + "/" + c.name + ".yml") << text;
        pid_t child = fork();
        if (child == 0) {
            long before = peak_kb();
            auto start = std::chrono::steady_clock::now();
            const char* result = "read";
            try {
                yaml::parse_yaml(text);
            } catch (const std::exception&) {
                result = "refused";
            }
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("| %s | %zu KB | %.3f s | %ld MB (%ld MB before) | %s |\n", c.name,
                        text.size() / 1024, s, peak_kb() / 1024, before / 1024, result);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
}
