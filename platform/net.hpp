// TCP client probes.
#pragma once
#include <chrono>
#include <string>

namespace platform {

// True when an IPv4 TCP connection to host:port succeeds within `limit`; the connection is
// closed at once. Every failure gives false.
bool tcp_connect_probe(const std::string& ipv4_host, int port, std::chrono::milliseconds limit);

}  // namespace platform
