// LAN lobbies on the loopback network: joining up to the limit, the member list and the data
// going round until acknowledged (counted in datagrams through a relay that can lose some), kicks,
// spoofed datagrams, junk, floods, listeners and lost joins, queries, silent hosts and members,
// the host handing the lobby over, and which lobby sockets share their port.
#include "network/lan/lan_lobby.h"

#include "foundation/text/murmur_hash.h"
#include "network/connection.h"
#include "network/lan/lan_transport.h"
#include "network/lan/lan_wire.h"
#include "tests/network/lan_peer.h"
#include "tests/network/loopback_address.h"
#include "tests/support/job_pool.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvalin::test {
namespace {

// One peer; a silent one (a process that died) is not stepped at all.
struct Side : LanPeer {
    using LanPeer::LanPeer;
    bool silent = false;
};

// A socket between one member and its host that forwards both ways: the member joins through it,
// so each side takes it for the other. It counts what the host sends by type and loses the
// datagrams its filters pick.
struct Relay {
    explicit Relay(SocketAddress host) : host(host) {
        socket.open(Socket::datagram);
        socket.set_blocking(false);
        bound = socket.bind({0, 0});
    }
    SocketAddress address() const { return {loopback, socket.local_address().port}; }
    void pump() {
        u8 buffer[1200];
        SocketAddress from;
        int size;
        while ((size = socket.receive_from(buffer, sizeof buffer, from)) > 0) {
            bool from_host = from == host;
            if (from_host) {
                ++to_member[buffer[0]];
                if (buffer[0] == lan_lobby_data_chunk)
                    chunk_sizes.push_back(size);
            } else {
                member = from;
            }
            auto& lose = from_host ? lose_to_member : lose_to_host;
            if (!lose || !lose(buffer, size))
                socket.send_to(buffer, u32(size), from_host ? member : host);
        }
    }
    Socket socket;
    bool bound = false;
    SocketAddress host, member;
    std::map<u8, u32> to_member;
    std::vector<int> chunk_sizes;
    std::function<bool(const u8*, int)> lose_to_member, lose_to_host;
};

// A process that asks to join under made-up ids and answers every member list it gets, under each
// of them, with the list's hash plus skew. Its transport port is its own socket's, where nobody
// answers a handshake.
struct JoinListener {
    JoinListener() {
        socket.open(Socket::datagram);
        socket.set_blocking(false);
        bound = socket.bind({0, 0});
    }
    void ask(SocketAddress host) {
        u32 port = socket.local_address().port;
        for (PeerId id : ids) {
            u8 join[11] = {lan_join_request};
            write_u64_be(join + 1, id);
            join[9] = u8(port >> 8);
            join[10] = u8(port);
            socket.send_to(join, sizeof join, host);
        }
    }
    // The host's answers are kept in answers.
    void answer(SocketAddress host) {
        u8 buffer[1200];
        SocketAddress from;
        int size;
        while ((size = socket.receive_from(buffer, sizeof buffer, from)) > 0) {
            if (from != host)
                continue;
            if (buffer[0] == lan_join_answer && size == 2)
                answers.push_back(buffer[1]);
            if (buffer[0] != lan_member_list)
                continue;
            for (PeerId id : ids) {
                u8 acknowledgement[lan_hash_answer_size];
                write_hash_answer(acknowledgement, lan_member_list_hash, id,
                                  murmur_hash_64(buffer, size, 0) + skew);
                socket.send_to(acknowledgement, sizeof acknowledgement, host);
            }
        }
    }
    Socket socket;
    bool bound = false;
    std::vector<PeerId> ids;
    u64 skew = 0;
    std::vector<u8> answers;
};

class LanLobbyTest : public testing::Test {
protected:
    Side& add(PeerId id) {
        sides.push_back(std::make_unique<Side>(pool.jobs, allocator, id));
        return *sides.back();
    }
    // A lobby host 0x10 and members that join it directly, one after another.
    Side& host_with(std::initializer_list<PeerId> ids) {
        Side& host = add(0x10);
        host.lobby->create(0, 8);
        for (PeerId id : ids) {
            add(id).lobby->join(0, {loopback, host.lobby->port()});
            pump(3);
        }
        return host;
    }
    // A lobby host 0x10 (the first side) and members that join it each through a relay of its
    // own, kept in links. Called under ASSERT_NO_FATAL_FAILURE: a relay that could not bind ends
    // the test.
    void host_with_links(std::initializer_list<PeerId> ids,
                         std::vector<std::unique_ptr<Relay>>& links) {
        Side& host = add(0x10);
        host.lobby->create(0, 8);
        for (PeerId id : ids) {
            links.push_back(std::make_unique<Relay>(SocketAddress{loopback, host.lobby->port()}));
            ASSERT_TRUE(links.back()->bound);
            relays.push_back(links.back().get());
            add(id).lobby->join(0, links.back()->address());
            pump(3);
        }
    }
    // Frames of every peer at a fixed dt, each followed by the relays; a silent side is not
    // stepped.
    void pump(u32 frames = 20) {
        for (u32 f = 0; f < frames; ++f) {
            for (auto& side : sides)
                if (!side->silent)
                    side->step(0.1f);
            for (Relay* relay : relays)
                relay->pump();
        }
    }
    // A lobby host 0x10 and a member 0x21 that joins through the relay.
    void joined_through_relay() {
        add(0x10).lobby->create(0, 8);
        relay = std::make_unique<Relay>(SocketAddress{loopback, sides[0]->lobby->port()});
        ASSERT_TRUE(relay->bound);
        relays.push_back(relay.get());
        add(0x21).lobby->join(0, relay->address());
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
    std::vector<Relay*> relays;
    std::unique_ptr<Relay> relay;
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
        if (i != 1) {
            EXPECT_STREQ(sides[i]->lobby->member_data(0x21, "team"), "red") << i;
        }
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
    using Bytes = std::vector<u8>;
    auto hash_answer = [](u8 type, PeerId peer) {
        Bytes out(lan_hash_answer_size);
        write_hash_answer(out.data(), type, peer, 0x1234);
        return out;
    };
    // The type and the peer, zero-filled or cut to size.
    auto with_peer = [](u8 type, PeerId peer, u32 size) {
        Bytes out(size > 9 ? size : 9, 0);
        out[0] = type;
        write_u64_be(out.data() + 1, peer);
        out.resize(size);
        return out;
    };
    // A whole block "k\0v\0" in one chunk: {total length u32, index u16, bytes}.
    auto chunk = [](u8 type) { return Bytes{type, 0, 0, 0, 4, 0, 0, 'k', 0, 'v', 0}; };
    // A list naming one stranger as the lobby's only member.
    Bytes list = with_peer(lan_member_list, 0, 27);
    list[2] = 1;
    write_u64_be(list.data() + 3, 0x66);
    struct Case {
        const char* what;
        Bytes bytes;
        SocketAddress to;
        u32 drops; // a join is refused with an answer, not dropped
    };
    const Case cases[] = {
        {"removal", {lan_removed}, to_member, 1},
        {"hand-over", {lan_become_host}, to_member, 1},
        {"join answer outside joining", {lan_join_answer, 0}, to_member, 1},
        {"member list", list, to_member, 1},
        {"lobby data chunk", chunk(lan_lobby_data_chunk), to_member, 1},
        {"member data chunk", chunk(lan_member_data_chunk), to_host, 1},
        {"leave naming a member", with_peer(lan_leaving, 0x21, 9), to_host, 1},
        {"list acknowledgement naming a member", hash_answer(lan_member_list_hash, 0x21), to_host,
         1},
        {"data acknowledgement naming a member", hash_answer(lan_lobby_data_hash, 0x21), to_host,
         1},
        {"member data acknowledgement naming a member", hash_answer(lan_member_data_hash, 0x21),
         to_host, 1},
        {"join with the host's own id", with_peer(lan_join_request, 0x10, 11), to_host, 0},
        {"cut short", with_peer(lan_leaving, 0x21, 5), to_host, 1},
    };
    for (const Case& c : cases) {
        u32 host_drops = host.lobby->drops(), member_drops = member.lobby->drops();
        stranger.send_to(c.bytes.data(), u32(c.bytes.size()), c.to);
        pump(2);
        EXPECT_EQ(host.lobby->drops() + member.lobby->drops(), host_drops + member_drops + c.drops)
            << c.what;
        EXPECT_EQ(member.lobby->state(), LanLobby::joined) << c.what;
        EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21})) << c.what;
        EXPECT_EQ(members(member), (std::vector<PeerId>{0x10, 0x21})) << c.what;
        EXPECT_EQ(member.lobby->data("k"), nullptr) << c.what;
        EXPECT_EQ(host.lobby->member_data(0x21, "k"), nullptr) << c.what;
        const LanLobbyMember& record = host.lobby->member(1);
        EXPECT_NE(record.list_hash, 0x1234u) << c.what;
        EXPECT_NE(record.data_hash, 0x1234u) << c.what;
        EXPECT_NE(record.member_data_hash, 0x1234u) << c.what;
    }
}

