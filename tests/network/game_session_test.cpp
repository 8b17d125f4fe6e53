#include "foundation/time_ordered_buffer.h"
#include "network/lan/lan_lobby.h"
#include "network/lan/lan_transport.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/loopback_address.h"
#include "tests/network/session_peer_ids.h"
#include "tests/support/log_capture.h"

#include <algorithm>

namespace korvalin::test {
namespace {

std::vector<std::pair<PeerId, u32>> roster(SessionPeerUnderTest& peer) {
    std::vector<std::pair<PeerId, u32>> out;
    for (const SessionPeer& member : peer->members())
        out.push_back({member.id, member.slot});
    return out;
}

std::vector<u8> ring(const Queue<u8>& slots) {
    std::vector<u8> out;
    for (u32 i = 0; i < slots.size(); ++i)
        out.push_back(slots[i]);
    return out;
}

TEST(GameSession, SessionIdsAreNeverZero) {
    // Seed 4069 makes the generator's first draw 0 in its low 16 bits: the next one is taken.
    SessionRig rig(session_config_text, {A});
    rig[0]->set_session_id_seed(4069);
    ASSERT_TRUE(rig[0]->make_game_session_host());
    EXPECT_EQ(rig[0]->session_id(), 62303u);
    EXPECT_EQ(rig[0]->game_session_host(), A);
    EXPECT_TRUE(rig[0]->in_session());
    EXPECT_EQ(rig[0]->own_slot(), 0u);
}

TEST(GameSession, AdmittedMembersAgreeOnTheList) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    std::vector<std::pair<PeerId, u32>> expected = {{A, 0}, {B, 1}, {C, 2}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(roster(rig[i]), expected);
        EXPECT_EQ(rig[i]->game_session_host(), A);
        EXPECT_EQ(rig[i]->session_id(), rig[0]->session_id());
        EXPECT_TRUE(rig[i]->in_session());
        EXPECT_EQ(rig[i]->own_slot(), i);
        EXPECT_TRUE(rig[i]->verify());
    }
    // Admitting self or a member again changes nothing.
    rig[0]->add_peer(A);
    rig[0]->add_peer(B);
    EXPECT_EQ(roster(rig[0]), expected);
    EXPECT_FALSE(rig[0]->host_error());
}

TEST(GameSession, RemovedPeerIsToldAndTheOthersGetTheListWithoutIt) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    // C reports B to the host, and B reports C: both reports name B.
    rig[0].deliver(C, broken_connection(B));
    rig[0].deliver(B, broken_connection(C));
    ASSERT_EQ(rig[0]->broken_report_count(), 2u);

    rig[1].events.clear();
    rig[0]->remove_peer(B, rig[0].events_receiver);
    rig.settle();
    EXPECT_EQ(rig[0]->broken_report_count(), 0u);
    EXPECT_EQ(rig[0].member_ids(), (std::vector<PeerId>{A, C}));
    EXPECT_EQ(rig[2].member_ids(), (std::vector<PeerId>{A, C}));
    // B learnt it was removed: its session ended.
    EXPECT_FALSE(rig[1]->active());
    EXPECT_FALSE(rig[1]->in_session());
    ASSERT_FALSE(rig[1].events.empty());
    EXPECT_EQ(rig[1].events[0], (Event{0, game_session_disconnect, A}));
    // B's slot went back to the end of the ring.
    EXPECT_EQ(ring(rig[0]->free_peer_slots()).back(), 1);
    EXPECT_TRUE(rig[0]->verify());

    // Removing a non-member or self does nothing; a member that is not the host neither removes
    // nor admits.
    rig[0]->remove_peer(D, rig[0].events_receiver);
    rig[0]->remove_peer(A, rig[0].events_receiver);
    EXPECT_EQ(rig[0].member_ids(), (std::vector<PeerId>{A, C}));
    rig[2]->remove_peer(A, rig[2].events_receiver);
    rig[2]->add_peer(D);
    EXPECT_EQ(rig[2].member_ids(), (std::vector<PeerId>{A, C}));
    EXPECT_TRUE(rig[2]->verify());
}

TEST(GameSession, MigrationLeavesExactlyTheUnusedSlotsInTheirOldOrder) {
    SessionRig rig(session_config_text, {A, B, C, D});
    rig.form_session();
    rig[1]->migrate_game_session_host();
    EXPECT_EQ(rig[1]->game_session_host(), B);
    EXPECT_EQ(rig[1].member_ids()[0], B);
    // B never used its ring: 0..15 without the slots of A, B, C and D.
    std::vector<u8> free;
    for (u8 slot = 4; slot < 16; ++slot)
        free.push_back(slot);
    EXPECT_EQ(ring(rig[1]->free_peer_slots()), free);
    rig.settle();
    // The old host refuses a list (it would be a fault while it hosts); the others follow B.
    EXPECT_TRUE(rig[0].broken(B));
    for (u32 i : {2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig[i]->game_session_host(), B);
        EXPECT_EQ(rig[i].member_ids()[0], B);
    }
    // The new host removes C; C's slot goes to the end; the next admission takes the ring's front.
    rig[1]->remove_peer(C, rig[1].events_receiver);
    rig[1]->add_peer(0xE);
    EXPECT_EQ(rig[1]->members().back().slot, 4u);
    EXPECT_EQ(ring(rig[1]->free_peer_slots()).back(), 2);
    EXPECT_TRUE(rig[1]->verify());
}

