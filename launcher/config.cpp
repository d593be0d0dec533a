// Which configuration file is read, and how the address and port come out of it.
#include "launcher/config.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/wait.hpp"
#include "yaml/reasons.hpp"

namespace launcher {

using Kind = Value::Kind;

namespace {

bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What follows the http:// or https:// that `url` begins with; nothing when it begins with
// neither (a host:port such as httpbin.local:8188 has no scheme).
std::optional<std::string_view> without_scheme(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"})
        if (url.substr(0, scheme.size()) == scheme) return url.substr(scheme.size());
    return std::nullopt;
}

// Why the port cannot work though the file is used as written, and how to write it; "" for a
// port that is one.
std::string port_warning(const Value& port) {
    if (usable_port(port)) return "";
    if (port.is_string()) {
        const std::string& text = *port.text;
        const bool digits = !text.empty() && text.size() <= 5 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits && usable_port(Value::of_int(std::stoll(text))))
            return "端口写成了带引号的文字 \"" + text +
                   "\"，不会被当作端口号，服务就绪也无从发现：请去掉引号，写成“port: " +
                   std::to_string(std::stoll(text)) + "”";
        return "端口 " + as_written(port) + " 不是数字：请写成“port: 9003”这样的整数";
    }
    return "端口 " + as_written(port) + " 不是整数：请写成“port: 9003”这样的整数";
}

// Every line blank or a comment.
bool comments_only(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        const size_t first = line.find_first_not_of(" \t\r\xEF\xBB\xBF");
        if (first != std::string_view::npos && line[first] != '#') return false;
        at = end + 1;
    }
    return true;
}

// Why `what` holds no settings, in the user's words: a line such as "port:9003" (a colon with
// no space after it, or a full-width one) reads as text, not as a key and its value.
std::string not_settings_text(const std::string& where, const Value& found) {
    if (found.is_string()) {
        const std::string& text = *found.text;
        if (text.find(':') != std::string::npos || text.find("\xEF\xBC\x9A") != std::string::npos)
            return where + "的“" + platform::cut_text(text, 60) + "”不是设置：" +
                   yaml::KEY_COLON_ADVICE;
    }
    return where + "不是“键: 值”形式的设置，例如“port: 9003”";
}

// A top-level key that was meant as server but is not it (another case, the Chinese word): the
// defaults are used all the same; this says why.
std::string missing_server_text(const Value& doc) {
    for (const yaml::Member& m : *doc.entries) {
        if (!m.key.is_string()) continue;
        const std::string& key = *m.key.text;
        if (platform::ascii_lower(key) == "server" || key == "服务器")
            return "没有找到 server（须全部小写、用英文）：文件中的“" + key +
                   "”不被识别，地址和端口用的是默认值";
    }
    return "";
}

}  // namespace

bool usable_port(const Value& port) {
    return port.kind == Kind::integer && !port.integer_overflow && port.integer >= 1 &&
           port.integer <= 65535;
}

std::string as_written(const Value& value) {
    return value.is_string() ? "\"" + *value.text + "\"" : value.to_text();
}