TEST_F(LanLobbyTest, TheListIsResentOnlyUntilAcknowledged) {
    joined_through_relay();
    Side &host = *sides[0], &member = *sides[1];
    pump(10);
    ASSERT_EQ(member.lobby->state(), LanLobby::joined);
    // The joiner records the host under the address the list came from.
    EXPECT_EQ(member.lobby->member(0).lobby_address, relay->address());
    u32 lists = relay->to_member[lan_member_list];
    EXPECT_GE(lists, 1u);
    pump(50);
    EXPECT_EQ(relay->to_member[lan_member_list], lists);

    // With the acknowledgements lost, a changed list goes out at once and then once a second.
    relay->lose_to_host = [](const u8* bytes, int) { return bytes[0] == lan_member_list_hash; };
    host.lobby->set_game_session_host(0x21);
    pump(50);
    EXPECT_EQ(relay->to_member[lan_member_list] - lists, 5u);
    EXPECT_EQ(member.lobby->game_session_host(), 0x21u);
}

TEST_F(LanLobbyTest, DataIsResentWhenAChunkIsLostAndNotWhenNothingChanged) {
    joined_through_relay();
    Side &host = *sides[0], &member = *sides[1];
    host.lobby->set_data("mode", "duel");
    pump(20);
    ASSERT_STREQ(member.lobby->data("mode"), "duel");
    u32 chunks = relay->to_member[lan_lobby_data_chunk];
    EXPECT_GE(chunks, 1u);
    host.lobby->set_data("mode", "duel");
    pump(30);
    EXPECT_EQ(relay->to_member[lan_lobby_data_chunk], chunks);

    // 2500 bytes in all ("mode\0duel\0map\0" and the value): chunks of 1024, 1024 and 452 bytes.
    // The second is lost once; the member's acknowledgement differs and all three come again a
    // second later.
    bool lost = false;
    relay->lose_to_member = [&lost](const u8* bytes, int) {
        bool second = bytes[0] == lan_lobby_data_chunk && bytes[5] == 0 && bytes[6] == 1;
        if (!second || lost)
            return false;
        return lost = true;
    };
    std::string map(2500 - 15, 'm');
    relay->chunk_sizes.clear();
    host.lobby->set_data("map", map.c_str());
    pump(5);
    EXPECT_EQ(relay->to_member[lan_lobby_data_chunk], chunks + 3);
    EXPECT_STRNE(member.lobby->data("map"), map.c_str());
    pump(10);
    EXPECT_EQ(relay->to_member[lan_lobby_data_chunk], chunks + 6);
    EXPECT_STREQ(member.lobby->data("map"), map.c_str());
    const int header = LanDataBlock::chunk_header;
    EXPECT_EQ(relay->chunk_sizes, (std::vector<int>{1024 + header, 1024 + header, 452 + header,
                                                    1024 + header, 1024 + header, 452 + header}));
    pump(30);
    EXPECT_EQ(relay->to_member[lan_lobby_data_chunk], chunks + 6);
}

