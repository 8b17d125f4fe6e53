/*
 * Forwards socket operations to the platform's net functions, with handle_ as the only state and
 * endpoint() turning addresses into the form they take.
 */
#include "network/lan/socket.h"

namespace korvalin {

namespace {

net::Ipv4Endpoint endpoint(SocketAddress address) {
    // The port is cut to its low 16 bits, so 65537 becomes 1.
    return {address.address, u16(address.port)};
}

} // namespace

bool Socket::open(Kind kind) {
    close();
    handle_ =
        net::open_socket(kind == datagram ? net::SocketKind::datagram : net::SocketKind::stream);
    return is_open();
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Assigning a socket to itself must change nothing: close() would drop the handle before it
    // could be copied.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        // The other must let go of the handle, or its destructor would close the socket now owned
        // here.
        other.handle_ = net::invalid_socket;
    }
    return *this;
}

void Socket::close() {
    net::close_socket(handle_);
    handle_ = net::invalid_socket;
}

bool Socket::bind(SocketAddress local) {
    return net::bind_socket(handle_, endpoint(local));
}

SocketAddress Socket::local_address() const {
    net::Ipv4Endpoint local;
    if (!net::local_endpoint(handle_, local))
        return {};
    return {local.address, local.port};
}

void Socket::set_blocking(bool blocking) {
    net::set_blocking(handle_, blocking);
}

void Socket::set_broadcast(bool allowed) {
    net::set_broadcast(handle_, allowed);
}

void Socket::set_address_reuse(bool allowed) {
    net::set_address_reuse(handle_, allowed);
}

int Socket::send_to(const void* bytes, u32 size, SocketAddress to) {
    return net::send_to(handle_, bytes, size, endpoint(to));
}

int Socket::receive_from(void* buffer, u32 capacity, SocketAddress& from) {
    net::Ipv4Endpoint sender;
    int size = net::receive_from(handle_, buffer, capacity, sender);
    // Zero counts as received: an empty datagram still has a sender.
    if (size >= 0)
        from = {sender.address, sender.port};
    return size;
}

} // namespace korvalin