bool plain_address(const std::string& url) {
    const std::optional<std::string_view> after_scheme = without_scheme(url);
    if (!after_scheme) return false;
    std::string_view rest = *after_scheme;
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

// The file's bytes, whole and of one version. A save in place that is under way shows as a change
// during the read, or as a write time of a moment ago that moves on when given a moment more:
// then the file is read again, a few times at most.
std::string read_settled(const std::string& file, const std::atomic<bool>* stop,
                         std::chrono::milliseconds held_wait) {
    using namespace std::chrono_literals;
    constexpr auto kSettle = 200ms;
    const auto held_until = std::chrono::steady_clock::now() + held_wait;
    for (int changed = 0; changed < 10;) {
        if (stop && stop->load()) throw yaml::Stopped();
        const auto before = platform::file_stamp(file);
        std::string bytes;
        try {
            bytes = platform::read_file(file, CONFIG_MAX_BYTES);
        } catch (const platform::FileTooLarge&) {
            throw std::runtime_error("文件太大（超过 " + std::to_string(CONFIG_MAX_BYTES >> 20) +
                                     " MB），不像是配置文件");
        } catch (const platform::FileUnreadable& e) {
            if (!e.busy) throw;
            if (std::chrono::steady_clock::now() >= held_until)
                throw std::runtime_error("文件正被其他程序占用（" +
                                         platform::system_error_text(e.error) + "）");
            platform::pause(100ms);
            continue;
        }
        const auto after = platform::file_stamp(file);
        if (after && after == before) {
            const auto age = std::chrono::system_clock::now() - after->written;
            if (age >= kSettle) return bytes;
            // A write time ahead of the clock (a clock set back) counts as just now.
            platform::pause(age > 0s ? std::chrono::ceil<std::chrono::milliseconds>(kSettle - age)
                                     : kSettle);
            if (platform::file_stamp(file) == after) return bytes;
        }
        ++changed;
    }
    throw std::runtime_error("文件在读取期间一直在改变");
}

// A file (a folder is no save under way) written a moment ago.
bool written_a_moment_ago(const std::string& file) {
    if (!platform::is_regular_file(file)) return false;
    const auto stamp = platform::file_stamp(file);
    return stamp && std::chrono::system_clock::now() - stamp->written < CONFIG_RECENT_CHANGE;
}

ConfigRead read_config_once(const std::string& base_dir, const std::atomic<bool>* stop,
                            std::chrono::milliseconds held_wait) {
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
            read.note =
                "环境变量 kelvara_env 的值（" + env + "）不能用作文件名，改用 config.example.yml";
        else if (std::string named = platform::join_path(base_dir, "config_" + env + ".yml");
                 platform::exists(named))
            file = named;
        if (!platform::exists(file)) return read;
        read.file = file;

        const std::string bytes = read_settled(file, stop, held_wait);
        if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) return refuse("文件是空的");
        Value doc = yaml::parse_yaml(bytes, stop);
        if (doc.kind == Kind::null && comments_only(bytes))
            return refuse("文件中只有注释，没有任何设置");
        if (doc.kind != Kind::mapping) return refuse(not_settings_text("文件的内容", doc));
        Value server;
        server.kind = Kind::mapping;
        if (const Value* s = doc.find("server"))
            server = *s;
        else
            read.warning = missing_server_text(doc);
        if (server.kind != Kind::mapping) return refuse(not_settings_text("server 下面", server));

        const Value* host = server.find("host");
        const Value* port = server.find("port");
        Value port_value = port ? *port : Value::of_int(DEFAULT_SERVER_PORT);
        // A whole number that no port has is refused as an unusable address is.
        if (port_value.kind == Kind::integer && !usable_port(port_value))
            return refuse("端口 " + port_value.to_text() + " 不在 1 到 65535 之间");
        std::string url;
        if (host && host->truthy()) {
            if (!host->is_string()) return refuse("server.host 不是字符串");
            const std::string& text = *host->text;
            url = without_scheme(text) ? text : "http://" + text;
        } else {
            url = "http://localhost:" + port_value.to_text();
        }
        if (const std::string problem = address_problem(url); !problem.empty()) {
            // The port still holds where it can be one: the service listens there all the same.
            refuse("服务地址不可用: " + url + "（" + problem + "）");
            if (usable_port(port_value)) {
                read.port = port_value;
                read.url = "http://localhost:" + port_value.to_text();
            }
            return read;
        }
        read.url = url;
        read.port = port_value;
        if (read.warning.empty()) read.warning = port_warning(port_value);
        return read;
    } catch (const yaml::Stopped&) {
        throw;
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

}  // namespace

ConfigRead read_config(const std::string& base_dir, const std::atomic<bool>* stop,
                       std::chrono::milliseconds held_wait) {
    ConfigRead read = read_config_once(base_dir, stop, held_wait);
    for (int again = 0;
         again < CONFIG_REREADS && read.defaults_stand_in() && written_a_moment_ago(read.file);
         ++again) {
        // The pause, ended at once by a quit.
        const auto quit = [stop] { return stop && stop->load(); };
        if (platform::retry_until(CONFIG_REREAD_PAUSE, quit, std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(100)))
            throw yaml::Stopped();
        read = read_config_once(base_dir, stop, held_wait);
    }
    return read;
}

namespace {

// The host of an http:// or https:// address, as written (brackets kept), and what follows it.
std::pair<std::string_view, std::string_view> host_and_rest(std::string_view url) {
    url = without_scheme(url).value_or(url);
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    std::string_view host = authority;
    if (!host.empty() && host[0] == '[')
        host = host.substr(
            0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    else
        host = host.substr(0, host.find(':'));
    return {host, url.substr(authority.size())};
}

bool url_character(char c) {
    return ascii_alnum(c) ||
           std::string_view("-._~!$&'()*+,;=/?#:@").find(c) != std::string_view::npos;
}

// A path, query and fragment of URL characters only (RFC 3986: unreserved, sub-delims, "%XX",
// "/", "?", "#", ":", "@"): nothing that could end the browser's argument or send it elsewhere.
bool url_path(std::string_view rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
                return false;
            i += 2;
        } else if (!url_character(rest[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> probe_addresses(const std::string& url) {
    const std::string host = platform::ascii_lower(host_and_rest(url).first);
    if (host == "[::1]") return {"::1"};
    // A name that resolves to both loopbacks: runtimes that bind "localhost" take ::1 alone.
    if (host.empty() || host == "localhost") return {"127.0.0.1", "::1"};
    return {"127.0.0.1"};
}

std::string address_problem(const std::string& url) {
    auto [host, rest] = host_and_rest(url);
    const std::string authority = url.substr(0, url.size() - rest.size());
    for (const char* quote : {"\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99"})
        if (url.find(quote) != std::string::npos)
            return "地址带有中文引号（“ ” 或 ‘ ’）：请改用英文引号，或去掉引号";
    if (!plain_address(authority)) return "主机或端口不可用";
    if (rest.empty() || rest == "/") return "";
    const std::string lower = platform::ascii_lower(host);
    if (lower != "localhost" && lower != "127.0.0.1" && lower != "[::1]")
        return "路径只用于本机地址（localhost、127.0.0.1、[::1]）";
    if (rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return "路径不可用";
    return url_path(rest) ? "" : "路径含有网址中不允许的字符";
}

std::pair<std::string, Value> read_config_url(const std::string& base_dir) {
    ConfigRead read = read_config(base_dir);
    return {read.url, read.port};
}

}  // namespace launcher