TEST_F(LanLobbyTest, ALeavingHostHandsTheLobbyToItsGreatestMember) {
    Side& host = host_with({0x30, 0x21, 0x22});
    pump();
    host.lobby.reset();
    pump();
    for (u32 i = 1; i <= 3; ++i)
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x30, 0x21, 0x22})) << i;
    EXPECT_EQ(sides[1]->lobby->lobby_host(), 0x30u);
}

// The host and a member leave in the same frame, both playing on: the member's leave went to the
// old host, but the successor lists the member from the old list, and the member's lobby socket
// answers that list with its leave, so the new host drops it within the bound.
TEST_F(LanLobbyTest, AMemberThatLeavesAsItsHostHandsOverIsDroppedByTheSuccessor) {
    Side& host = host_with({0x30, 0x21, 0x22});
    pump();
    for (auto& side : sides) {
        for (PeerId id : {0x10, 0x30, 0x21, 0x22})
            if (id != side->id)
                side->playing.push_back(id);
    }
    Side &successor = *sides[1], &leaver = *sides[2], &stays = *sides[3];
    // The two play with each other as a game session's members do.
    successor.connection.ensure_endpoint(0x21);
    leaver.connection.ensure_endpoint(0x30);
    host.lobby.reset();
    leaver.lobby.reset();
    pump(u32(LanLobby::member_silence_timeout / 0.1f));
    EXPECT_EQ(members(successor), (std::vector<PeerId>{0x30, 0x22}));
    EXPECT_EQ(members(stays), (std::vector<PeerId>{0x30, 0x22}));
    EXPECT_EQ(leaver.transport.lobby_leaves().size(), 0u);
    EXPECT_TRUE(successor.transport.has_peer(0x21));
    EXPECT_FALSE(successor.connection.is_broken(0x21));
    EXPECT_FALSE(leaver.connection.is_broken(0x30));
}

TEST_F(LanLobbyTest, WhenTheGameSessionHostIsLostItsSuccessorTakesOver) {
    Side& host = host_with({0x21, 0x30, 0x22});
    host.lobby->set_game_session_host(0x10);
    pump();
    ASSERT_EQ(sides[1]->lobby->game_session_host(), 0x10u);
    // The host dies. Its endpoints answer no pings from then on, and its lobby says nothing: once
    // both have been silent for the bound, the members give its endpoint up, and the successor
    // leads the lobby.
    host.silent = true;
    u32 bound = u32(LanLobby::host_silence_timeout / 0.1f);
    pump(bound - 20);
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_FALSE(sides[i]->connection.is_broken(0x10)) << i;
        EXPECT_EQ(sides[i]->lobby->lobby_host(), 0x10u) << i;
    }
    pump(40);
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x30, 0x21, 0x22})) << i;
        EXPECT_EQ(sides[i]->lobby->state(), LanLobby::joined) << i;
    }
    // Led by the successor, the lobby lasts.
    pump(2 * bound);
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x30, 0x21, 0x22})) << i;
        EXPECT_EQ(sides[i]->lobby->state(), LanLobby::joined) << i;
    }
}

