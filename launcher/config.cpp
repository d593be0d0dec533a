// Which configuration file is read, and how the address and port come out of it.
#include "launcher/config.hpp"

#include <stdexcept>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace launcher {

using Kind = Value::Kind;

namespace {

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool plain_address(const std::string& url) {
    std::string_view rest(url);
    if (rest.rfind("http://", 0) == 0)
        rest.remove_prefix(7);
    else if (rest.rfind("https://", 0) == 0)
        rest.remove_prefix(8);
    else
        return false;
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : rest.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        host = {};
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        if (rest.size() == 1) return false;
    } else {
        size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty() || host.front() == '.' || host.front() == '-') return false;
        for (char c : host)
            if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    if (port.size() > 5) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {

// A deployment name that names a file in the installation folder and nothing else: no folder,
// no parent, no stream (":"), no device, nothing a file name cannot hold.
bool plain_name(const std::string& name) {
    if (name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            return false;
    const std::string stem = platform::ascii_lower(name.substr(0, name.find('.')));
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == device) return false;
    return !(stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) &&
             stem[3] >= '0' && stem[3] <= '9');
}

}  // namespace

ConfigRead read_config(const std::string& base_dir, const std::atomic<bool>* stop) {
    ConfigRead read;
    auto refuse = [&read](const std::string& why) {
        read.refused = why;
        read.url = DEFAULT_SERVER_URL;
        read.port = Value::of_int(DEFAULT_SERVER_PORT);
        return read;
    };
    try {
        std::string env = platform::get_env("kelvara_env").value_or("prod");
        std::string file = platform::join_path(base_dir, "config.example.yml");
        if (!plain_name(env))
            read.note = "kelvara_env 不是普通的名称 (" + env + ")，改用 config.example.yml";
        else if (std::string named = platform::join_path(base_dir, "config_" + env + ".yml");
                 platform::exists(named))
            file = named;
        if (!platform::exists(file)) return read;
        read.file = file;

        Value doc = yaml::parse_yaml(platform::read_file(file, CONFIG_MAX_BYTES), stop);
        if (doc.kind != Kind::mapping) return refuse("文档不是映射");
        Value server;
        server.kind = Kind::mapping;
        if (const Value* s = doc.find("server")) server = *s;
        if (server.kind != Kind::mapping) return refuse("server 不是映射");

        const Value* host = server.find("host");
        const Value* port = server.find("port");
        Value port_value = port ? *port : Value::of_int(DEFAULT_SERVER_PORT);
        std::string url;
        if (host && host->truthy()) {
            if (!host->is_string()) return refuse("server.host 不是字符串");
            const std::string& text = *host->text;
            bool has_scheme = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
            url = has_scheme ? text : "http://" + text;
        } else {
            url = "http://localhost:" + port_value.to_text();
        }
        if (!plain_address(url)) return refuse("服务地址不可用: " + url);
        read.url = url;
        read.port = port_value;
        return read;
    } catch (const yaml::Stopped&) {
        throw;
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

bool names_this_machine(const std::string& url) {
    std::string_view rest(url);
    for (std::string_view scheme : {"http://", "https://"})
        if (rest.substr(0, scheme.size()) == scheme) rest.remove_prefix(scheme.size());
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.substr(0, 5) == "[::1]") return host.size() == 5 || host[5] == ':';
    const std::string lower = platform::ascii_lower(host.substr(0, host.find(':')));
    return lower.empty() || lower == "localhost" || lower == "127.0.0.1";
}

std::pair<std::string, Value> read_config_url(const std::string& base_dir) {
    ConfigRead read = read_config(base_dir);
    return {read.url, read.port};
}

}  // namespace launcher
