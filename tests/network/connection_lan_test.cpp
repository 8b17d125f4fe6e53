// Two connections over LAN transports on 127.0.0.1: reliable messages arrive in order, within a
// time bound, through real sockets.
#include "network/lan/lan_transport.h"
#include "tests/network/connection_fixture.h"
#include "tests/network/loopback_address.h"

#include <chrono>
#include <thread>

namespace korvalin::test {
namespace {

constexpr PeerId host_id = 0x10, member_id = 0x20;

TEST(ConnectionLan, ReliableMessagesArriveInOrderOverLoopback) {
    JobPool pool{2};
    LanTransport host_transport(0, default_allocator()), member_transport(0, default_allocator());
    ASSERT_TRUE(host_transport.bound() && member_transport.bound());
    host_transport.set_peer_address(member_id, {loopback, member_transport.port()});
    member_transport.set_peer_address(host_id, {loopback, host_transport.port()});
    Connection host_side(host_transport, pool.jobs, 65536, 65536, false);
    Connection member_side(member_transport, pool.jobs, 65536, 65536, false);
    Receiver host_receiver(host_side), member_receiver(member_side);

    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back("message " + std::to_string(i) + std::string(i % 97, '.'));
        Bytes bytes = message_bytes(sent.back());
        ASSERT_NE(host_side.send_reliable(member_id, bytes.data(), u32(bytes.size())), 0u);
    }
    // Each frame steps the connections by its own length; the sockets need no more than a
    // moment. Ten seconds is far beyond what a loaded machine needs.
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    while (member_receiver.messages.size() < sent.size() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        auto now = std::chrono::steady_clock::now();
        f32 dt = std::chrono::duration<f32>(now - last).count();
        last = now;
        for (auto [connection, receiver] :
             {std::pair{&host_side, &host_receiver}, std::pair{&member_side, &member_receiver}}) {
            connection->receive(receiver->callback);
            connection->update(dt);
            connection->transmit();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(member_receiver.messages, sent);
    EXPECT_FALSE(host_side.is_broken(member_id) || member_side.is_broken(host_id));
    EXPECT_EQ(member_transport.drops().unknown_sender, 0u);
}

} // namespace
} // namespace korvalin::test
