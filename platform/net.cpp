// The net facility's portable part: reading the system's listener table.
#include "platform/net.hpp"

namespace platform {

std::optional<unsigned long> listener_owner(const std::vector<TcpListener>& table, int port) {
    for (const TcpListener& row : table)
        if (row.port == port && row.owner_pid != 0) return row.owner_pid;
    return std::nullopt;
}

}  // namespace platform