// Listeners that ask to join under made-up ids and acknowledge every list, but whose transport
// never answers the handshake: they are never counted, hold no member's place, and are forgotten
// with their endpoints. A socket holds one join however many ids it asks under, and a wrong hash
// acknowledges nothing.
TEST_F(LanLobbyTest, ListenersThatNeverShakeHandsAreNeverCounted) {
    Side& host = add(0x10);
    host.lobby->create(0, 4);
    SocketAddress address{loopback, host.lobby->port()};
    JoinListener many, one, wrong;
    ASSERT_TRUE(many.bound && one.bound && wrong.bound);
    many.ids = {0x61, 0x62, 0x63};
    one.ids = {0x64};
    wrong.ids = {0x65};
    wrong.skew = 1;
    JoinListener* listeners[] = {&many, &one, &wrong};
    // They ask again every second, as a joiner does.
    auto listen = [&](u32 frames) {
        for (u32 frame = 0; frame < frames; ++frame) {
            for (JoinListener* listener : listeners) {
                if (frame % 10 == 0)
                    listener->ask(address);
            }
            pump(1);
            for (JoinListener* listener : listeners)
                listener->answer(address);
        }
    };
    listen(3);
    EXPECT_EQ(many.answers, (std::vector<u8>{1, 1, 1}));
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10}));
    // The last id of a socket waits for its handshake, and only after the right hash.
    EXPECT_TRUE(host.transport.has_peer(0x63));
    EXPECT_TRUE(host.transport.has_peer(0x64));
    for (PeerId id : {0x61, 0x62, 0x65})
        EXPECT_FALSE(host.transport.has_peer(id)) << id;

    // Three joiners fill the lobby meanwhile; then requests are refused.
    for (PeerId id : {0x21, 0x22, 0x23})
        add(id).lobby->join(0, address);
    listen(30);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22, 0x23}));
    for (u32 i = 1; i <= 3; ++i)
        EXPECT_EQ(sides[i]->lobby->state(), LanLobby::joined) << i;
    EXPECT_EQ(one.answers.back(), 0);

    pump(u32(LanJoinQueue::handshake_timeout / 0.1f) + 2);
    for (PeerId id : {0x61, 0x62, 0x63, 0x64, 0x65}) {
        EXPECT_FALSE(host.transport.has_peer(id)) << id;
        EXPECT_FALSE(host.connection.has_endpoint(id)) << id;
    }
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22, 0x23}));
}

// A sender spraying the host's lobby socket with junk, 300 datagrams a second at these frames,
// and a join request lost on the way: the joiner asks again and gets in.
TEST_F(LanLobbyTest, AJoinGetsThroughJunkAndALostRequest) {
    joined_through_relay();
    u32 requests = 0;
    relay->lose_to_host = [&requests](const u8* bytes, int) {
        return bytes[0] == lan_join_request && ++requests == 1;
    };
    Socket junk;
    junk.open(Socket::datagram);
    junk.set_blocking(false);
    ASSERT_TRUE(junk.bind({0, 0}));
    Side &host = *sides[0], &member = *sides[1];
    const u8 noise[32] = {0xEE, 1, 2, 3};
    for (u32 frame = 0; frame < 40 && members(host).size() < 2; ++frame) {
        for (u32 i = 0; i < 30; ++i)
            junk.send_to(noise, sizeof noise, {loopback, host.lobby->port()});
        pump(1);
    }
    pump(5);
    EXPECT_GE(requests, 2u);
    EXPECT_EQ(member.lobby->state(), LanLobby::joined);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(members(member), (std::vector<PeerId>{0x10, 0x21}));
}

// A sender floods the host with join requests under made-up ids, 100 a second, and the first list
// to the real joiner is lost: it asks again until it is listed, and gets in.
TEST_F(LanLobbyTest, AJoinGetsThroughAFloodOfMadeUpJoins) {
    Socket flood;
    flood.open(Socket::datagram);
    flood.set_blocking(false);
    ASSERT_TRUE(flood.bind({0, 0}));
    PeerId made_up = 0x1000;
    auto spray = [&](u32 frames) {
        for (u32 frame = 0; frame < frames; ++frame) {
            for (u32 i = 0; i < 10; ++i) {
                u8 join[11] = {lan_join_request};
                write_u64_be(join + 1, made_up++);
                flood.send_to(join, sizeof join, {loopback, sides[0]->lobby->port()});
            }
            pump(1);
        }
    };
    joined_through_relay();
    sides[1]->silent = true; // its request waits under the flood
    spray(u32(LanJoinQueue::max_joins / 10 + 2));
    u32 lists = 0;
    relay->lose_to_member = [&lists](const u8* bytes, int) {
        return bytes[0] == lan_member_list && ++lists == 1;
    };
    sides[1]->silent = false;
    Side &host = *sides[0], &real = *sides[1];
    for (u32 frame = 0; frame < 100 && real.lobby->state() != LanLobby::joined; ++frame)
        spray(1);
    EXPECT_GE(lists, 2u);
    EXPECT_EQ(real.lobby->state(), LanLobby::joined);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(members(real), (std::vector<PeerId>{0x10, 0x21}));
}

