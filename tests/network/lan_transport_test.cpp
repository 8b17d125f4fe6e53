#include "network/lan/lan_transport.h"

#include "foundation/memory/memory_globals.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 loopback = 0x7F000001;

// Datagrams on loopback are normally queued before the send returns; on a loaded machine the
// kernel may finish the delivery a little later. A probe socket tells when everything sent before
// a marker is there: the test sends its datagrams, then a marker to the probe, and waits for it,
// at most about a second.
struct DeliveryProbe {
    DeliveryProbe() {
        socket.open(Socket::datagram);
        socket.set_blocking(false);
        EXPECT_TRUE(socket.bind({loopback, 0}));
        address = socket.local_address();
    }
    void settle(Socket& sender) {
        sender.send_to("m", 1, address);
        char byte;
        SocketAddress from;
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (socket.receive_from(&byte, 1, from) == 1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the marker never arrived";
    }
    Socket socket;
    SocketAddress address;
};

// A plain socket on 127.0.0.1 that plays a peer, or a stranger.
struct RawPeer {
    RawPeer() {
        socket.open(Socket::datagram);
        EXPECT_TRUE(socket.bind({loopback, 0}));
        address = socket.local_address();
    }
    Socket socket;
    SocketAddress address;
};

std::string received_text(LanTransport& transport, PeerId& sender) {
    const u8* bytes = nullptr;
    u32 size = 0;
    if (!transport.receive(bytes, size, sender))
        return "<nothing>";
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

class LanTransportTest : public ::testing::Test {
protected:
    LanTransport first{0, default_allocator()};
    LanTransport second{0, default_allocator()};
    DeliveryProbe probe;

    SocketAddress at(const LanTransport& transport) { return {loopback, transport.port()}; }
};

TEST_F(LanTransportTest, PeersExchangeDatagramsOnTheirAssignedPorts) {
    ASSERT_TRUE(first.bound());
    EXPECT_NE(first.port(), 0u);
    EXPECT_NE(first.port(), second.port());
    EXPECT_FALSE(first.has_peer(2));
    EXPECT_FALSE(first.send(2, reinterpret_cast<const u8*>("x"), 1));

    first.set_peer_address(2, {loopback, 1}); // replaced by the next call
    first.set_peer_address(2, at(second));
    second.set_peer_address(1, at(first));
    EXPECT_TRUE(first.has_peer(2));
    EXPECT_TRUE(first.send(2, reinterpret_cast<const u8*>("ping"), 4));
    RawPeer marker;
    probe.settle(marker.socket);
    PeerId sender = 0;
    EXPECT_EQ(received_text(second, sender), "ping");
    EXPECT_EQ(sender, 1u);
    EXPECT_EQ(received_text(second, sender), "<nothing>");

    std::vector<u8> full(max_datagram_size, 7);
    EXPECT_TRUE(second.send(1, full.data(), max_datagram_size));
    EXPECT_FALSE(second.send(1, full.data(), max_datagram_size + 1));
    EXPECT_EQ(second.drops().oversize, 1u);
    probe.settle(marker.socket);
    EXPECT_EQ(received_text(first, sender), std::string(max_datagram_size, 7));
    EXPECT_EQ(sender, 2u);
}

TEST_F(LanTransportTest, StrangersAndOversizeDatagramsAreDroppedAndCountedWithoutStoppingTheReceive) {
    RawPeer stranger, known;
    second.set_peer_address(1, at(first));
    second.set_peer_address(5, known.address);
    first.set_peer_address(2, at(second));
    // The stranger is on the known peers' address (127.0.0.1), at another port.
    stranger.socket.send_to("junk", 4, at(second));
    EXPECT_TRUE(first.send(2, reinterpret_cast<const u8*>("real"), 4));
    std::vector<u8> big(1300, 1);
    known.socket.send_to(big.data(), u32(big.size()), at(second));
    known.socket.send_to("after", 5, at(second));
    probe.settle(known.socket);

    PeerId sender = 0;
    EXPECT_EQ(received_text(second, sender), "real");
    EXPECT_EQ(sender, 1u);
    EXPECT_EQ(second.drops().unknown_sender, 1u);
    EXPECT_EQ(received_text(second, sender), "after");
    EXPECT_EQ(sender, 5u);
    EXPECT_EQ(second.drops().oversize, 1u);
    EXPECT_EQ(second.drops().socket_error, 0u);
}

TEST_F(LanTransportTest, OneSprayingSenderDelaysOthersByABoundedAmount) {
    RawPeer stranger;
    second.set_peer_address(1, at(first));
    first.set_peer_address(2, at(second));
    const u32 spray = LanTransport::max_skipped_per_receive + 10;
    for (u32 i = 0; i < spray; ++i)
        stranger.socket.send_to("junk", 4, at(second));
    EXPECT_TRUE(first.send(2, reinterpret_cast<const u8*>("real"), 4));
    probe.settle(stranger.socket);

    PeerId sender = 0;
    EXPECT_EQ(received_text(second, sender), "<nothing>"); // the call's bound was reached
    EXPECT_EQ(second.drops().unknown_sender, LanTransport::max_skipped_per_receive);
    EXPECT_EQ(received_text(second, sender), "real");
    EXPECT_EQ(second.drops().unknown_sender, spray);
}

TEST_F(LanTransportTest, RecordsAreReplacedAndRemovedInPlace) {
    // Three peers on one address: a datagram from it goes to the first record that holds it.
    RawPeer shared;
    for (PeerId peer : {7, 8, 9})
        second.set_peer_address(peer, shared.address);
    second.set_peer_address(7, shared.address); // a second call keeps one record, in its place
    PeerId sender = 0;
    auto next_sender = [&] {
        shared.socket.send_to("x", 1, at(second));
        probe.settle(shared.socket);
        received_text(second, sender);
        return sender;
    };
    EXPECT_EQ(next_sender(), 7u);
    second.remove_peer(7);
    second.remove_peer(42); // nothing
    EXPECT_FALSE(second.has_peer(7));
    EXPECT_EQ(next_sender(), 8u); // not 9: the order of the others holds
    second.set_peer_address(8, {loopback, 1});
    EXPECT_EQ(next_sender(), 9u);
}

TEST(LanTransport, UnboundTransportReportsSendsAndReceivesNothing) {
    net::NetFaults before = net::set_net_faults(net::NetFaults{true, false, false, nullptr, 0});
    LanTransport failed(0, default_allocator());
    net::set_net_faults(before);
    EXPECT_FALSE(failed.bound());
    EXPECT_EQ(failed.port(), 0u);

    LanTransport listener(0, default_allocator());
    failed.set_peer_address(2, {loopback, listener.port()});
    listener.set_peer_address(1, {loopback, 1});
    EXPECT_TRUE(failed.send(2, reinterpret_cast<const u8*>("lost"), 4));
    DeliveryProbe probe;
    RawPeer marker;
    probe.settle(marker.socket);
    const u8* bytes;
    u32 size;
    PeerId sender;
    EXPECT_FALSE(listener.receive(bytes, size, sender));
    EXPECT_EQ(listener.drops().unknown_sender, 0u); // nothing was sent from anywhere
    EXPECT_FALSE(failed.receive(bytes, size, sender));
    EXPECT_FALSE(failed.create_auth_session(default_allocator(), 2));
    EXPECT_FALSE(failed.send_auth_message(2, nullptr, 0));
}

} // namespace
} // namespace korvalin
