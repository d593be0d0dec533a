// TCP client probes, and who listens on a port.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// True when a TCP connection to host:port succeeds within `limit`; the connection is closed at
// once. `host` is a literal IPv4 ("127.0.0.1") or IPv6 ("::1") address. Every failure gives
// false.
bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds limit);

// A listening socket as the system's table shows it (owner 0: the system does not tell).
struct TcpListener {
    int port = 0;
    unsigned long owner_pid = 0;
};

// Every TCP listener of this machine, IPv4 and IPv6; empty where the system does not tell.
std::vector<TcpListener> tcp_listeners();

// The owner of the first listener on `port` that names one; nothing when none does.
std::optional<unsigned long> listener_owner(const std::vector<TcpListener>& table, int port);

}  // namespace platform