// Sixteen sockets flood the host with join requests under fresh made-up ids, 200 a frame, three
// times what the lobby reads in an update, so that its socket stays full and much of what comes is
// lost: a joiner that keeps asking keeps its place and gets in, and reads as joining until the
// host lists it.
TEST_F(LanLobbyTest, AJoinerGetsInThroughAFloodFromManySockets) {
    Side& host = add(0x10);
    host.lobby->create(0, 4);
    SocketAddress address{loopback, host.lobby->port()};
    std::vector<std::unique_ptr<Socket>> flood;
    for (u32 i = 0; i < 16; ++i) {
        flood.push_back(std::make_unique<Socket>());
        flood.back()->open(Socket::datagram);
        flood.back()->set_blocking(false);
        ASSERT_TRUE(flood.back()->bind({0, 0}));
    }
    PeerId made_up = 0x100000;
    // After the host read its socket: the joiner's datagrams of a frame go in before the flood.
    auto frame = [&] {
        pump(1);
        for (u32 i = 0; i < 200; ++i) {
            u8 join[11] = {lan_join_request};
            write_u64_be(join + 1, made_up++);
            flood[i % flood.size()]->send_to(join, sizeof join, address);
        }
    };
    frame();
    Side& real = add(0x21);
    real.lobby->join(0, address);
    bool waited = false;
    for (u32 i = 0;
         i < u32(LanLobby::join_timeout / 0.1f) && real.lobby->state() == LanLobby::joining; ++i) {
        frame();
        std::vector<PeerId> seen = members(real);
        // Accepted (the list came with the answer), not yet listed.
        if (!seen.empty() && std::find(seen.begin(), seen.end(), PeerId(0x21)) == seen.end()) {
            waited = true;
            EXPECT_EQ(real.lobby->state(), LanLobby::joining) << i;
        }
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(real.lobby->state(), LanLobby::joined);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(members(real), (std::vector<PeerId>{0x10, 0x21}));
}

// Three members, one of which dies without a word just as the list changes: the host keeps sending
// it the new list, and still each live member hears its host within every keep-alive interval,
// stays joined, and sees the dead one dropped once it has been silent for the bound.
TEST_F(LanLobbyTest, AKilledMemberIsDroppedAndTheOthersStayJoined) {
    std::vector<std::unique_ptr<Relay>> links;
    ASSERT_NO_FATAL_FAILURE(host_with_links({0x21, 0x22, 0x23}, links));
    Side& host = *sides[0];
    pump();
    ASSERT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22, 0x23}));
    sides[3]->silent = true;
    host.lobby->set_game_session_host(0x10);
    const u32 keepalive = u32(LanLobby::keepalive_interval / 0.1f) + 2;
    const u32 bound = u32(LanLobby::member_silence_timeout / 0.1f);
    for (u32 frames = 0; frames < bound + keepalive; frames += keepalive) {
        u32 heard[2] = {links[0]->to_member[lan_member_list], links[1]->to_member[lan_member_list]};
        pump(keepalive);
        for (u32 i = 0; i < 2; ++i) {
            EXPECT_GT(links[i]->to_member[lan_member_list], heard[i]) << i << " by " << frames;
            EXPECT_EQ(sides[1 + i]->lobby->state(), LanLobby::joined) << i << " by " << frames;
        }
    }
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22}));
    for (u32 i = 1; i <= 2; ++i) {
        EXPECT_EQ(members(*sides[i]), (std::vector<PeerId>{0x10, 0x21, 0x22})) << i;
        EXPECT_EQ(sides[i]->lobby->game_session_host(), 0x10u) << i;
    }
}

