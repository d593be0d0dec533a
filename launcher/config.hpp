// The service's address and port from the installation's YAML configuration.
#pragma once
#include <string>
#include <utility>

#include "yaml/yaml.hpp"

namespace launcher {

using Value = yaml::Value;

inline const std::string DEFAULT_SERVER_URL = "http://localhost:9003";
inline constexpr long long DEFAULT_SERVER_PORT = 9003;

// (address, port) from "config_<kelvara_env>.yml", else "config.example.yml", in `base_dir`;
// the defaults on any problem.
std::pair<std::string, Value> read_config_url(const std::string& base_dir);

}  // namespace launcher
