// LAN lobbies on the loopback network: joining up to the limit, the member list and the data
// going round until acknowledged, kicks, spoofed datagrams, and the host handing the lobby over.
#include "network/lan/lan_lobby.h"

#include "network/connection.h"
#include "network/lan/lan_transport.h"
#include "network/lan/lan_wire.h"
#include "tests/support/job_pool.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

const u32 loopback = parse_ipv4("127.0.0.1");

// One peer: its transport, its connection and its lobby.
struct Side {
    Side(JobPool& pool, Allocator& allocator, PeerId id)
        : transport(0, allocator), connection(transport, pool.jobs, 65536, 65536, false),
          lobby(std::make_unique<LanLobby>(allocator, connection, transport, id)), id(id) {}
    LanTransport transport;
    Connection connection;
    std::unique_ptr<LanLobby> lobby;
    PeerId id;
    bool silent = false;
};

class LanLobbyTest : public testing::Test {
protected:
    Side& add(PeerId id) {
        sides.push_back(std::make_unique<Side>(pool, allocator, id));
        return *sides.back();
    }
    // Frames of every lobby at a fixed dt; a silent side is not updated.
    void pump(u32 frames = 20) {
        for (u32 f = 0; f < frames; ++f)
            for (auto& side : sides)
                if (side->lobby && !side->silent)
                    side->lobby->update(0.1f);
    }
    std::vector<PeerId> members(const Side& side) {
        std::vector<PeerId> out;
        for (u32 i = 0; i < side.lobby->num_members(); ++i)
            out.push_back(side.lobby->member(i).peer);
        return out;
    }

    TestAllocator allocator;
    JobPool pool{0};
    std::vector<std::unique_ptr<Side>> sides;
};

TEST_F(LanLobbyTest, AHostAdmitsUpToItsLimitAndEveryoneLearnsTheList) {
    Side& host = add(0x10);
    host.lobby->create(0, 4);
    ASSERT_EQ(host.lobby->state(), LanLobby::joined);
    SocketAddress address{loopback, host.lobby->port()};
    for (PeerId id : {0x21, 0x22, 0x23, 0x24}) {
        add(id).lobby->join(0, address);
        pump(3);
    }
    pump();
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_EQ(sides[i]->lobby->state(), LanLobby::joined) << i;
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x10, 0x21, 0x22, 0x23})) << i;
        // The host under the address its list came from; its transport recorded there.
        EXPECT_EQ(sides[i]->lobby->member(0).lobby_address, address);
        EXPECT_TRUE(sides[i]->transport.has_peer(0x10));
    }
    EXPECT_EQ(sides[4]->lobby->state(), LanLobby::failed);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22, 0x23}));
    // Every member acknowledged the list the host holds.
    u64 acknowledged = host.lobby->member(1).list_hash;
    EXPECT_NE(acknowledged, 0u);
    for (u32 i = 2; i < 4; ++i)
        EXPECT_EQ(host.lobby->member(i).list_hash, acknowledged);

    // Lobby data in three chunks, member data from one member to all.
    std::string map(2500 - 5, 'm');
    host.lobby->set_data("map", map.c_str());
    sides[1]->lobby->set_member_data("team", "red");
    pump(30);
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_STREQ(sides[i]->lobby->data("map"), map.c_str()) << i;
        if (i != 1)
            EXPECT_STREQ(sides[i]->lobby->member_data(0x21, "team"), "red") << i;
    }
    EXPECT_STREQ(host.lobby->member_data(0x21, "team"), "red");
    EXPECT_STREQ(host.lobby->member_data(0x99, "team"), "");
    EXPECT_EQ(host.lobby->member_data(0x21, "colour"), nullptr);
    EXPECT_STREQ(sides[1]->lobby->member_data(0x21, "team"), "red");

    // Kicks: a non-member changes nothing; a kicked member fails and leaves every list.
    host.lobby->kick(0x99);
    host.lobby->kick(0x22);
    pump();
    EXPECT_EQ(sides[2]->lobby->state(), LanLobby::failed);
    EXPECT_EQ(members(*sides[1]), (std::vector<PeerId>{0x10, 0x21, 0x23}));
}

