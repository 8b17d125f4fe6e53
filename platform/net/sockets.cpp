/*
 * Wraps IPv4 sockets so that callers see host-order endpoints and a few result codes instead of
 * sockaddr records and errno. Endpoints are converted on their way into bind and send, and back on
 * their way out of receive and the local address query. Injected faults are shared by all threads:
 * bind and send check their own atomic flags, while list_adapters reads its replacement list under
 * a mutex. set_net_faults exchanges all of them and hands back the earlier set.
 */
#include "platform/net/sockets.h"

#include "platform/os/system_facts.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace korvalin::net {

namespace {

// Atomic so that bind and send can check them without taking the lock. Relaxed order is enough,
// since no other data is read on the strength of a flag.
std::atomic<bool> fail_bind{false};
std::atomic<bool> fail_send{false};
std::mutex adapters_lock;
NetFaults injected; // its adapter fields, under adapters_lock

bool loopback_only() {
    // Read once, at the first send; changing the variable afterwards has no effect in this
    // process.
    static const bool only = [] {
        const char* value = std::getenv("KORVALIN_LOOPBACK_ONLY");
        return value && value[0] != '\0' && std::strcmp(value, "0") != 0;
    }();
    return only;
}

sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

bool set_flag_option(SocketHandle socket, int level, int option, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(socket, level, option, &value, sizeof value) == 0;
}

} // namespace

SocketHandle open_socket(SocketKind kind) {
    bool datagram = kind == SocketKind::datagram;
    // Close-on-exec keeps the descriptor out of programs this process starts, which could
    // otherwise hold the port after it is closed here.
    SocketHandle socket = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                                   datagram ? IPPROTO_UDP : IPPROTO_TCP);
    if (socket < 0)
        return invalid_socket;
    // A stream socket that cannot turn the option on is closed again, so the caller never gets one
    // that delays small writes.
    if (!datagram && !set_flag_option(socket, IPPROTO_TCP, TCP_NODELAY, true)) {
        ::close(socket);
        return invalid_socket;
    }
    return socket;
}

void close_socket(SocketHandle socket) {
    if (socket != invalid_socket)
        ::close(socket);
}

bool bind_socket(SocketHandle socket, Ipv4Endpoint local) {
    if (fail_bind.load(std::memory_order_relaxed))
        return false;
    sockaddr_in address = to_sockaddr(local);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool local_endpoint(SocketHandle socket, Ipv4Endpoint& out) {
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return false;
    out = from_sockaddr(address);
    return true;
}

bool set_blocking(SocketHandle socket, bool blocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    // The other status flags are read first and kept; only the non-blocking bit changes.
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(socket, F_SETFL, flags) == 0;
}

bool set_broadcast(SocketHandle socket, bool allowed) {
    return set_flag_option(socket, SOL_SOCKET, SO_BROADCAST, allowed);
}

bool set_address_reuse(SocketHandle socket, bool allowed) {
    // Several lobby sockets share one port on one machine: each broadcast reaches all of them,
    // a datagram sent to the port one of them, as with SO_REUSEADDR on Winsock.
    return set_flag_option(socket, SOL_SOCKET, SO_REUSEADDR, allowed) &&
           set_flag_option(socket, SOL_SOCKET, SO_REUSEPORT, allowed);
}

int send_to(SocketHandle socket, const void* bytes, uint32_t size, Ipv4Endpoint to) {
    if (loopback_only() && (to.address >> 24) != 127) {
        std::fprintf(stderr,
                     "KORVALIN_LOOPBACK_ONLY: refused a send to %u.%u.%u.%u:%u, outside "
                     "127.0.0.0/8\n",
                     to.address >> 24, (to.address >> 16) & 0xFF, (to.address >> 8) & 0xFF,
                     to.address & 0xFF, unsigned(to.port));
        std::abort();
    }
    if (fail_send.load(std::memory_order_relaxed))
        return send_failed;
    sockaddr_in address = to_sockaddr(to);
    // MSG_NOSIGNAL makes a send on a broken stream return an error instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t sent = ::sendto(socket, bytes, size, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent < 0 ? send_failed : int(sent);
}

int receive_from(SocketHandle socket, void* buffer, uint32_t capacity, Ipv4Endpoint& from) {
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    // MSG_TRUNC makes the call return the datagram's whole size, so a cut one is recognised.
    ssize_t size = ::recvfrom(socket, buffer, capacity, MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&address), &length);
    if (size < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? receive_nothing : receive_failed;
    // With a capacity of 512, a datagram of 600 bytes returns 600 and ends here. The buffer has by
    // then been overwritten with its first 512 bytes.
    if (size_t(size) > capacity)
        return receive_oversize;
    from = from_sockaddr(address);
    return int(size);
}

uint32_t list_adapters(Adapter* out, uint32_t capacity) {
    std::vector<Adapter> found;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> hold(adapters_lock);
        // Kept apart from the count, so that a replacement with no entries means no adapters
        // rather than the system's own. The entries are copied under the lock, and the rest runs
        // without it.
        replaced = injected.replace_adapters;
        if (replaced && injected.adapter_count > 0)
            found.assign(injected.adapters, injected.adapters + injected.adapter_count);
    }
    if (!replaced) {
        for (const os::NetworkInterface& system : os::network_interfaces()) {
            if (system.loopback)
                continue;
            Adapter adapter;
            std::memcpy(adapter.physical_address, system.physical_address,
                        sizeof adapter.physical_address);
            adapter.physical_address_length = system.physical_address_length;
            found.push_back(adapter);
        }
    }
    uint32_t stored = 0;
    for (const Adapter& adapter : found) {
        // Checked before each store, so a capacity of 0 never touches out. Adapters without an
        // address take up no room.
        if (stored == capacity)
            break;
        if (adapter.physical_address_length != 0)
            out[stored++] = adapter;
    }
    return stored;
}

NetFaults set_net_faults(const NetFaults& faults) {
    std::lock_guard<std::mutex> hold(adapters_lock);
    NetFaults before = injected;
    // The live flags are the atomics, so the returned set takes its bind and send fields from the
    // exchange.
    before.fail_bind = fail_bind.exchange(faults.fail_bind);
    before.fail_send = fail_send.exchange(faults.fail_send);
    injected = faults;
    return before;
}

} // namespace korvalin::net