// Two members whose lobby datagrams cross a link that loses a quarter of them each way, their game
// traffic untouched, for five minutes, and then all of one's for a minute: a member whose endpoint
// answers is never dropped, nor gives its host up. Killed, a member is still dropped, once its
// lobby and its endpoint have both been silent for the bound.
TEST_F(LanLobbyTest, NobodyAliveIsDroppedOverALossyLobbyLink) {
    std::vector<std::unique_ptr<Relay>> links;
    ASSERT_NO_FATAL_FAILURE(host_with_links({0x21, 0x22}, links));
    Side& host = *sides[0];
    host.lobby->set_game_session_host(0x10);
    pump();
    const std::vector<PeerId> all{0x10, 0x21, 0x22};
    ASSERT_EQ(members(host), all);
    std::mt19937 random(7);
    u32 lost = 0;
    auto quarter = [&random, &lost](const u8*, int) {
        bool lose = random() % 4 == 0;
        lost += lose;
        return lose;
    };
    for (auto& link : links)
        link->lose_to_member = link->lose_to_host = quarter;
    for (u32 second = 0; second < 300; ++second) {
        pump(10);
        ASSERT_EQ(members(host), all) << "after " << second << " s";
        for (u32 i = 1; i <= 2; ++i) {
            ASSERT_EQ(sides[i]->lobby->state(), LanLobby::joined) << i << " after " << second;
            ASSERT_EQ(members(*sides[i]), all) << i << " after " << second;
        }
    }
    EXPECT_GT(lost, 20u);
    // With its lobby cut off for a minute, a member whose game answers stays.
    links[0]->lose_to_member = links[0]->lose_to_host = [](const u8*, int) { return true; };
    pump(600);
    EXPECT_EQ(members(host), all);
    EXPECT_EQ(sides[1]->lobby->state(), LanLobby::joined);
    links[0]->lose_to_member = links[0]->lose_to_host = quarter;

    sides[2]->silent = true;
    const u32 bound = u32(LanLobby::member_silence_timeout / 0.1f);
    pump(bound - 20);
    EXPECT_EQ(members(host), all);
    pump(40);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    pump(30);
    EXPECT_EQ(members(*sides[1]), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(sides[1]->lobby->state(), LanLobby::joined);
}

// A member the host removes is told so until it is gone, so that a lost notice does not leave its
// lobby going on as joined: one kicked whose first notice is lost, and one whose process stood
// still past the silence bound (the host dropped it) and reads what came meanwhile when it wakes.
TEST_F(LanLobbyTest, AMemberTheHostRemovedIsToldSo) {
    joined_through_relay();
    pump();
    Side& frozen = add(0x22);
    frozen.lobby->join(0, {loopback, sides[0]->lobby->port()});
    pump();
    Side &host = *sides[0], &kicked = *sides[1];
    ASSERT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22}));
    u32 notices = 0;
    relay->lose_to_member = [&notices](const u8* bytes, int) {
        return bytes[0] == lan_removed && ++notices == 1;
    };
    host.lobby->kick(0x21);
    pump(5);
    EXPECT_EQ(notices, 1u);
    EXPECT_EQ(kicked.lobby->state(), LanLobby::joined);
    pump(10);
    EXPECT_EQ(notices, 2u);
    EXPECT_EQ(kicked.lobby->state(), LanLobby::failed);

    frozen.silent = true;
    pump(u32(LanLobby::member_silence_timeout / 0.1f) + 20);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10}));
    frozen.silent = false;
    pump(2);
    EXPECT_EQ(frozen.lobby->state(), LanLobby::failed);
}

// A member that leaves the lobby but plays on (the game session keeps both endpoints answering)
// is gone from its host's list within the silence bound however its leave is lost, and the member
// still in stays: the leave goes again from the lobby's address until the host confirms it. A list
// from anyone else that does not name the leaver brings no answer.
TEST_F(LanLobbyTest, AMemberThatLeavesAndPlaysOnIsNoLongerListed) {
    std::mt19937 random(11);
    u32 frame = 0, lost = 0;
    using Lose = std::function<bool(const u8*, int)>;
    auto first = [&lost](u8 type) {
        return [&lost, type](const u8* bytes, int) { return bytes[0] == type && ++lost == 1; };
    };
    Lose quarter = [&random](const u8*, int) { return random() % 4 == 0; };
    const f32 grace = LanLobbyLeaves::leave_grace;
    // The leaver's socket is given back once the host's confirmation comes, at the latest when
    // the grace has passed.
    const struct {
        const char* what;
        Lose to_host, to_member;
        f32 released_by;
    } rows[] = {
        {"its leave", first(lan_leaving), nullptr, 1.5f},
        {"every leave for ten seconds",
         [&frame](const u8* bytes, int) { return bytes[0] == lan_leaving && frame < 100; }, nullptr,
         11.0f},
        {"its confirmation", nullptr, first(lan_removed), 1.5f},
        {"every confirmation", nullptr,
         [](const u8* bytes, int) { return bytes[0] == lan_removed; }, grace + 0.2f},
        {"a quarter of everything", quarter, quarter, grace + 0.2f},
    };
    const std::vector<PeerId> staying{0x10, 0x22};
    const u32 bound = u32(LanLobby::member_silence_timeout / 0.1f);
    Socket stranger;
    stranger.open(Socket::datagram);
    stranger.set_blocking(false);
    ASSERT_TRUE(stranger.bind({0, 0}));
    std::vector<std::unique_ptr<Relay>> links;
    for (const auto& row : rows) {
        relays.clear();
        links.clear();
        sides.clear();
        frame = lost = 0;
        ASSERT_NO_FATAL_FAILURE(host_with_links({0x21, 0x22}, links));
        Side& host = *sides[0];
        pump();
        ASSERT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21, 0x22})) << row.what;
        host.playing = {0x21, 0x22};
        Side &leaver = *sides[1], &stays = *sides[2];
        leaver.playing = stays.playing = {0x10};
        for (auto& link : links) {
            link->lose_to_host = row.to_host;
            link->lose_to_member = row.to_member;
        }
        SocketAddress left{loopback, leaver.lobby->port()};
        leaver.lobby.reset();
        // A stranger's list that does not name the leaver brings nothing.
        u8 list[27] = {lan_member_list, 0, 1};
        write_u64_be(list + 3, 0x99);
        stranger.send_to(list, sizeof list, left);
        for (; frame < bound; ++frame) {
            pump(1);
            if (frame + 1 == u32(row.released_by / 0.1f)) {
                EXPECT_EQ(leaver.transport.lobby_leaves().size(), 0u) << row.what;
            }
            ASSERT_EQ(stays.lobby->state(), LanLobby::joined) << row.what << " at " << frame;
            std::vector<PeerId> listed = members(host);
            ASSERT_NE(std::find(listed.begin(), listed.end(), PeerId(0x22)), listed.end())
                << row.what << " at " << frame;
        }
        EXPECT_EQ(members(host), staying) << row.what;
        EXPECT_EQ(members(stays), staying) << row.what;
        // Out of the lobby, the leaver still plays with its host both ways.
        EXPECT_TRUE(host.transport.has_peer(0x21)) << row.what;
        EXPECT_FALSE(host.connection.is_broken(0x21)) << row.what;
        EXPECT_FALSE(leaver.connection.is_broken(0x10)) << row.what;
        u8 buffer[1200];
        SocketAddress from;
        EXPECT_LT(stranger.receive_from(buffer, sizeof buffer, from), 0) << row.what;
    }
}