TEST_F(LanLobbyTest, SpoofedDatagramsAreRefused) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    Side& member = add(0x21);
    member.lobby->join(0, {loopback, host.lobby->port()});
    pump();
    ASSERT_EQ(member.lobby->state(), LanLobby::joined);
    Socket stranger;
    stranger.open(Socket::datagram);
    ASSERT_TRUE(stranger.bind({0, 0}));
    SocketAddress to_member{loopback, member.lobby->port()}, to_host{loopback, host.lobby->port()};
    u8 leave[9] = {lan_leaving}, ack[lan_hash_answer_size], join_own[11] = {lan_join_request};
    write_u64_be(leave + 1, 0x21);
    write_hash_answer(ack, lan_member_list_hash, 0x21, 0x1234);
    write_u64_be(join_own + 1, 0x10);
    u8 removed = lan_removed, become = lan_become_host;
    struct Case {
        const char* what;
        const u8* bytes;
        u32 size;
        SocketAddress to;
        u32 drops; // a join is refused with an answer, not dropped
    };
    const Case cases[] = {
        {"removal from a stranger", &removed, 1, to_member, 1},
        {"hand-over from a stranger", &become, 1, to_member, 1},
        {"leave naming a member", leave, sizeof leave, to_host, 1},
        {"acknowledgement naming a member", ack, sizeof ack, to_host, 1},
        {"join with the host's own id", join_own, sizeof join_own, to_host, 0},
        {"cut short", leave, 5, to_host, 1},
    };
    for (const Case& c : cases) {
        u32 host_drops = host.lobby->drops(), member_drops = member.lobby->drops();
        stranger.send_to(c.bytes, c.size, c.to);
        pump(2);
        EXPECT_EQ(host.lobby->drops() + member.lobby->drops(), host_drops + member_drops + c.drops)
            << c.what;
        EXPECT_EQ(member.lobby->state(), LanLobby::joined) << c.what;
        EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21})) << c.what;
        EXPECT_NE(host.lobby->member(1).list_hash, 0x1234u) << c.what;
    }
}

TEST_F(LanLobbyTest, ALeavingHostHandsTheLobbyToItsGreatestMember) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    for (PeerId id : {0x30, 0x21, 0x22}) {
        add(id).lobby->join(0, {loopback, host.lobby->port()});
        pump(3);
    }
    pump();
    host.lobby.reset();
    pump();
    for (u32 i = 1; i <= 3; ++i)
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x30, 0x21, 0x22})) << i;
    EXPECT_EQ(sides[1]->lobby->lobby_host(), 0x30u);
}

TEST_F(LanLobbyTest, WhenTheGameSessionHostIsLostItsSuccessorTakesOver) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    for (PeerId id : {0x21, 0x30, 0x22}) {
        add(id).lobby->join(0, {loopback, host.lobby->port()});
        pump(3);
    }
    host.lobby->set_game_session_host(0x10);
    pump();
    ASSERT_EQ(sides[1]->lobby->game_session_host(), 0x10u);
    // The host goes quiet and every member's endpoint to it breaks.
    host.silent = true;
    for (u32 i = 1; i <= 3; ++i) {
        sides[i]->connection.ensure_endpoint(0x10);
        sides[i]->connection.mark_broken(0x10);
    }
    pump();
    for (u32 i = 1; i <= 3; ++i)
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x30, 0x21, 0x22})) << i;
}

TEST_F(LanLobbyTest, AMemberRepeatingItsJoinIsAnsweredAgainWithoutASecondRecord) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    Socket joiner;
    joiner.open(Socket::datagram);
    joiner.set_blocking(false);
    ASSERT_TRUE(joiner.bind({0, 0}));
    u8 join[11] = {lan_join_request};
    write_u64_be(join + 1, 0x55);
    std::vector<u8> answers;
    for (u32 round = 0; round < 2; ++round) {
        joiner.send_to(join, sizeof join, {loopback, host.lobby->port()});
        pump(2);
        u8 buffer[1200];
        SocketAddress from;
        int size;
        while ((size = joiner.receive_from(buffer, sizeof buffer, from)) > 0)
            if (buffer[0] == lan_join_answer && size == 2)
                answers.push_back(buffer[1]);
    }
    EXPECT_EQ(answers, (std::vector<u8>{1, 1}));
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x55}));
}

} // namespace
} // namespace korvalin::test