TEST(GameSession, ForcedMigrationTakesANewId) {
    constexpr PeerId B2 = 0xB2;
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    rig[1]->force_migrate_game_session_host(B2);
    EXPECT_EQ(rig[1]->own_peer_id(), B2);
    EXPECT_EQ(rig[1]->game_session_host(), B2);
    EXPECT_EQ(rig[1].member_ids(), (std::vector<PeerId>{B2, A, C}));
    EXPECT_TRUE(rig[1]->in_session());
    rig.settle();
    // C took the list from B, a member; B itself is now B2.
    EXPECT_EQ(rig[2]->game_session_host(), B2);
    EXPECT_EQ(rig[2].member_ids(), (std::vector<PeerId>{B2, A, C}));
    EXPECT_TRUE(rig[2]->verify());
}

TEST(GameSession, APeerInNoSessionCannotTakeOverAsHost) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session(2);
    // C never read a list: it has no session to host, under its id or a new one.
    LogCapture log;
    EXPECT_FALSE(rig[2]->migrate_game_session_host());
    EXPECT_FALSE(rig[2]->force_migrate_game_session_host(0xC2));
    EXPECT_TRUE(log.contains("network: migrate_game_session_host: c is in no session"));
    EXPECT_EQ(rig[2]->game_session_host(), 0u);
    EXPECT_EQ(rig[2]->own_peer_id(), C);
    // It joins when admitted, as a peer that never asked.
    rig[0]->add_peer(C);
    rig.settle();
    EXPECT_FALSE(rig[2].broken(A));
    EXPECT_TRUE(rig[2]->in_session());
    EXPECT_EQ(rig[2].member_ids(), (std::vector<PeerId>{A, B, C}));
}

TEST(GameSession, DisconnectRaisesTheEventAtEveryLaterStep) {
    SessionRig rig(session_config_text, {A, B});
    rig.form_session();
    rig[1]->disconnect_from_host();
    rig[1].events.clear();
    rig.step();
    rig.step();
    rig.step();
    std::vector<Event> expected = {{0, game_session_disconnect, A},
                                   {0, game_session_disconnect, 0},
                                   {0, game_session_disconnect, 0}};
    EXPECT_EQ(rig[1].events, expected);
    EXPECT_FALSE(rig[1]->active());
}

// A peer's LAN lobby beside its session, asking the session's connection about endpoints; its own
// transport only records where peers live.
struct LobbyBeside {
    explicit LobbyBeside(SessionPeerUnderTest& peer)
        : transport(0, default_allocator()),
          lobby(default_allocator(), peer.connection, transport, peer.id) {}
    LanTransport transport;
    LanLobby lobby;
};

