/*
 * Probes a TCP address within a time limit, and lists listening sockets with their owning
 * processes. The probe turns a literal address into a socket address, starts a connect that does
 * not block and lets select wait for the outcome. The listing runs one template over the IPv4 and
 * then the IPv6 table, appending to one vector.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the table's types need its definitions.
#include <iphlpapi.h>

#include "platform/net.hpp"
#include "platform/win/socket.hpp"
#include "platform/win/system_library.hpp"

namespace platform {

namespace {

struct Winsock {
    bool ok;
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
};

// The address for `host`, or false when it is neither an IPv4 nor an IPv6 literal.
bool to_address(const std::string& host, int port, sockaddr_storage& addr, int& len) {
    addr = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        len = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

template <class Table>
void read_table(ULONG family, std::vector<TcpListener>& out) {
    using GetTable = decltype(&GetExtendedTcpTable);
    static const auto get_table =
        win::system_function<GetTable>(L"iphlpapi.dll", "GetExtendedTcpTable");
    if (!get_table) return;  // no table: the owner is not named
    std::vector<char> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the size query and the read.
    for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        // The first round offers one byte and a size of 0, so the call fails but sets `size` to
        // what it needs; the next round allocates that much.
        buf.resize(size ? size : 1);
        rc = get_table(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return;
    const auto* table = reinterpret_cast<const Table*>(buf.data());
    // The port sits in network byte order in the low 16 bits: port 80 is stored as 0x5000.
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        out.push_back({ntohs(static_cast<u_short>(table->table[i].dwLocalPort)),
                       table->table[i].dwOwningPid});
}

}  // namespace

bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds limit) {
    // Started once, by the first probe, and kept for the life of the process.
    static const Winsock winsock;
    // Checked before the cast to u_short, which would turn 65616 into port 80.
    if (!winsock.ok || port < 0 || port > 65535) return false;
    sockaddr_storage addr;
    int addr_len = 0;
    if (!to_address(host, port, addr, addr_len)) return false;
    win::UniqueSocket sock(::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!sock) return false;
    u_long nonblocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonblocking);
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) return true;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock.get(), &writable);
    // Winsock reports a failed connect here, not as writable; without this set a refused port
    // would use up the whole limit.
    FD_SET(sock.get(), &failed);
    // 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<long>(limit.count() / 1000),
               static_cast<long>((limit.count() % 1000) * 1000)};
    if (select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
    if (FD_ISSET(sock.get(), &failed)) return false;
    int err = 0;
    int len = sizeof err;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err == 0;
}

std::vector<TcpListener> tcp_listeners() {
    std::vector<TcpListener> out;
    // IPv4 rows come first, so listener_owner prefers them when both families listen on a port. If
    // one table fails, the other's rows are still returned.
    read_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, out);
    read_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, out);
    return out;
}

}  // namespace platform