// The host holds a joiner as a member before the joiner hears it is in, so that one that leaves at
// once is seen to come and go, the first time and again after a kick.
TEST_F(LanLobbyTest, AJoinerThatLeavesAtOnceIsSeenByTheHost) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    SocketAddress address{loopback, host.lobby->port()};
    auto held = [&host] {
        for (u32 i = 0; i < host.lobby->num_members(); ++i) {
            if (host.lobby->member(i).peer == 0x21)
                return true;
        }
        return false;
    };
    for (const char* round : {"first", "after a kick"}) {
        Side& joiner = add(0x21);
        joiner.lobby->join(0, address);
        bool seen = false;
        for (u32 frame = 0; frame < 50 && joiner.lobby->state() != LanLobby::joined; ++frame) {
            pump(1);
            seen = seen || held();
        }
        ASSERT_EQ(joiner.lobby->state(), LanLobby::joined) << round;
        EXPECT_TRUE(seen) << round;
        joiner.lobby.reset();
        pump(2);
        EXPECT_FALSE(held()) << round;
        // Back, and kicked.
        Side& again = add(0x21);
        again.lobby->join(0, address);
        pump();
        ASSERT_TRUE(held()) << round;
        host.lobby->kick(0x21);
        pump();
        EXPECT_EQ(again.lobby->state(), LanLobby::failed) << round;
        again.silent = true;
        joiner.silent = true;
    }
}

// A hundred listeners, each on a socket of its own, ask and acknowledge every list as a joiner
// does, but their transports never answer the handshake: they hold the handshake places in turns,
// each a second, and a joiner whose transport answers, having had no place yet, gets the next one
// and is in within a few seconds while they go on. A new id from its lobby address then changes
// nothing.
TEST_F(LanLobbyTest, AJoinerGetsInThroughListenersThatNeverShakeHands) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    SocketAddress address{loopback, host.lobby->port()};
    std::vector<std::unique_ptr<JoinListener>> listeners;
    for (u32 i = 0; i < 100; ++i) {
        listeners.push_back(std::make_unique<JoinListener>());
        ASSERT_TRUE(listeners.back()->bound);
        listeners.back()->ids = {0x1000 + i};
    }
    u32 frame = 0;
    auto listen = [&] {
        for (auto& listener : listeners) {
            if (frame % 10 == 0)
                listener->ask(address);
        }
        ++frame;
        pump(1);
        for (auto& listener : listeners)
            listener->answer(address);
    };
    for (u32 i = 0; i < 100; ++i)
        listen();
    relay = std::make_unique<Relay>(address);
    ASSERT_TRUE(relay->bound);
    relays.push_back(relay.get());
    Side& real = add(0x21);
    real.lobby->join(0, relay->address());
    // A place held a second without an answer goes to it.
    u32 waited = 0;
    for (; waited < 25 && real.lobby->state() != LanLobby::joined; ++waited)
        listen();
    EXPECT_EQ(real.lobby->state(), LanLobby::joined);
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(members(real), (std::vector<PeerId>{0x10, 0x21}));

    u32 lists = relay->to_member[lan_member_list];
    u8 join[11] = {lan_join_request};
    write_u64_be(join + 1, 0x77);
    relay->socket.send_to(join, sizeof join, address);
    for (u32 i = 0; i < 30; ++i)
        listen();
    EXPECT_EQ(members(host), (std::vector<PeerId>{0x10, 0x21}));
    EXPECT_EQ(relay->to_member[lan_member_list], lists);
    EXPECT_EQ(real.lobby->state(), LanLobby::joined);
}

