// The configuration reader on arbitrary YAML bytes: it gives the defaults or what it read.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "launcher/config.hpp"
#include "platform/fs.hpp"
#include "tests/launcher_stack.hpp"

namespace {

const std::string& dir() {
    static const std::string d = [] {
        const char* t = std::getenv("TMPDIR");
        std::string path =
            std::string(t && *t ? t : "/tmp") + "/klv-fuzz-config-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        unsetenv("kelvara_env");
        return path;
    }();
    return d;
}

// Equal values, where a NaN read twice counts as the same value, at any depth (a NaN key or
// member makes a mapping unequal to itself under Value's own equality). Parts shared by aliases
// are compared once, so nested aliases cost no more than the file.
using Seen = std::set<std::pair<const void*, const void*>>;

bool same(const launcher::Value& a, const launcher::Value& b, Seen& seen) {
    using Kind = launcher::Value::Kind;
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::floating && std::isnan(a.floating) && std::isnan(b.floating))
        return a.text == b.text;
    if (a.kind == Kind::sequence) {
        const auto &x = *a.items, &y = *b.items;
        if (!seen.insert({&x, &y}).second) return true;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i], seen)) return false;
        return true;
    }
    if (a.kind == Kind::mapping || a.kind == Kind::set) {
        const auto &x = *a.entries, &y = *b.entries;
        if (!seen.insert({&x, &y}).second) return true;
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!same(x[i].key, y[i].key, seen) || !same(x[i].value, y[i].value, seen))
                return false;
        return true;
    }
    return a == b;
}

// A deployment name the fuzzer may give on a first line "env:NAME"; a name that could leave the
// scratch folder is handed to the reader but not written as a file.
bool safe_file_name(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return name.find("..") == std::string::npos;
}

void one_input(const std::string& input) {
    std::string bytes = input;
    std::string name = "prod";
    if (input.rfind("env:", 0) == 0) {
        const size_t end = input.find('\n');
        name = input.substr(4, end == std::string::npos ? std::string::npos : end - 4);
        bytes = end == std::string::npos ? std::string() : input.substr(end + 1);
    }
    if (name.find('\0') != std::string::npos) return;  // no environment holds one
    setenv("kelvara_env", name.c_str(), 1);
    for (const char* stale : {"/config_prod.yml", "/config.example.yml"})
        platform::try_delete_file(dir() + stale);
    // Saved a while ago, as configurations are: a save of a moment ago is given time to settle.
    auto saved = [](const std::string& path, const std::string& text) {
        platform::write_file(path, text);
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    saved(dir() + "/config.example.yml", bytes);
    const bool named = safe_file_name(name);
    if (named) saved(dir() + "/config_" + name + ".yml", bytes);
    auto [url, port] = launcher::read_config_url(dir());
    if (named && name != "prod") platform::try_delete_file(dir() + "/config_" + name + ".yml");
    bool is_default = url == launcher::DEFAULT_SERVER_URL &&
                      port == launcher::Value::of_int(launcher::DEFAULT_SERVER_PORT);
    if (!is_default) {
        // Something it read: a server mapping was there, and the address has its scheme.
        launcher::Value doc = yaml::parse_yaml(bytes);
        const launcher::Value* server = doc.find("server");
        if (!server || server->kind != launcher::Value::Kind::mapping) std::abort();
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) std::abort();
        const launcher::Value* p = server->find("port");
        Seen seen;
        if (!same(port, p ? *p : launcher::Value::of_int(launcher::DEFAULT_SERVER_PORT), seen))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    testing_support::LauncherStack::get().run([&] { one_input(bytes); });
    return 0;
}