// Three peers in a session and a lobby that names A the session's host. While everyone
// runs, however quiet, nobody is given up. Then A drops everything: within the silence bound both
// members see host_error and A among the broken connections, their sessions go on, and the lobby's
// successor (C, the greatest id) leads it. The script's migration to C keeps the objects moving
// both ways, those made before it and after, and B follows; nobody is taken for a faulty peer.
void lose_the_host_and_take_over(u32 mode) {
    SessionRig rig(std::string(mode ? "session_mode 1\n" : "") +
                       "type count int bits=8 min=0\n"
                       "object crate update_rate=0.1 priority=1\n"
                       "field count count\n",
                   {A, B, C});
    std::vector<std::unique_ptr<LobbyBeside>> lobbies;
    for (u32 i : {a, b, c})
        lobbies.push_back(std::make_unique<LobbyBeside>(rig[i]));
    auto lobby = [&](u32 i) -> LanLobby& { return lobbies[i]->lobby; };
    bool running[3] = {true, true, true};
    // Frames of the running peers in the Network's order: sessions and lobbies, then sends.
    auto run = [&](f32 seconds, f32 dt) {
        for (u32 n = u32(seconds / dt + 0.5f); n > 0; --n) {
            rig.ticks.advance(dt);
            for (u32 i : {a, b, c}) {
                if (running[i]) {
                    rig[i]->update_receive(dt, rig[i].rpc, rig[i].events_receiver);
                    lobby(i).update(dt);
                }
            }
            for (u32 i : {a, b, c}) {
                if (running[i])
                    rig[i]->update_transmit();
            }
        }
    };
    const GameObjectType& crate = (*rig.config).object_types[0];
    auto make_crate = [&](u32 i, i32 count) {
        std::vector<u8> fields(rig.config->default_fields(crate),
                               rig.config->default_fields(crate) + crate.storage_size);
        std::memcpy(fields.data() + crate.field_offset(0), &count, 4);
        return rig[i]->create_game_object(0, fields.data());
    };
    auto count_of = [&](u32 i, u32 id) { return rig[i].first_field(id); };

    lobby(a).create(0, 4);
    for (u32 i : {b, c})
        lobby(i).join(0, {loopback, lobby(a).port()});
    rig[a]->set_session_id_seed(7);
    ASSERT_TRUE(rig[a]->make_game_session_host());
    rig[a]->add_peer(B);
    rig[a]->add_peer(C);
    lobby(a).set_game_session_host(A);
    run(2, 0.1f);
    u32 b_crate = make_crate(b, 6);
    u32 c_old_crate = make_crate(c, 3);
    run(1, 0.1f);
    for (u32 i : {b, c}) {
        ASSERT_EQ(lobby(i).state(), LanLobby::joined) << i;
        ASSERT_EQ(lobby(i).game_session_host(), A) << i;
        ASSERT_EQ(rig[i]->game_session_host(), A) << i;
    }
    ASSERT_EQ(count_of(c, b_crate), 6);
    ASSERT_EQ(count_of(b, c_old_crate), 3);
    rig[b].events.clear();
    rig[c].events.clear();

    run(60, 0.25f);
    for (u32 i : {b, c}) {
        EXPECT_FALSE(rig[i]->host_error()) << i;
        EXPECT_TRUE(rig[i]->in_session()) << i;
        EXPECT_TRUE(rig[i].events.empty()) << i;
        EXPECT_EQ(lobby(i).lobby_host(), A) << i;
    }

    running[a] = false;
    run(session_host_silence_timeout - 2, 0.25f);
    for (u32 i : {b, c}) {
        EXPECT_FALSE(rig[i]->host_error()) << i;
        EXPECT_FALSE(rig[i].broken(A)) << i;
        EXPECT_TRUE(rig[i]->in_session()) << i;
        EXPECT_TRUE(rig[i].events.empty()) << i;
        EXPECT_EQ(lobby(i).lobby_host(), A) << i;
    }
    run(3, 0.25f);
    for (u32 i : {b, c}) {
        EXPECT_TRUE(rig[i]->host_error()) << i;
        PeerId broken = 0;
        EXPECT_EQ(rig[i]->broken_connections(&broken, 1), 1u) << i;
        EXPECT_EQ(broken, A) << i;
        EXPECT_TRUE(rig[i]->in_session()) << i;
        EXPECT_TRUE(rig[i].events.empty()) << i;
        EXPECT_EQ(lobby(i).lobby_host(), C) << i;
        EXPECT_EQ(lobby(i).state(), LanLobby::joined) << i;
    }

    // What a script does on host_error: the lobby's host takes the session over.
    for (u32 i : {b, c}) {
        if (rig[i]->host_error() && lobby(i).lobby_host() == rig[i].id) {
            rig[i]->migrate_game_session_host();
            rig[i]->remove_peer(A, rig[i].events_receiver);
            lobby(i).set_game_session_host(rig[i].id);
        }
    }
    run(1, 0.1f);
    for (u32 i : {b, c}) {
        EXPECT_EQ(rig[i]->game_session_host(), C) << i;
        EXPECT_EQ(rig[i].member_ids(), (std::vector<PeerId>{C, B})) << i;
        EXPECT_FALSE(rig[i]->host_error()) << i;
        EXPECT_EQ(lobby(i).game_session_host(), C) << i;
    }
    i32 twenty = 20, thirty = 30;
    rig[b]->set_game_object_field(b_crate, 0, &twenty);
    rig[c]->set_game_object_field(c_old_crate, 0, &thirty);
    u32 c_crate = make_crate(c, 9);
    run(1, 0.1f);
    EXPECT_EQ(count_of(c, b_crate), 20);
    EXPECT_EQ(count_of(b, c_old_crate), 30);
    EXPECT_EQ(count_of(b, c_crate), 9);
    for (u32 i : {b, c}) {
        EXPECT_FALSE(rig[i].broken(B) || rig[i].broken(C)) << i;
        EXPECT_TRUE(rig[i]->verify()) << i;
    }
}

TEST(GameSession, ALostHostIsReportedAndTheLobbysSuccessorTakesItOver) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        lose_the_host_and_take_over(mode);
    }
}

