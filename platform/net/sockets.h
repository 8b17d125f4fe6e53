// Stands in for Winsock and IP Helper: IPv4 sockets with Winsock's behaviour where the engine
// relies on it, and the list of network adapters with their physical addresses, over POSIX
// sockets and getifaddrs.
//
// Ownership: a socket handle belongs to whoever opened it until close_socket. Threads: every call
// may come from any thread; one socket is used by one thread at a time (the engine's transmit
// lock). Failure: calls report it in their result (false, invalid_socket or a negative size) and
// never log, except the loopback guard below, which ends the process on purpose.
//
// Loopback guard: when the environment variable KORVALIN_LOOPBACK_ONLY is set to a non-empty
// value other than "0" (the test harness sets it), a send to any address outside 127.0.0.0/8
// writes the address to stderr and aborts, so a test that forgot to keep its traffic on this
// machine fails instead of sending elsewhere.
#pragma once

#include <cstdint>

namespace korvalin::net {

using SocketHandle = int;
constexpr SocketHandle invalid_socket = -1;

// An IPv4 address and port, both in host order (a.b.c.d is a << 24 | b << 16 | c << 8 | d).
// Address 0 is every local interface.
struct Ipv4Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

enum class SocketKind { stream, datagram };

// A datagram (UDP) socket, or a stream (TCP) socket with the no-delay option on; invalid_socket
// when the system refuses.
SocketHandle open_socket(SocketKind kind);
// Nothing for invalid_socket.
void close_socket(SocketHandle socket);

// Port 0: the system chooses one.
bool bind_socket(SocketHandle socket, Ipv4Endpoint local);
// The bound address and port.
bool local_endpoint(SocketHandle socket, Ipv4Endpoint& out);
bool set_blocking(SocketHandle socket, bool blocking);
// Allows sends to broadcast addresses.
bool set_broadcast(SocketHandle socket, bool allowed);
// Lets several sockets bind one port (every one of them must ask before it binds).
bool set_address_reuse(SocketHandle socket, bool allowed);

// Bytes sent, or send_failed.
constexpr int send_failed = -1;
int send_to(SocketHandle socket, const void* bytes, uint32_t size, Ipv4Endpoint to);

// What receive_from gives instead of a size. A datagram larger than the buffer is consumed and
// reported as receive_oversize, never handed on cut (Winsock's WSAEMSGSIZE).
constexpr int receive_nothing = -1; // nothing waiting on a non-blocking socket
constexpr int receive_oversize = -2;
constexpr int receive_failed = -3;
// The size of the datagram read (0 or more) with its sender in from, or one of the values above
// (from untouched).
int receive_from(SocketHandle socket, void* buffer, uint32_t capacity, Ipv4Endpoint& from);

// A network adapter as IP Helper lists it: its physical address, up to 8 bytes, the rest zero.
struct Adapter {
    uint8_t physical_address[8] = {};
    uint32_t physical_address_length = 0;
};
// The adapters that have a physical address, loopback left out, in the system's order: stores
// at most capacity of them into out and returns how many it stored.
uint32_t list_adapters(Adapter* out, uint32_t capacity);

// Fault injection for tests. A failing bind or send answers false or send_failed without reaching
// the system. With replace_adapters, the adapter_count entries at adapters (which must outlive
// the injection) stand for what the system would report, before empty addresses are left out;
// which interfaces count as loopback is the system's word, so injected entries never do.
struct NetFaults {
    bool fail_bind = false;
    bool fail_send = false;
    bool replace_adapters = false;
    const Adapter* adapters = nullptr;
    uint32_t adapter_count = 0;
};
// Installs faults for every thread and returns the ones installed before; NetFaults{} clears them.
NetFaults set_net_faults(const NetFaults& faults);

} // namespace korvalin::net
