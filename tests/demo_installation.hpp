// The demo installation every test lays out: a start.bat that runs the demo service on a port,
// and the configuration that names it. The scripts' copy is scripts/lib/demo-installation.
#pragma once
#include <string>

namespace testing_support {

// The command that runs `program` (the demo service, as the script names it) on `port` after
// `delay` seconds, with `more` of its arguments.
inline std::string demo_service_command(const std::string& program, int port, double delay,
                                        const std::string& more = "") {
    return program + " --port " + std::to_string(port) + " --delay " + std::to_string(delay) + more;
}

// A start.bat that runs that command.
inline std::string demo_start_script(const std::string& command) {
    return "@echo off\r\n" + command + "\r\n";
}

inline std::string demo_config(int port) {
    return "server:\n  port: " + std::to_string(port) + "\n";
}

}  // namespace testing_support