// Four peers, each with an object; the host A falls silent and C takes over. Every object of the
// members keeps moving to every other member (through C when it relays), new ones reach everyone,
// the lost host's object goes with it, and no member takes another for a faulty peer.
TEST(GameSession, AfterAHostMigrationEveryMembersObjectsReachTheOthers) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        SessionRig rig((mode ? "session_mode 1\n" : "") + std::string(session_config_text),
                       {A, B, C, D});
        rig.form_session();
        auto count_of = [&](u32 i, u32 id) { return rig[i].first_field(id); };
        auto make_crate = [&](u32 i, i32 count) {
            const GameObjectType& crate = rig.config->object_types[crate_type()];
            const u8* defaults = rig.config->default_fields(crate);
            std::vector<u8> fields(defaults, defaults + crate.storage_size);
            u32 id = rig[i]->create_game_object(crate_type(), fields.data());
            rig[i]->set_game_object_field(id, 0, &count);
            return id;
        };
        u32 made[4];
        for (u32 i : {a, b, c, d})
            made[i] = make_crate(i, i32(i + 1));
        rig.settle();
        for (u32 i : {a, b, c, d}) {
            for (u32 j : {a, b, c, d})
                ASSERT_EQ(count_of(i, made[j]), i32(j + 1)) << i << " " << j;
        }

        // A is gone: the others give it up, and C's script takes the session over.
        auto run = [&](u32 frames) {
            for (; frames > 0; --frames) {
                rig.ticks.advance(0.05f);
                for (u32 i : {b, c, d})
                    rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
                for (u32 i : {b, c, d})
                    rig[i]->update_transmit();
            }
        };
        for (u32 i : {b, c, d})
            rig[i].connection.mark_broken(A);
        rig[c]->migrate_game_session_host();
        rig[c]->remove_peer(A, rig[c].events_receiver);
        run(12);
        for (u32 i : {b, c, d}) {
            i32 count = i32(10 * (i + 1));
            rig[i]->set_game_object_field(made[i], 0, &count);
        }
        u32 late = make_crate(d, 7);
        run(12);
        for (u32 i : {b, c, d}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rig[i]->game_session_host(), C);
            EXPECT_EQ(rig[i].member_ids(), (std::vector<PeerId>{C, B, D}));
            EXPECT_FALSE(rig[i]->game_object_exists(made[a]));
            for (u32 j : {b, c, d})
                EXPECT_EQ(count_of(i, made[j]), i32(10 * (j + 1))) << j;
            EXPECT_EQ(count_of(i, late), 7);
            for (u32 j : {b, c, d})
                EXPECT_FALSE(rig[i].broken(rig[j].id)) << j;
            EXPECT_TRUE(rig[i]->verify());
        }
        // The relaying host sends every object on, once each.
        if (mode) {
            EXPECT_EQ(rig[c]->replicated_objects().size(), 4u);
        }
    }
}

// Three peers relaying 2,000 objects, a thousand of B and a thousand of C, whose creations fill far
// more than a reliable queue. The host A is lost and B takes over, as a plain or a forced
// migration, possibly over a link that loses datagrams or with queues nearly full of calls: B and
// C owe each other every creation again, which go as room frees, and each destroys objects whose
// creation it still owes. Nobody's endpoint breaks, C learns who hosts, both hold every object
// left and no other, and the values each sets afterwards reach the other.
struct RelayTakeover {
    const char* name;
    bool forced;
    double loss;
    bool full_queues;
};

void take_over_a_large_relayed_session(const RelayTakeover& takeover) {
    std::string text = "session_mode 1\ntype count int bits=8 min=0\ntype wide int bits=32\n"
                       "message pad count\nobject slab update_rate=0.1 priority=1\n"
                       "field count count\n";
    for (u32 i = 0; i < 16; ++i)
        text += "field w" + std::to_string(i) + " wide\n";
    SessionRig rig(text, {A, B, C});
    rig.form_session();
    const GameObjectType& slab = rig.config->object_types[0];
    std::vector<u8> fields(rig.config->default_fields(slab),
                           rig.config->default_fields(slab) + slab.storage_size);
    auto count_of = [&](u32 i, u32 id) { return rig[i].first_field(id); };
    bool running[3] = {true, true, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames) {
            rig.ticks.advance(0.05f);
            for (u32 i : {a, b, c}) {
                if (running[i])
                    rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
            }
            for (u32 i : {a, b, c}) {
                if (running[i])
                    rig[i]->update_transmit();
            }
        }
    };
    // Made a few at a time, as a game does, so that the host's relaying keeps up.
    std::vector<u32> made[3];
    for (u32 round = 0; round < 40; ++round) {
        for (u32 i : {b, c}) {
            for (u32 k = 0; k < 25; ++k) {
                i32 count = i32(i);
                std::memcpy(fields.data() + slab.field_offset(0), &count, 4);
                made[i].push_back(rig[i]->create_game_object(0, fields.data()));
                ASSERT_NE(made[i].back(), no_game_object);
            }
        }
        run(2);
    }
    run(200);
    for (u32 i : {a, b, c}) {
        for (u32 j : {b, c})
            for (u32 id : made[j])
                ASSERT_EQ(count_of(i, id), i32(j)) << i << " " << id;
    }
    for (u32 i : {a, b, c})
        rig[i].events.clear();

    rig.hub.set_loss(takeover.loss, 5);
    running[a] = false;
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    if (takeover.full_queues) {
        Bytes calls;
        for (u32 i = 0; i < 367; ++i)
            calls = calls + rpc_call(0, i & 0xFF);
        for (u32 i = 0; i < 52; ++i) {
            rig.send_raw(b, c, calls);
            rig.send_raw(c, b, calls);
        }
        ASSERT_GT(rig[b].connection.reliable_buffer_fill(C), 0.85f);
    }
    // Under its own id: the connections know B by that id alone.
    if (takeover.forced)
        rig[b]->force_migrate_game_session_host(B);
    else
        rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    // Each destroys its newest hundred objects while their creations are still owed (they go
    // oldest first): the other holds them from A, and must not keep them.
    for (u32 k = 0; k < 100; ++k) {
        rig[b]->destroy_game_object(made[b].back());
        made[b].pop_back();
    }
    for (u32 frames = 0; rig[c]->game_session_host() != B && frames < 100; ++frames)
        run(1);
    for (u32 k = 0; k < 100; ++k) {
        rig[c]->destroy_game_object(made[c].back());
        made[c].pop_back();
    }
    run(600);
    for (u32 i : {b, c}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(rig[i].broken(i == b ? C : B));
        EXPECT_EQ(rig[i]->game_session_host(), B);
        EXPECT_EQ(rig[i].member_ids(), (std::vector<PeerId>{B, C}));
        EXPECT_TRUE(rig[i]->verify());
    }
    // Each holds what is left of the other's, and the owed creations were taken as held: C heard
    // of B's destructions only.
    for (u32 i : {b, c}) {
        PodArray<u32> held(default_allocator());
        rig[i]->objects_owned_by(i == b ? C : B, held);
        EXPECT_EQ(held.size(), 900u) << i;
    }
    EXPECT_EQ(rig[b]->replicated_objects().size(), 1800u);
    EXPECT_EQ(rig[c].events.size(), 100u);
    for (const Event& event : rig[c].events)
        EXPECT_EQ(event.event, game_object_destroyed);

    for (u32 i : {b, c}) {
        for (u32 id : made[i]) {
            i32 count = i32(10 * i);
            rig[i]->set_game_object_field(id, 0, &count);
        }
    }
    run(400);
    for (u32 i : {b, c}) {
        SCOPED_TRACE(i);
        for (u32 j : {b, c}) {
            u32 wrong = 0;
            for (u32 id : made[j])
                wrong += count_of(i, id) != i32(10 * j);
            EXPECT_EQ(wrong, 0u) << j;
        }
        EXPECT_FALSE(rig[i].broken(i == b ? C : B));
    }
}

