// The LAN client and its lobby browser on the loopback network: lobby sockets sharing a port
// answer a broadcast query, and the browser gathers the data their hosts send.
#include "network/lan/lan_client.h"

#include "network/lan/lan_wire.h"
#include "network/network_transport.h"
#include "tests/support/compiled_config.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvalin::test {
namespace {

// A lobby's socket, standing in for the lobby: it answers queries, and sends data when it has.
struct LobbySocket {
    explicit LobbySocket(u32 port) {
        socket.open(Socket::datagram);
        socket.set_address_reuse(true);
        socket.set_blocking(false);
        bound = socket.bind({0, port});
    }
    u32 port() const { return socket.local_address().port; }
    // Answers every query waiting; the types of what came.
    std::vector<u8> serve(const LanDataBlock* data) {
        std::vector<u8> types;
        u8 buffer[1200];
        SocketAddress from;
        int size;
        while ((size = socket.receive_from(buffer, sizeof buffer, from)) > 0) {
            types.push_back(buffer[0]);
            if (buffer[0] == lan_lobby_query) {
                u8 answer = lan_lobby_answer;
                socket.send_to(&answer, 1, from);
                for (u32 i = 0; data && i < data->chunk_count(); ++i) {
                    u8 chunk[LanDataBlock::chunk_header + LanDataBlock::chunk_size];
                    socket.send_to(chunk, data->write_chunk(lan_lobby_data_chunk, i, chunk), from);
                }
            }
            if (buffer[0] == lan_lobby_data_hash && size == int(lan_hash_answer_size))
                acknowledged = std::vector<u8>(buffer, buffer + size);
        }
        return types;
    }
    Socket socket;
    bool bound = false;
    std::vector<u8> acknowledged;
};

TEST(LanLobbyBrowser, ListsTheLobbiesOnThePortItQueriedWithinTheirTime) {
    TestAllocator allocator;
    {
        LanClient client(0, 0x77, allocator);
        EXPECT_EQ(client.peer_id(), 0x77u);
        EXPECT_EQ(client.invalid_peer_id(), 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(client.transport(), &client.lan_transport());
        EXPECT_TRUE(client.lan_transport().bound());

        LobbySocket first(0);
        ASSERT_TRUE(first.bound);
        LobbySocket second(first.port()), elsewhere(0);
        ASSERT_TRUE(second.bound);
        LanDataBlock data(allocator);
        std::string value(1500, 'm');
        ASSERT_TRUE(data.set("map", value.c_str()));

        // Tests broadcast on the loopback network only: a query to the default address would
        // end the process (the sockets' loopback guard).
        CompiledConfig settings("lan_broadcast_address = \"127.255.255.255\"");
        EXPECT_TRUE(client.configure(settings.root(), false));
        LanLobbyBrowser& browser = client.lobby_browser();
        browser.refresh(first.port());
        EXPECT_TRUE(browser.is_refreshing());
        bool elsewhere_asked = false;
        u32 frames = 0;
        while (browser.is_refreshing()) {
            first.serve(&data);
            second.serve(nullptr);
            elsewhere_asked |= !elsewhere.serve(nullptr).empty();
            client.update(0.1f);
            ++frames;
        }
        // 3 s of 0.1 s frames, give or take the rounding of the sum.
        EXPECT_GE(frames, 30u);
        EXPECT_LE(frames, 31u);
        EXPECT_FALSE(elsewhere_asked);
        ASSERT_EQ(browser.num_lobbies(), 2u);
        const LanLobbyInfo* listed = nullptr;
        for (u32 i = 0; i < browser.num_lobbies(); ++i) {
            EXPECT_EQ(browser.lobby(i).address.port, first.port());
            if (browser.lobby(i).data.size() != 0)
                listed = &browser.lobby(i);
        }
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->data.hash(), data.hash());
        // The acknowledgement goes to the lobby's address, which both sockets share: the system
        // hands it to either.
        first.serve(nullptr);
        second.serve(nullptr);
        u8 expected[lan_hash_answer_size];
        write_hash_answer(expected, lan_lobby_data_hash, 0, data.hash());
        std::vector<u8> acknowledged =
            first.acknowledged.empty() ? second.acknowledged : first.acknowledged;
        EXPECT_EQ(acknowledged, std::vector<u8>(expected, expected + sizeof expected));

        // The list stays until the next refresh.
        client.update(0.1f);
        EXPECT_EQ(browser.num_lobbies(), 2u);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin::test
