// Socket: one IPv4 operating-system socket, opened, bound and closed with the object. Only
// datagram sockets carry traffic in this engine; a stream socket opens with the no-delay option.
//
// Ownership: the object owns its handle and closes it when destroyed. Threads: one thread at a
// time (the LAN transport's sends run under the connection's lock). Failure: as the platform layer
// reports it (platform/net/sockets.h): false, a zero address, or a negative size.
#pragma once

#include "network/lan/socket_address.h"
#include "platform/net/sockets.h"

namespace korvalin {

class Socket {
public:
    enum Kind : u32 { stream = 0, datagram = 1 };

    Socket() = default;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // Closes what was open, takes the other's handle and leaves the other closed.
    Socket& operator=(Socket&& other) noexcept;

    // Closes what was open first; false when the system gives no socket.
    bool open(Kind kind);
    // Nothing when already closed.
    void close();
    bool is_open() const { return handle_ != net::invalid_socket; }

    // Address 0: every interface; port 0: the system chooses.
    bool bind(SocketAddress local);
    // The bound address and port; all zero when the socket has none.
    SocketAddress local_address() const;
    void set_blocking(bool blocking);
    void set_broadcast(bool allowed);
    // Before bind: several sockets of this machine may share the port (each broadcast reaches
    // all of them).
    void set_address_reuse(bool allowed);

    // Bytes sent, or net::send_failed.
    int send_to(const void* bytes, u32 size, SocketAddress to);
    // The datagram's size with its sender in from, or a negative net::receive_ value (from
    // untouched): nothing waiting, a datagram larger than capacity (consumed, never cut), or an
    // error.
    int receive_from(void* buffer, u32 capacity, SocketAddress& from);

private:
    net::SocketHandle handle_ = net::invalid_socket;
};

} // namespace korvalin