TEST(GameSession, ARelayingSessionOfManyObjectsSurvivesItsHostsMigration) {
    for (const RelayTakeover& takeover :
         {RelayTakeover{"migration", false, 0.0, false},
          RelayTakeover{"forced migration", true, 0.0, false},
          RelayTakeover{"migration, 10% lost", false, 0.1, false},
          RelayTakeover{"migration, full queues", false, 0.0, true}}) {
        SCOPED_TRACE(takeover.name);
        take_over_a_large_relayed_session(takeover);
    }
}

// Three peers relaying a few hundred objects; the host A is lost and B takes over with both
// reliable queues nearly full of calls, over a link that loses datagrams. B owes C the creations
// of its objects again and C owes them to B; each destroys them all while they are owed, so that
// the re-announcement ends with only destructions owed, and fires short-lived objects (four every
// third of its frames, each destroyed two of its frames later, one of every fourth volley kept)
// while the other is paused and acknowledges nothing. Then both fire on, C at a third of B's frame
// rate, while calls keep the queues, by turns, above the mark over which owed messages wait (a
// link that loses a fifth carries the session's own messages only: calls that keep a sender's
// queue that full overrun the receiver's store of early packets, which is the connection's).
// Neither endpoint breaks, and both hold the same objects.
struct ShortLivedBursts {
    const char* name;
    double loss;
    f32 mark; // the queues' fill the calls keep, every other 24 frames
};

