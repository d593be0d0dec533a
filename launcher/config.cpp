// Which configuration file is read, and how the address and port come out of it.
#include "launcher/config.hpp"

#include <stdexcept>

#include "platform/fs.hpp"

namespace launcher {

using Kind = Value::Kind;

std::pair<std::string, Value> read_config_url(const std::string& base_dir) {
    std::pair<std::string, Value> defaults{DEFAULT_SERVER_URL, Value::of_int(DEFAULT_SERVER_PORT)};
    try {
        auto base = platform::to_path(base_dir);
        std::string env = platform::get_env("kelvara_env").value_or("prod");
        std::string file = platform::from_path(base / platform::to_path("config_" + env + ".yml"));
        if (!platform::exists(file)) file = platform::from_path(base / "config.example.yml");
        if (!platform::exists(file)) return defaults;

        Value doc = yaml::parse_yaml(platform::read_file(file));
        if (doc.kind != Kind::mapping) return defaults;
        Value server;
        server.kind = Kind::mapping;
        if (const Value* s = doc.find("server")) server = *s;
        if (server.kind != Kind::mapping) return defaults;

        const Value* host = server.find("host");
        const Value* port = server.find("port");
        Value port_value = port ? *port : Value::of_int(DEFAULT_SERVER_PORT);
        std::string url;
        if (host && host->truthy()) {
            if (!host->is_string()) return defaults;
            const std::string& text = *host->text;
            bool has_scheme = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
            url = has_scheme ? text : "http://" + text;
        } else {
            url = "http://localhost:" + port_value.to_text();
        }
        return {url, port_value};
    } catch (const std::exception&) {
        return defaults;
    }
}

}  // namespace launcher
