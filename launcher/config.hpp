// The service's address and port from the installation's YAML configuration.
#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "yaml/yaml.hpp"

namespace launcher {

using Value = yaml::Value;

inline const std::string DEFAULT_SERVER_URL = "http://localhost:9003";
inline constexpr long long DEFAULT_SERVER_PORT = 9003;

// A larger configuration file is refused: no one writes one, and reading it would hold up the
// start-up.
inline constexpr unsigned long long CONFIG_MAX_BYTES = 4ull << 20;

// What the configuration gave, and where from: for the diagnostics log.
struct ConfigRead {
    std::string url = DEFAULT_SERVER_URL;
    Value port = Value::of_int(DEFAULT_SERVER_PORT);
    std::string file;     // the file looked at; empty when there was none
    std::string refused;  // why its content was not used (the defaults are); empty when it was
    std::string note;     // why another file than the deployment's was looked at
    // What the file holds that is used as written and cannot work (a port written as text): how
    // to write it instead; empty when nothing is wrong.
    std::string warning;
    // The defaults stand in for a file that exists and could not be used: its port is not the
    // user's, and no message may take it for theirs.
    bool defaults_stand_in() const {
        return !file.empty() && !refused.empty() && url == DEFAULT_SERVER_URL;
    }
};

// A port is a whole number from 1 to 65535: the reading and every probe ask this one rule.
bool usable_port(const Value& port);

// The value as the file writes it, for messages: a string in its double quotes.
std::string as_written(const Value& value);

// How long a configuration that another program holds (an editor saving it, a sync tool) is
// waited for: well within the start-up's own limit, and a quit ends the wait at once.
inline constexpr std::chrono::milliseconds CONFIG_HELD_WAIT{60'000};
// A file refused while it was written a moment ago may be a save under way, read half-written:
// it is read again this many times, this far apart, before the defaults stand in for it.
inline constexpr int CONFIG_REREADS = 3;
inline constexpr std::chrono::milliseconds CONFIG_REREAD_PAUSE{2'000};
inline constexpr std::chrono::seconds CONFIG_RECENT_CHANGE{10};

// From "config_<kelvara_env>.yml", else "config.example.yml", in `base_dir`; the defaults on
// any problem, with the reason. A file another program holds is waited for up to `held_wait`,
// one that changed while it was read is read again, and one refused that was written in the
// last CONFIG_RECENT_CHANGE is read again as above. A raised `stop` ends the read with
// yaml::Stopped.
ConfigRead read_config(const std::string& base_dir, const std::atomic<bool>* stop = nullptr,
                       std::chrono::milliseconds held_wait = CONFIG_HELD_WAIT);

// The browser-address check: an http:// or https:// address of a host (a name, an IPv4 address
// or a bracketed IPv6 one) with at most a whole-number port and a closing slash: no quote,
// space, %, @, control character or path that could reach the browser's command line or send
// it elsewhere.
bool plain_address(const std::string& url);

// Why the browser's address is refused, "" when it is not: a plain address (above), or one of
// this machine (localhost, 127.0.0.1, [::1]) with a path, query and fragment of URL characters
// only, as web applications served under a path or a hash route need.
std::string address_problem(const std::string& url);

// Where every probe of the service's port goes for the browser's address: both loopbacks for a
// name that resolves to both (localhost in any case), a literal loopback's own alone (127.0.0.1,
// [::1]), and 127.0.0.1 for any other host: ready only where the browser will be sent.
std::vector<std::string> probe_addresses(const std::string& url);

// (address, port) of read_config.
std::pair<std::string, Value> read_config_url(const std::string& base_dir);

}  // namespace launcher