void fire_short_lived_bursts_after_a_takeover(const ShortLivedBursts& bursts) {
    SessionRig rig("session_mode 1\ntype count int bits=8 min=0\ntype wide int bits=32\n"
                   "message pad count\nobject slab update_rate=0.1 priority=1\n"
                   "field count count\nfield w0 wide\nfield w1 wide\nfield w2 wide\n",
                   {A, B, C});
    rig.form_session();
    const GameObjectType& slab = rig.config->object_types[0];
    std::vector<u8> fields(rig.config->default_fields(slab),
                           rig.config->default_fields(slab) + slab.storage_size);
    auto make = [&](u32 i) {
        u32 id = rig[i]->create_game_object(0, fields.data());
        EXPECT_NE(id, no_game_object);
        return id;
    };
    bool running[3] = {true, true, true};
    // One tick: the frames of the peers that run.
    auto tick = [&](bool b_runs, bool c_runs) {
        rig.ticks.advance(0.05f);
        bool runs[3] = {running[a], b_runs, c_runs};
        for (u32 i : {a, b, c}) {
            if (runs[i])
                rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
        }
        for (u32 i : {a, b, c}) {
            if (runs[i])
                rig[i]->update_transmit();
        }
    };
    std::vector<u32> old[3];
    for (u32 round = 0; round < 12; ++round) {
        for (u32 i : {b, c}) {
            for (u32 k = 0; k < 25; ++k)
                old[i].push_back(make(i));
        }
        tick(true, true);
        tick(true, true);
    }
    for (u32 k = 0; k < 200; ++k)
        tick(true, true);
    ASSERT_EQ(rig[c]->replicated_objects().size(), 300u);

    // Calls from one to the other, which the receiver reads.
    Bytes few;
    for (u32 i = 0; i < 16; ++i)
        few = few + rpc_call(0, i);
    auto top_up = [&](u32 from, f32 mark) {
        PeerId to = from == b ? C : B;
        while (!rig[from].broken(to) && rig[from].connection.reliable_buffer_fill(to) < mark)
            rig.send_raw(from, from == b ? c : b, few);
    };
    std::vector<u32> kept[3];
    std::vector<std::vector<u32>> volleys[3];
    u32 frame[3] = {};
    auto fire = [&](u32 i) {
        if (frame[i] % 3 == 2) {
            for (u32 id : volleys[i].front())
                rig[i]->destroy_game_object(id);
            volleys[i].erase(volleys[i].begin());
        }
        if (frame[i] % 3 == 0) {
            volleys[i].emplace_back();
            for (u32 k = 0; k < 4; ++k)
                volleys[i].back().push_back(make(i));
            if (frame[i] % 12 == 9) {
                kept[i].push_back(volleys[i].back().back());
                volleys[i].back().pop_back();
            }
        }
        ++frame[i];
    };

    rig.hub.set_loss(bursts.loss, 11);
    running[a] = false;
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    top_up(b, 0.9f);
    top_up(c, 0.9f);
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    for (u32 id : old[b])
        rig[b]->destroy_game_object(id);
    tick(true, false);
    for (u32 k = 0; k < 9; ++k) {
        fire(b);
        tick(true, false);
    }
    for (u32 k = 0; k < 100 && rig[c]->game_session_host() != B; ++k)
        tick(true, true);
    ASSERT_EQ(rig[c]->game_session_host(), B);
    top_up(c, 0.9f);
    for (u32 id : old[c])
        rig[c]->destroy_game_object(id);
    tick(false, true);
    for (u32 k = 0; k < 9; ++k) {
        fire(c);
        tick(false, true);
    }

    for (u32 t = 0; t < 600; ++t) {
        bool c_runs = t % 3 == 0;
        f32 mark = t / 24 % 2 ? 0.0f : bursts.mark;
        top_up(b, mark);
        fire(b);
        if (c_runs) {
            top_up(c, mark);
            fire(c);
        }
        tick(true, c_runs);
    }
    for (u32 i : {b, c}) {
        for (const std::vector<u32>& volley : volleys[i]) {
            for (u32 id : volley)
                rig[i]->destroy_game_object(id);
        }
    }
    for (u32 k = 0; k < 600; ++k)
        tick(true, true);

    auto held = [&](u32 i) {
        std::vector<u32> out;
        for (PeerId owner : {B, C}) {
            PodArray<u32> ids(default_allocator());
            rig[i]->objects_owned_by(owner, ids);
            out.insert(out.end(), ids.begin(), ids.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<u32> expected;
    for (u32 i : {b, c})
        expected.insert(expected.end(), kept[i].begin(), kept[i].end());
    std::sort(expected.begin(), expected.end());
    for (u32 i : {b, c}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(rig[i].broken(i == b ? C : B));
        EXPECT_EQ(held(i), expected);
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(GameSession, ARelayingTakeoverKeepsEachObjectsMessagesInOrderUnderShortLivedBursts) {
    for (const ShortLivedBursts& bursts : {ShortLivedBursts{"5% lost, full queues", 0.05, 0.95f},
                                           ShortLivedBursts{"20% lost", 0.2, 0.0f}}) {
        SCOPED_TRACE(bursts.name);
        fire_short_lived_bursts_after_a_takeover(bursts);
    }
}

// A member that never acknowledges (it joined while its queue was nearly full, then stopped)
// while the host goes on migrating an object between itself and B: what C is owed grows to the
// cap and C is given up; B plays on.
TEST(GameSession, AMemberOwedMoreThanASessionCanHoldIsGivenUp) {
    SessionRig rig("session_mode 1\n" + std::string(session_config_text), {A, B, C});
    rig.form_session(2);
    Bytes filler;
    for (u32 i = 0; i < 367; ++i)
        filler = filler + rpc_call(0, i & 0xFF);
    for (u32 i = 0; i < 48; ++i)
        rig.send_raw(a, c, filler);
    rig[a]->add_peer(C);
    const GameObjectType& crate = rig.config->object_types[crate_type()];
    u32 id = rig[a]->create_game_object(crate_type(), rig.config->default_fields(crate));
    ASSERT_TRUE(rig[a]->members()[2].outbox->owes());
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames) {
            rig.ticks.advance(0.05f);
            for (u32 i : {a, b})
                rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
            for (u32 i : {a, b})
                rig[i]->update_transmit();
        }
    };
    u32 n = 0;
    for (; n < max_owed_messages + 8 && !rig[a].broken(C); ++n) {
        rig[a]->migrate_game_object(id, n % 2 ? A : B, rig[a].events_receiver);
        if (n % 256 == 255)
            run(1);
    }
    EXPECT_TRUE(rig[a].broken(C));
    EXPECT_FALSE(rig[a]->members()[2].outbox->owes());
    run(20);
    EXPECT_FALSE(rig[a].broken(B));
    EXPECT_FALSE(rig[b].broken(A));
    EXPECT_EQ(rig[b]->game_object_owner(id), rig[a]->game_object_owner(id));
    rig[a]->remove_peer(C, rig[a].events_receiver);
    run(4);
    EXPECT_EQ(rig[b].member_ids(), (std::vector<PeerId>{A, B}));
    EXPECT_TRUE(rig[a]->verify());
    EXPECT_TRUE(rig[b]->verify());
}

// Five peers relaying, each with objects; the host A is lost and B takes over with every queue to
// and from it nearly full, so that it owes the others re-announcements and they owe it theirs. D
// leaves (its request honoured, or it is removed unasked over a lossy link) while lists and the
// objects of departed members are owed; then B is lost too and C takes over. Every member makes
// objects throughout, and destroys some once it knows who hosts (a destruction sent to a host that
// is lost before relaying it is gone with it). Neither C nor E breaks the other, and both hold
// the same objects: their own.
struct SecondTakeover {
    const char* name;
    bool asked; // D's leave request is what B removes it on
    double loss;
};

void take_over_twice_while_owed(const SecondTakeover& takeover) {
    SessionRig rig("session_mode 1\ntype count int bits=8 min=0\ntype wide int bits=32\n"
                   "message pad count\nobject slab update_rate=0.1 priority=1\n"
                   "field count count\nfield w0 wide\nfield w1 wide\nfield w2 wide\n",
                   {A, B, C, D, E});
    rig.form_session();
    const GameObjectType& slab = rig.config->object_types[0];
    std::vector<u8> fields(rig.config->default_fields(slab),
                           rig.config->default_fields(slab) + slab.storage_size);
    bool running[5] = {true, true, true, true, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames) {
            rig.ticks.advance(0.05f);
            for (u32 i = 0; i < 5; ++i) {
                if (running[i])
                    rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
            }
            for (u32 i = 0; i < 5; ++i) {
                if (running[i])
                    rig[i]->update_transmit();
            }
        }
    };
    std::vector<u32> made[5];
    for (u32 round = 0; round < 8; ++round) {
        for (u32 i = 0; i < 5; ++i) {
            for (u32 k = 0; k < 25; ++k)
                made[i].push_back(rig[i]->create_game_object(0, fields.data()));
        }
        run(2);
    }
    run(100);
    Bytes few;
    for (u32 i = 0; i < 16; ++i)
        few = few + rpc_call(0, i);
    auto top_up = [&](u32 from, u32 to) {
        while (!rig[from].broken(rig[to].id) &&
               rig[from].connection.reliable_buffer_fill(rig[to].id) < 0.9f)
            rig.send_raw(from, to, few);
    };
    bool destroying = false;
    auto churn = [&](std::initializer_list<u32> peers) {
        for (u32 i : peers) {
            for (u32 k = 0; k < 3 && destroying && !made[i].empty(); ++k) {
                rig[i]->destroy_game_object(made[i].back());
                made[i].pop_back();
            }
            made[i].push_back(rig[i]->create_game_object(0, fields.data()));
        }
        run(1);
    };

    rig.hub.set_loss(takeover.loss, 3);
    running[a] = false;
    for (u32 i : {b, c, d, e})
        rig[i].connection.mark_broken(A);
    for (u32 other : {c, d, e}) {
        top_up(b, other);
        top_up(other, b);
    }
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    for (u32 k = 0; k < 6; ++k)
        churn({b, c, d, e});
    rig[d]->leave();
    for (u32 k = 0; k < 6; ++k)
        churn({b, c, d, e});
    PeerId leaving = 0;
    if (!takeover.asked || rig[b]->peers_wanting_to_leave(&leaving, 1) == 1)
        rig[b]->remove_peer(D, rig[b].events_receiver);
    EXPECT_FALSE(rig[b]->in_session(D));
    for (u32 k = 0; k < 3; ++k)
        churn({b, c, e});

    running[b] = running[d] = false;
    for (u32 i : {c, e})
        rig[i].connection.mark_broken(B);
    top_up(c, e);
    top_up(e, c);
    rig[c]->migrate_game_session_host();
    rig[c]->remove_peer(B, rig[c].events_receiver);
    // B's list without D may have gone with B: C's script removes the silent D too.
    if (rig[c]->in_session(D))
        rig[c]->remove_peer(D, rig[c].events_receiver);
    for (u32 k = 0; k < 200 && rig[e]->game_session_host() != C; ++k)
        run(1);
    destroying = true;
    for (u32 k = 0; k < 30; ++k)
        churn({c, e});
    run(600);

    auto held = [&](u32 i) {
        std::vector<u32> out;
        for (PeerId owner : {A, B, C, D, E}) {
            PodArray<u32> ids(default_allocator());
            rig[i]->objects_owned_by(owner, ids);
            out.insert(out.end(), ids.begin(), ids.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<u32> expected(made[c].begin(), made[c].end());
    expected.insert(expected.end(), made[e].begin(), made[e].end());
    std::sort(expected.begin(), expected.end());
    for (u32 i : {c, e}) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(rig[i].broken(i == c ? E : C));
        EXPECT_EQ(rig[i].member_ids(), (std::vector<PeerId>{C, E}));
        EXPECT_EQ(held(i), expected);
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(GameSession, ASecondTakeoverWhileListsAndReannouncementsAreOwedConverges) {
    for (const SecondTakeover& takeover :
         {SecondTakeover{"leave asked", true, 0.0},
          SecondTakeover{"removed unasked, 10% lost", false, 0.1}}) {
        SCOPED_TRACE(takeover.name);
        take_over_twice_while_owed(takeover);
    }
}

TEST(GameSession, AtMostFifteenMembers) {
    LogCapture log;
    SessionRig rig(session_config_text, {A});
    ASSERT_TRUE(rig[0]->make_game_session_host());
    EXPECT_FALSE(rig[0]->make_game_session_host()); // a member already
    for (PeerId p = 1; p <= 14; ++p)
        rig[0]->add_peer(0x100 + p);
    EXPECT_EQ(rig[0]->num_peers(), 15u);
    rig[0]->add_peer(0x200);
    EXPECT_EQ(rig[0]->num_peers(), 15u);
    EXPECT_FALSE(rig[0]->in_session(0x200));
    EXPECT_TRUE(log.contains("is not admitted"));
    EXPECT_TRUE(rig[0]->verify());
}

TEST(GameSession, HostingAgainAfterAnEndRegistersThePacketWriter) {
    SessionRig rig(session_config_text, {A, B});
    rig.form_session();
    rig[0]->shutdown_game_session_host();
    rig.settle();
    EXPECT_FALSE(rig[1]->active());
    PacketWriter* writer = rig[0].session;
    EXPECT_EQ(rig[0].connection.find(B)->packet_writer, nullptr);
    ASSERT_TRUE(rig[0]->make_game_session_host());
    EXPECT_EQ(rig[0].connection.find(B)->packet_writer, writer);
    // Its queued unreliable calls go out again.
    rig[0]->add_peer(B);
    Bytes call = {0, 3};
    EXPECT_EQ(rig[0]->send_rpc_payload(B, call.data(), u32(call.size()), false, 1.0f), 1u);
    rig.step();
    EXPECT_EQ(rig[0]->members()[1].unreliable_queue->count(), 0u);
}

TEST(GameSession, RemoteCallsTravelBothWaysAndOversizeOrStrangersAreRefused) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    Bytes hello = {rig.message_index("hello"), 5};
    EXPECT_NE(rig[1]->send_rpc_payload(C, hello.data(), 2, true, 0), 0u);
    EXPECT_EQ(rig[1]->send_rpc_payload(C, hello.data(), 2, false, 2.0f), 1u);
    rig.settle(4);
    ASSERT_EQ(rig[2].calls.size(), 2u);
    EXPECT_EQ(rig[2].calls[0].sender, B);
    EXPECT_EQ(rig[2].calls[1].sender, B);
    EXPECT_EQ(rig[2].calls[1].message, hello[0]);

    Bytes big(1200, 0);
    EXPECT_EQ(rig[1]->send_rpc_payload(C, big.data(), 1200, true, 0), 0u);
    EXPECT_EQ(rig[1]->send_rpc_payload(C, big.data(), 1199, false, 0), 0u); // queue too small
    EXPECT_EQ(rig[1]->send_rpc_payload(0x77, hello.data(), 2, false, 0), 0u);
}

struct VerdictCase {
    const char* name;
    std::vector<std::pair<u32, u32>> reports; // reporter, reported: indices into the members
    u32 verdict;
};

TEST(GameSession, TheHostsVerdictOnBrokenConnectionReports) {
    const VerdictCase cases[] = {
        {"one report gives the reporter", {{1, 2}}, 1},
        {"two reporters give the reported", {{1, 2}, {3, 2}}, 2},
        {"a tie gives the reporter", {{1, 2}, {2, 1}}, 1},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(session_config_text, {A, B, C, D});
        rig.form_session();
        for (auto [reporter, reported] : c.reports)
            rig[0].deliver(rig[reporter].id, broken_connection(rig[reported].id));
        PeerId out[4];
        EXPECT_EQ(rig[0]->broken_connections(out, 4), 0u); // not 5 s yet
        rig.ticks.advance(5.0);
        rig.step();
        ASSERT_EQ(rig[0]->broken_connections(out, 4), 1u);
        EXPECT_EQ(out[0], rig[c.verdict].id);
    }
}

TEST(GameSession, DirectlyBrokenMembersComeBeforeTheVerdict) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    rig[0].deliver(B, broken_connection(C));
    rig.ticks.advance(6.0);
    rig.step();
    rig[0].connection.mark_broken(C);
    PeerId out[2];
    ASSERT_EQ(rig[0]->broken_connections(out, 1), 1u);
    EXPECT_EQ(out[0], C);
    ASSERT_EQ(rig[0]->broken_connections(out, 2), 2u);
    EXPECT_EQ(out[1], B);
}

TEST(GameSession, MembersReportBrokenPeersInModeZeroOnly) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        SessionRig rig((mode ? "session_mode 1\n" : "") + std::string(session_config_text),
                       {A, B, C});
        rig.form_session();
        rig[1].connection.mark_broken(C);
        rig.ticks.advance(6.0);
        rig.settle(4);
        EXPECT_EQ(rig[0]->broken_report_count(), mode ? 0u : 1u);
        // A member that is not the host lists only the host as broken in mode 1.
        PeerId out[3];
        EXPECT_EQ(rig[1]->broken_connections(out, 3), mode ? 0u : 1u);
    }
}

} // namespace
} // namespace korvalin::test