// Lobby sockets share a port only where a fixed lobby port is shared on purpose: one the system
// picked, a host's or a joiner's, carries neither reuse option, so that no other program's socket
// can bind it with either.
TEST_F(LanLobbyTest, APortTheSystemPicksIsSharedWithNobody) {
    Side& host = add(0x10);
    host.lobby->create(0, 4);
    Side& joiner = add(0x21);
    joiner.lobby->join(0, {loopback, host.lobby->port()});
    u32 fixed;
    {
        Socket probe;
        probe.open(Socket::datagram);
        ASSERT_TRUE(probe.bind({loopback, 0}));
        fixed = probe.local_address().port;
    }
    Side& shared = add(0x30);
    shared.lobby->create(fixed, 4);
    ASSERT_EQ(shared.lobby->state(), LanLobby::joined);
    struct Options {
        const char* what;
        bool address, port;
    };
    const Options rows[] = {
        {"SO_REUSEADDR", true, false}, {"SO_REUSEPORT", false, true}, {"both", true, true}};
    auto binds = [](const Options& options, u32 port) {
        int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        if (options.address)
            setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (options.port)
            setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(loopback);
        local.sin_port = htons(u16(port));
        bool bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        ::close(socket);
        return bound;
    };
    for (const Options& options : rows) {
        EXPECT_FALSE(binds(options, host.lobby->port())) << options.what;
        EXPECT_FALSE(binds(options, joiner.lobby->port())) << options.what;
    }
    EXPECT_TRUE(binds(rows[2], fixed));
}

// Nobody answers: the request goes out once a second, and the join fails after its timeout.
TEST_F(LanLobbyTest, AnUnansweredJoinFailsAfterItsTimeout) {
    Socket silent;
    silent.open(Socket::datagram);
    silent.set_blocking(false);
    ASSERT_TRUE(silent.bind({0, 0}));
    Side& side = add(0x21);
    side.lobby->join(0, {loopback, silent.local_address().port});
    auto requests = [&silent] {
        u32 count = 0;
        u8 buffer[1200];
        SocketAddress from;
        while (silent.receive_from(buffer, sizeof buffer, from) > 0)
            count += buffer[0] == lan_join_request;
        return count;
    };
    u32 frames = u32(LanLobby::join_timeout / 0.1f);
    pump(frames - 5);
    EXPECT_EQ(side.lobby->state(), LanLobby::joining);
    pump(10);
    EXPECT_EQ(side.lobby->state(), LanLobby::failed);
    EXPECT_EQ(requests(), u32(LanLobby::join_timeout / LanLobby::join_resend_interval));
}

// A query names its sender by its address alone, which anyone can forge: one query brings one
// answer and the data once, however long nothing acknowledges it.
TEST_F(LanLobbyTest, AQueryIsAnsweredOnce) {
    Side& host = add(0x10);
    host.lobby->create(0, 4);
    host.lobby->set_data("map", std::string(1500, 'm').c_str());
    Socket browser;
    browser.open(Socket::datagram);
    browser.set_blocking(false);
    ASSERT_TRUE(browser.bind({0, 0}));
    std::map<u8, u32> received;
    auto drain = [&] {
        u8 buffer[1200];
        SocketAddress from;
        while (browser.receive_from(buffer, sizeof buffer, from) > 0)
            ++received[buffer[0]];
    };
    for (u32 round = 1; round <= 2; ++round) {
        u8 query = lan_lobby_query;
        browser.send_to(&query, 1, {loopback, host.lobby->port()});
        pump(60);
        drain();
        EXPECT_EQ(received[lan_lobby_answer], round);
        EXPECT_EQ(received[lan_lobby_data_chunk], 2 * round);
    }
}

// A removed member's transport address outlives its record for a grace, so that the game's notice
// still reaches it; a member whose host goes quiet leaves well before a connection times out.
TEST_F(LanLobbyTest, RemovedMembersAreReachableForAWhileAndSilentHostsAreLeft) {
    Side& host = add(0x10);
    host.lobby->create(0, 8);
    Side& member = add(0x21);
    member.lobby->join(0, {loopback, host.lobby->port()});
    pump();
    ASSERT_EQ(member.lobby->state(), LanLobby::joined);
    // Quiet lobbies: the host still speaks, and nobody times out.
    pump(u32(LanLobby::host_silence_timeout / 0.1f) + 20);
    EXPECT_EQ(member.lobby->state(), LanLobby::joined);

    host.lobby->kick(0x21);
    PeerIdSet in_use(default_allocator());
    host.lobby->add_peers_in_use(in_use);
    EXPECT_NE(in_use.find(0x21), hash_no_entry);
    EXPECT_TRUE(host.transport.has_peer(0x21));
    pump(u32(LanLobby::departure_grace / 0.1f) + 2);
    EXPECT_FALSE(host.transport.has_peer(0x21));

    Side& other = add(0x22);
    other.lobby->join(0, {loopback, host.lobby->port()});
    pump();
    ASSERT_EQ(other.lobby->state(), LanLobby::joined);
    host.silent = true;
    pump(u32(LanLobby::host_silence_timeout / 0.1f) / 2);
    EXPECT_EQ(other.lobby->state(), LanLobby::joined);
    pump(u32(LanLobby::host_silence_timeout / 0.1f) / 2 + 10);
    EXPECT_EQ(other.lobby->state(), LanLobby::failed);
}

} // namespace
} // namespace korvalin::test
