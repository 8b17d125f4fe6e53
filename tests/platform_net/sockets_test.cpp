/*
 * Checks the socket layer on the loopback network: datagrams and their senders, broadcast, shared
 * ports, stream binding, the adapter list and the guard against sends off the machine. BoundSocket
 * gives tests a socket on a free port, and receive_soon waits out late delivery, which works only
 * on non-blocking sockets. ScopedFaults makes the layer fail calls or list made-up adapters, then
 * puts the earlier settings back, so nested scopes have to end in reverse order.
 */
#include "platform/net/sockets.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvalin::net {
namespace {

constexpr uint32_t loopback = 0x7F000001;

// A non-blocking datagram socket bound to 127.0.0.1 on a port the system chooses.
struct BoundSocket {
    // Port 0 lets the system choose, so the endpoint has to be read back after the bind before
    // anyone can send here.
    BoundSocket() {
        handle = open_socket(SocketKind::datagram);
        EXPECT_NE(handle, invalid_socket);
        EXPECT_TRUE(set_blocking(handle, false));
        EXPECT_TRUE(bind_socket(handle, {loopback, 0}));
        EXPECT_TRUE(local_endpoint(handle, endpoint));
    }
    ~BoundSocket() { close_socket(handle); }

    SocketHandle handle;
    Ipv4Endpoint endpoint;
};

// Loopback delivery is immediate on Linux, but a receive may still run ahead of it on a loaded
// machine: polls a bounded number of times and gives the last result.
int receive_soon(SocketHandle socket, void* buffer, uint32_t capacity, Ipv4Endpoint& from) {
    int result = receive_nothing;
    // At most 200 tries 5 ms apart, about a second; an oversize or failed receive ends the loop at
    // once, just as data does.
    for (int attempt = 0; attempt < 200 && result == receive_nothing; ++attempt) {
        result = receive_from(socket, buffer, capacity, from);
        if (result == receive_nothing)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

// Restores the faults a test installed.
struct ScopedFaults {
    // set_net_faults returns the faults it replaces, which is what lets scopes nest.
    explicit ScopedFaults(const NetFaults& faults) : before(set_net_faults(faults)) {}
    ~ScopedFaults() { set_net_faults(before); }
    NetFaults before;
};

TEST(NetSockets, DatagramsTravelWithTheirSenderAndOversizeOnesAreReportedNotCut) {
    BoundSocket a, b;
    EXPECT_EQ(a.endpoint.address, loopback);
    EXPECT_NE(a.endpoint.port, 0);
    EXPECT_NE(a.endpoint.port, b.endpoint.port);

    char buffer[16];
    Ipv4Endpoint from{1, 1};
    EXPECT_EQ(receive_from(b.handle, buffer, sizeof buffer, from), receive_nothing);
    EXPECT_EQ(from.address, 1u); // untouched when nothing was read

    // 100 bytes more than the 1200 the receiver offers below.
    std::vector<uint8_t> big(1300, 0xAB);
    EXPECT_EQ(send_to(a.handle, big.data(), uint32_t(big.size()), b.endpoint), 1300);
    EXPECT_EQ(send_to(a.handle, "hello", 5, b.endpoint), 5);
    EXPECT_EQ(send_to(a.handle, "", 0, b.endpoint), 0);

    std::vector<uint8_t> receive(1200);
    EXPECT_EQ(receive_soon(b.handle, receive.data(), 1200, from), receive_oversize);
    EXPECT_EQ(from.address, 1u);
    // The oversize datagram is gone whole; the one behind it arrives intact.
    ASSERT_EQ(receive_soon(b.handle, receive.data(), 1200, from), 5);
    EXPECT_EQ(std::memcmp(receive.data(), "hello", 5), 0);
    EXPECT_EQ(from.address, loopback);
    EXPECT_EQ(from.port, a.endpoint.port);
    // The empty datagram arrives as 0 bytes, a result apart from receive_nothing: a 0 must not be
    // taken for an empty queue.
    EXPECT_EQ(receive_soon(b.handle, receive.data(), 1200, from), 0);
    EXPECT_EQ(receive_from(b.handle, receive.data(), 1200, from), receive_nothing);

    EXPECT_EQ(receive_from(invalid_socket, buffer, sizeof buffer, from), receive_failed);
    EXPECT_EQ(send_to(invalid_socket, "x", 1, b.endpoint), send_failed);
}

TEST(NetSockets, BroadcastNeedsTheOptionAndSharedPortsNeedReuse) {
    BoundSocket sender;
    SocketHandle first = open_socket(SocketKind::datagram);
    SocketHandle second = open_socket(SocketKind::datagram);
    SocketHandle plain = open_socket(SocketKind::datagram);
    for (SocketHandle socket : {first, second})
        ASSERT_TRUE(set_address_reuse(socket, true));
    ASSERT_TRUE(bind_socket(first, {0, 0}));
    Ipv4Endpoint shared;
    ASSERT_TRUE(local_endpoint(first, shared));
    EXPECT_TRUE(bind_socket(second, {0, shared.port}));
    EXPECT_FALSE(bind_socket(plain, {0, shared.port}));

    Ipv4Endpoint broadcast{0x7FFFFFFF, shared.port};
    EXPECT_EQ(send_to(sender.handle, "b", 1, broadcast), send_failed);
    ASSERT_TRUE(set_broadcast(sender.handle, true));
    EXPECT_EQ(send_to(sender.handle, "b", 1, broadcast), 1);
    // Every socket on the shared port hears the broadcast.
    for (SocketHandle socket : {first, second}) {
        // receive_soon would hang on a blocking socket whose datagram never came.
        ASSERT_TRUE(set_blocking(socket, false));
        char byte = 0;
        Ipv4Endpoint from;
        EXPECT_EQ(receive_soon(socket, &byte, 1, from), 1);
        EXPECT_EQ(byte, 'b');
    }
    for (SocketHandle socket : {first, second, plain})
        close_socket(socket);
    close_socket(invalid_socket);
}

TEST(NetSockets, StreamSocketsOpenAndBind) {
    SocketHandle stream = open_socket(SocketKind::stream);
    ASSERT_NE(stream, invalid_socket);
    EXPECT_TRUE(bind_socket(stream, {loopback, 0}));
    close_socket(stream);
}

TEST(NetSockets, InjectedFaultsFailBindAndSendWithoutReachingTheSystem) {
    BoundSocket receiver;
    SocketHandle socket = open_socket(SocketKind::datagram);
    {
        // The first two flags fail bind and send; the receiver was bound before they were set.
        ScopedFaults faults(NetFaults{true, true, false, nullptr, 0});
        EXPECT_FALSE(bind_socket(socket, {loopback, 0}));
        EXPECT_EQ(send_to(socket, "x", 1, receiver.endpoint), send_failed);
    }
    EXPECT_TRUE(bind_socket(socket, {loopback, 0}));
    EXPECT_EQ(send_to(socket, "y", 1, receiver.endpoint), 1);
    char byte = 0;
    Ipv4Endpoint from;
    EXPECT_EQ(receive_soon(receiver.handle, &byte, 1, from), 1);
    EXPECT_EQ(byte, 'y'); // the failed send left nothing behind
    close_socket(socket);
}

TEST(NetSockets, AdapterListLeavesOutEmptyAddressesAndStopsAtTheCapacity) {
    Adapter injected[4];
    const uint8_t ethernet[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(injected[0].physical_address, ethernet, 6);
    injected[0].physical_address_length = 6;
    // injected[1] has no physical address.
    injected[2].physical_address[0] = 0xEE;
    injected[2].physical_address_length = 8;
    injected[3].physical_address[0] = 0xFF;
    injected[3].physical_address_length = 1;
    ScopedFaults faults(NetFaults{false, false, true, injected, 4});

    Adapter listed[4];
    // Of the four injected adapters the second has no address and is dropped, which moves the
    // third and fourth to listed[1] and listed[2]. The other lengths, 6, 8 and 1, all count.
    ASSERT_EQ(list_adapters(listed, 4), 3u);
    EXPECT_EQ(std::memcmp(listed[0].physical_address, injected[0].physical_address, 8), 0);
    EXPECT_EQ(listed[0].physical_address_length, 6u);
    EXPECT_EQ(listed[1].physical_address[0], 0xEE);
    EXPECT_EQ(listed[2].physical_address[0], 0xFF);
    // The capacity counts adapters listed, not adapters looked at: the dropped one takes no room,
    // so the third still comes second.
    EXPECT_EQ(list_adapters(listed, 2), 2u);
    EXPECT_EQ(listed[1].physical_address[0], 0xEE);

    // Injecting no adapters has to give an empty list, not the machine's own.
    ScopedFaults none(NetFaults{false, false, true, nullptr, 0});
    EXPECT_EQ(list_adapters(listed, 4), 0u);
}

TEST(NetSocketsDeathTest, LoopbackGuardEndsTheProcessOnASendElsewhere) {
    // A fresh process reads the variable; the injected send fault keeps a guard that failed to
    // fire from sending anything.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the death tests start their child processes, which inherit it.
    setenv("KORVALIN_LOOPBACK_ONLY", "1", 1);
    BoundSocket socket;
    ScopedFaults faults(NetFaults{false, true, false, nullptr, 0});
    EXPECT_DEATH(send_to(socket.handle, "x", 1, {0x0A000001, 9}),
                 "refused a send to 10.0.0.1:9, outside 127.0.0.0/8");
    EXPECT_DEATH(send_to(socket.handle, "x", 1, {0xFFFFFFFF, 9}), "255.255.255.255:9");
    EXPECT_EQ(send_to(socket.handle, "x", 1, {0x7F000002, 9}), send_failed);
}

} // namespace
} // namespace korvalin::net
