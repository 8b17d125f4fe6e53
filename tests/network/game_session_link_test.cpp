// Sessions over links that lose datagrams, lag behind or carry a backlog: whatever a member's link
// does, the object messages it reads keep the order in which they were made, nobody takes another
// for a faulty peer, and every member ends with what the owners hold.
#include "tests/network/session_links.h"

namespace korvalin::test {
namespace session_link_test {

// A slow or lossy link under objects that come and go every frame. In the relaying mode a field
// update is unreliable and carries no type: one that overtakes the creation it follows names an
// object the member neither holds nor knows, which a member must not take for a fault of the host.
struct PoorLink {
    const char* name;
    double loss;              // of every datagram, each way
    f32 backlog;              // the fill of calls A's reliable queue to B is kept at
    bool slow_member = false; // C runs one frame in three
};

void fire_over_a_poor_link(u32 mode, const PoorLink& link) {
    SessionRig rig(session_text(mode), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    Bytes calls = call_filler(rig);
    // A and B fire: the host's own objects, and a member's that the host relays in mode 1.
    const u32 firers[2] = {a, b};
    std::vector<u32> live[2];
    std::vector<std::vector<u32>> volleys[2];
    for (u32 k = 0; k < 2; ++k)
        live[k].push_back(make(rig, firers[k], "crate"));
    rig.settle(4);

    rig.hub.set_loss(link.loss, 17);
    FirstBreak first;
    std::vector<bool> runs = {true, true, true};
    u32 frames = 0;
    auto tick = [&] {
        runs[c] = !link.slow_member || frames % 3 == 0;
        frame(rig, runs);
        first.check(rig, everyone, i32(frames));
        ++frames;
    };
    for (u32 f = 0; f < 60; ++f) {
        if (link.backlog > 0)
            top_up(rig, a, b, link.backlog, calls);
        for (u32 k = 0; k < 2; ++k) {
            u32 peer = firers[k];
            // Each volley lives three frames; one of every eighth stays to the end.
            if (volleys[k].size() == 3) {
                for (u32 id : volleys[k].front()) {
                    rig[peer]->destroy_game_object(id);
                    live[k].erase(std::find(live[k].begin(), live[k].end(), id));
                }
                volleys[k].erase(volleys[k].begin());
            }
            volleys[k].emplace_back();
            for (u32 n = 0; n < 2; ++n) {
                u32 id = make(rig, peer, "crate");
                ASSERT_NE(id, no_game_object);
                live[k].push_back(id);
                if (!(f % 8 == 0 && n == 0))
                    volleys[k].back().push_back(id);
            }
            for (u32 n = 0; n < live[k].size(); ++n) {
                set_i32(rig, peer, live[k][n], "count", i32((f * 5 + n * 3 + k) & 0xFF));
                set_i32(rig, peer, live[k][n], "flag", i32((f + n) & 1));
            }
        }
        tick();
    }
    for (u32 k = 0; k < 2; ++k) {
        for (const std::vector<u32>& volley : volleys[k]) {
            for (u32 id : volley)
                rig[firers[k]]->destroy_game_object(id);
        }
    }
    while (frames < 360)
        tick();

    EXPECT_EQ(first.describe(), "");
    Holdings expected = owned(rig, everyone);
    EXPECT_EQ(expected.size(), 2u + 2u * 8u);
    for (u32 i : everyone) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(difference(expected, holdings(rig, i)), "");
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, ShortLivedObjectsReachEveryMemberOverALossyOrSlowLink) {
    const PoorLink links[] = {
        {"10% lost", 0.1, 0},
        {"20% lost", 0.2, 0},
        {"the host's queue to B holding 16 calls of 1.1 KB", 0, 16 * 1101 / 65536.0f},
        {"C at a third of the frame rate, 10% lost", 0.1, 0, true},
    };
    for (const PoorLink& link : links) {
        for (u32 mode : {0u, 1u}) {
            SCOPED_TRACE(std::string(link.name) + ", session mode " + std::to_string(mode));
            fire_over_a_poor_link(mode, link);
        }
    }
}

// The host's queue to C, which joins, is nearly full and C is paused: the creation of the host's
// new crate is owed to C. The crate goes to C and at once to its next owner, which changes it every
// frame; the changes must wait for the creation too.
struct OwedMigration {
    const char* name;
    u32 next_owner;
};

void migrate_while_the_creation_is_owed(const OwedMigration& test) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session(2);
    const std::vector<u32> everyone = {a, b, c};
    top_up(rig, a, c, 0.81f, call_filler(rig));
    rig[a]->add_peer(C);
    u32 id = make(rig, a, "crate");
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    rig[a]->migrate_game_object(id, rig[test.next_owner].id, rig[a].events_receiver);
    std::vector<bool> runs = {true, true, false};
    FirstBreak first;
    i32 value = -1;
    for (u32 f = 0; f < 60; ++f) {
        runs[c] = f >= 10;
        if (f < 30 && rig[test.next_owner]->game_object_owned(id)) {
            value = i32(100 + f);
            set_i32(rig, test.next_owner, id, "count", value);
        }
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    EXPECT_EQ(first.describe(), "");
    ASSERT_GE(value, 0);
    for (u32 i : everyone) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), rig[test.next_owner].id);
        EXPECT_EQ(rig[i].first_field(id), value);
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, AnObjectMigratedWhileItsCreationIsOwedReachesTheMember) {
    for (const OwedMigration& test :
         {OwedMigration{"back to the host", a}, OwedMigration{"on to the third member", b}}) {
        SCOPED_TRACE(test.name);
        migrate_while_the_creation_is_owed(test);
    }
}

// Relaying. D joined last, with creations owed; the host A is lost to B a moment before it is lost
// to everyone, so that D holds C's newest crate and B does not. B takes over while its queue to D
// is full: C announces its crates to B again, and B relays the newest on to D as a creation, owed.
// C destroys that crate while it is owed. D may hold it from A: it must learn of its end.
TEST(SessionLinks, AfterATakeoverEveryMemberHoldsWhatTheNewHostHolds) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session(3);
    Bytes calls = call_filler(rig);
    std::vector<bool> runs = {true, true, true, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames)
            frame(rig, runs);
    };
    for (u32 k = 0; k < 3; ++k)
        make(rig, c, "crate");
    run(6);
    top_up(rig, a, d, 0.81f, calls);
    rig[a]->add_peer(D);
    run(2);
    ASSERT_EQ(rig[b].member_ids(), (std::vector<PeerId>{A, B, C, D}));
    rig.hub.set_link_loss(A, B, 1.0);
    u32 newest = make(rig, c, "crate");
    set_i32(rig, c, newest, "count", 9);
    for (u32 f = 0; f < 60 && rig[d].first_field(newest) != 9; ++f)
        run(1);
    ASSERT_EQ(rig[d].first_field(newest), 9);
    ASSERT_FALSE(rig[b]->game_object_exists(newest));

    runs[a] = false;
    runs[d] = false;
    for (u32 i : {b, c, d})
        rig[i].connection.mark_broken(A);
    top_up(rig, b, d, 0.81f, calls);
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    for (u32 f = 0; f < 40 && !rig[b]->game_object_exists(newest); ++f)
        run(1);
    ASSERT_TRUE(rig[b]->game_object_exists(newest));
    ASSERT_GT(rig[b].connection.reliable_buffer_fill(D), 0.8f);
    rig[c]->destroy_game_object(newest);
    run(4);
    ASSERT_FALSE(rig[b]->game_object_exists(newest));
    runs[d] = true;
    run(80);

    const std::vector<u32> members = {b, c, d};
    EXPECT_EQ(given_up(rig, members), "");
    Holdings expected = holdings(rig, b);
    EXPECT_EQ(expected.size(), 3u);
    for (u32 i : members) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_session_host(), B);
        EXPECT_EQ(difference(expected, holdings(rig, i)), "");
        EXPECT_TRUE(rig[i]->verify());
    }
}

// Without relaying, the host's list of members is all that makes a newcomer's messages readable to
// the others. B joins a host of 1,500 slabs (108 bytes of values each) over a slow link, and C
// joins behind it; C's objects and their updates go to B directly and at once, long before the
// host's backlog to B is through. B must neither give C up nor miss its objects.
TEST(SessionLinks, AJoinerBehindAnotherJoinersBacklogIsTakenAsAMember) {
    std::string text = "type wide int bits=32\nobject slab update_rate=0.1 priority=1\n";
    for (u32 i = 0; i < 27; ++i)
        text += "field w" + std::to_string(i) + " wide\n";
    SessionRig rig(text, {A, B, C});
    const std::vector<u32> everyone = {a, b, c};
    rig[a]->set_session_id_seed(7);
    ASSERT_TRUE(rig[a]->make_game_session_host());
    for (u32 k = 0; k < 1500; ++k)
        ASSERT_NE(make(rig, a, "slab"), no_game_object);
    // 96 kbit/s from the host to each peer.
    rig[a].connection.enable_qos(96, 96, 96);
    rig[a]->add_peer(B);
    rig.settle(4);
    ASSERT_EQ(rig[b]->game_session_host(), A);
    rig[a]->add_peer(C);
    std::vector<bool> runs = {true, true, true};
    FirstBreak first;
    for (u32 f = 0; f < 40 && !rig[c]->in_session(); ++f)
        frame(rig, runs);
    ASSERT_TRUE(rig[c]->in_session());
    std::vector<u32> made;
    for (u32 k = 0; k < 40; ++k)
        made.push_back(make(rig, c, "slab"));
    u32 f = 0;
    for (; f < 300; ++f) {
        for (u32 k = 0; k < made.size(); ++k) {
            for (u32 w = 0; w < 3; ++w)
                set_i32(rig, c, made[k], ("w" + std::to_string((f + w) % 27)).c_str(),
                        i32(f * 1000 + k * 10 + w));
        }
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    for (; f < 700; ++f) {
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    EXPECT_EQ(first.describe(), "");
    Holdings mine;
    for (u32 id : made)
        mine[id] = held_at(rig, c, id);
    Holdings at_b;
    for (u32 id : made) {
        if (rig[b]->game_object_exists(id))
            at_b[id] = held_at(rig, b, id);
    }
    EXPECT_EQ(difference(mine, at_b), "");
}

// A heap's counts as the owner sets them, and as a peer holds them (storage past the count keeps
// older elements).
void set_counts(SessionRig& rig, u32 owner, u32 id, const std::vector<u8>& counts) {
    std::vector<u8> value(4 + 1200 * 4, 0);
    u32 n = u32(counts.size());
    std::memcpy(value.data(), &n, 4);
    for (u32 i = 0; i < n; ++i) {
        i32 element = counts[i];
        std::memcpy(value.data() + 4 + 4 * i, &element, 4);
    }
    rig[owner]->set_game_object_field(id, 0, value.data());
}

std::vector<i32> counts_at(SessionRig& rig, u32 peer, u32 id) {
    const u8* storage = rig[peer]->game_object_storage(id, nullptr);
    std::vector<i32> out;
    u32 n = 0;
    if (storage)
        std::memcpy(&n, storage, 4);
    for (u32 i = 0; i < n && i < 1200; ++i) {
        out.push_back(0);
        std::memcpy(&out.back(), storage + 4 + 4 * i, 4);
    }
    return out;
}

// A heap whose counts grew past what one message carries cannot be sent to C, which joins then;
// once they shrink it goes, whichever way the copy that is sent changed.
struct ShrunkHeap {
    const char* name;
    u32 mode;
    u32 owner;
};

void shrink_after_a_join(const ShrunkHeap& test) {
    SessionRig rig(session_text(test.mode), {A, B, C});
    rig.form_session(2);
    const std::vector<u32> everyone = {a, b, c};
    const u32 owner = test.owner;
    u32 id = make(rig, owner, "heap");
    ASSERT_NE(id, no_game_object);
    rig.settle(4);
    // Too many for a creation, few enough for an update: a relaying host's copy grows too.
    set_counts(rig, owner, id, std::vector<u8>(1150, 7));
    rig.settle(4);
    rig[a]->add_peer(C);
    rig.settle(6);
    ASSERT_FALSE(rig[c]->game_object_exists(id));
    set_counts(rig, owner, id, {1, 2, 3, 4, 5});
    rig.settle(20);
    EXPECT_EQ(given_up(rig, everyone), "");
    ASSERT_TRUE(rig[c]->game_object_exists(id));
    EXPECT_EQ(rig[c]->game_object_owner(id), rig[owner].id);
    EXPECT_EQ(counts_at(rig, c, id), (std::vector<i32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(counts_at(rig, owner, id), counts_at(rig, c, id));
    EXPECT_FALSE(rig[owner]->is_synchronizing(C));
    EXPECT_FALSE(rig[a]->is_synchronizing(C));
    EXPECT_TRUE(rig[c]->verify());
}

TEST(SessionLinks, AnObjectTooLargeWhenAMemberJoinedReachesItOnceItShrinks) {
    const ShrunkHeap cases[] = {
        {"the host's, direct", 0, a},
        {"a member's, direct", 0, b},
        {"the host's, relayed", 1, a},
        {"a member's, relayed", 1, b},
    };
    for (const ShrunkHeap& test : cases) {
        SCOPED_TRACE(test.name);
        shrink_after_a_join(test);
    }
}

// A reliable call sent after an object was made is read after the object's creation, though the
// creation waits for room in the member's queue.
void call_after_an_owed_creation(u32 mode) {
    SessionRig rig(session_text(mode), {A, B, C});
    rig.form_session(2);
    top_up(rig, a, c, 0.81f, call_filler(rig));
    rig[a]->add_peer(C);
    u32 id = make(rig, a, "crate");
    ASSERT_NE(id, no_game_object);
    const u8 mark = rig.message_index("mark");
    i32 reads = 0, with_object = 0;
    rig[c].on_call_read = [&](const Call& call) {
        if (call.message != mark)
            return;
        ++reads;
        with_object += rig[c]->game_object_exists(id);
    };
    const u8 payload[2] = {mark, 9};
    ASSERT_NE(rig[a]->send_rpc_payload(C, payload, 2, true, 1.0f), 0u);
    rig.settle(40);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(with_object, 1);
    EXPECT_TRUE(rig[c]->game_object_exists(id));
    EXPECT_FALSE(rig[c].broken(A));
}

TEST(SessionLinks, ACallMadeAfterAnObjectIsReadWithTheObjectThere) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        call_after_an_owed_creation(mode);
    }
}

// Relaying, three peers: A is lost, the taker takes over, and the owner changes the crate every
// frame. B and C end with the taker as host and the crate as the owner's, with its last value, and
// neither gave the other up.
void lose_the_host_and_change_the_crate(SessionRig& rig, u32 taker, u32 owner, u32 id) {
    std::vector<bool> runs = {false, true, true};
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    rig[taker]->migrate_game_session_host();
    rig[taker]->remove_peer(A, rig[taker].events_receiver);
    i32 value = 0;
    for (u32 f = 0; f < 60; ++f) {
        value = i32(40 + f);
        set_i32(rig, owner, id, "count", value);
        frame(rig, runs);
    }
    for (u32 f = 0; f < 40; ++f)
        frame(rig, runs);
    EXPECT_EQ(given_up(rig, {b, c}), "");
    for (u32 i : {b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_session_host(), rig[taker].id);
        EXPECT_EQ(rig[i]->game_object_owner(id), rig[owner].id);
        EXPECT_EQ(rig[i].first_field(id), value);
        EXPECT_TRUE(rig[i]->verify());
    }
}

// Relaying. A made a crate whose creation never reached B (B's queue full and B paused) and handed
// it to C; then A is lost and B or C takes over. The records C kept when the crate came to it say
// the others hold it, which was A's word only: B must get the crate before C's changes of it.
void take_over_without_a_migrated_crate(u32 taker) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    std::vector<bool> runs = {true, false, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames)
            frame(rig, runs);
    };
    top_up(rig, a, b, 0.81f, call_filler(rig));
    u32 id = make(rig, a, "crate");
    ASSERT_NE(id, no_game_object);
    run(2);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    run(4);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    ASSERT_FALSE(rig[b]->game_object_exists(id));
    lose_the_host_and_change_the_crate(rig, taker, c, id);
}

TEST(SessionLinks, AMigratedObjectReachesAMemberThatLackedItAfterATakeover) {
    for (u32 taker : {b, c}) {
        SCOPED_TRACE(taker == b ? "B, which lacks it, takes over" : "C, which owns it, takes over");
        take_over_without_a_migrated_crate(taker);
    }
}

// The host hands B's crate to C while B, its owner, destroys it or changes it: the migration wins
// (the destruction is older than it), and every member ends with the crate as C's, with C's values.
struct RacedMigration {
    const char* name;
    bool destroy;
};

void race_a_migration(u32 mode, const RacedMigration& race) {
    SessionRig rig(session_text(mode), {A, B, C});
    rig.form_session();
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 5);
    rig.settle(10);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    if (race.destroy)
        rig[b]->destroy_game_object(id);
    else
        set_i32(rig, b, id, "count", 77);
    rig.settle(40);
    EXPECT_EQ(given_up(rig, {a, b, c}), "");
    for (u32 i : {a, b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), C);
        EXPECT_EQ(rig[i].first_field(id), 5);
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, AnOwnerThatDestroysOrChangesAnObjectAsTheHostHandsItOnEndsAsTheOthers) {
    for (const RacedMigration& race :
         {RacedMigration{"destroyed", true}, RacedMigration{"changed", false}}) {
        for (u32 mode : {0u, 1u}) {
            SCOPED_TRACE(std::string(race.name) + ", session mode " + std::to_string(mode));
            race_a_migration(mode, race);
        }
    }
}

// The host hands B's crate to C, which destroys it at once, while B, paused, has yet to read the
// handover and destroys it too: B's destruction reaches the others after C's. Nobody takes it for
// a fault, and nobody holds the crate.
void destroy_on_both_sides_of_a_handover(u32 mode) {
    SessionRig rig(session_text(mode), {A, B, C});
    rig.form_session();
    u32 id = make(rig, b, "crate");
    rig.settle(10);
    std::vector<bool> runs = {true, false, true};
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    for (u32 f = 0; f < 10 && !rig[c]->game_object_owned(id); ++f)
        frame(rig, runs);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    rig[c]->destroy_game_object(id);
    rig[b]->destroy_game_object(id);
    rig.settle(30);
    EXPECT_EQ(given_up(rig, {a, b, c}), "");
    for (u32 i : {a, b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, AnObjectDestroyedByItsOldAndItsNewOwnerIsGoneEverywhere) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        destroy_on_both_sides_of_a_handover(mode);
    }
}

// Relaying. The host hands B's crate to C over a link to B that loses half its datagrams, so
// that B reads the handover late, and updates can reach it first; B writes the crate every frame
// until it reads it. B ends with C's values.
void write_until_the_handover_is_read(u32 loss_seed) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 5);
    rig.settle(10);
    rig.hub.set_loss(0, loss_seed);
    rig.hub.set_link_loss(A, B, 0.5);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    std::vector<bool> runs = {true, true, true};
    u32 writes = 0;
    for (u32 f = 0; f < 60; ++f) {
        if (rig[b]->game_object_owned(id)) {
            set_i32(rig, b, id, "count", i32(100 + f));
            ++writes;
        }
        frame(rig, runs);
    }
    ASSERT_GT(writes, 1u);
    // Long enough for an update lost in the last datagram to be found lost and sent again.
    rig.hub.set_link_loss(A, B, 0);
    rig.settle(200);
    EXPECT_EQ(given_up(rig, {a, b, c}), "");
    for (u32 i : {a, b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), C);
        EXPECT_EQ(rig[i].first_field(id), 5);
    }
}

TEST(SessionLinks, APreviousOwnerThatWritesUntilItReadsTheHandoverEndsWithTheNewOwnersValues) {
    // Loss patterns in which an update reaches B ahead of the handover.
    for (u32 loss_seed : {9u, 12u, 34u}) {
        SCOPED_TRACE("losses of seed " + std::to_string(loss_seed));
        write_until_the_handover_is_read(loss_seed);
    }
}

// Relaying. The host hands its crate to B and is lost before C heard of it (the link to C is cut).
// Whoever takes over, the crate is B's at every member, with B's values.
void take_over_after_an_unheard_migration(u32 taker) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 id = make(rig, a, "crate");
    ASSERT_NE(id, no_game_object);
    rig.settle(6);
    rig.hub.set_link_loss(A, C, 1.0);
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    rig.settle(4);
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    ASSERT_EQ(rig[c]->game_object_owner(id), A);
    lose_the_host_and_change_the_crate(rig, taker, b, id);
}

TEST(SessionLinks, AMigrationALostHostDidNotPassOnHoldsAfterATakeover) {
    for (u32 taker : {b, c}) {
        SCOPED_TRACE(taker == b ? "B, the new owner, takes over"
                                : "C, which missed it, takes over");
        take_over_after_an_unheard_migration(taker);
    }
}

// Without relaying. The host hands B's crate to D while D is away, then admits C, which gets the
// crate from B. D comes back and learns of the handover before it learns of C: it tells C of the
// crate as its own with a creation, which C takes as the migration it missed.
TEST(SessionLinks, AJoinerTakesALaterOwnersCreationOfAnObjectItHoldsAsTheMigration) {
    SessionRig rig(session_text(0), {A, B, C, D});
    rig.form_session(2);
    rig[a]->add_peer(D);
    rig.settle(6);
    std::vector<bool> runs = {true, true, true, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames)
            frame(rig, runs);
    };
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 3);
    run(6);
    runs[d] = false;
    rig[a]->migrate_game_object(id, D, rig[a].events_receiver);
    rig[a]->add_peer(C);
    run(8);
    ASSERT_EQ(rig[c]->game_object_owner(id), B);
    runs[d] = true;
    for (u32 f = 0; f < 30; ++f) {
        set_i32(rig, d, id, "count", i32(20 + f));
        run(1);
    }
    run(20);
    EXPECT_EQ(given_up(rig, {a, b, c, d}), "");
    for (u32 i : {a, b, c, d}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), D);
        EXPECT_EQ(rig[i].first_field(id), 49);
        EXPECT_TRUE(rig[i]->verify());
    }
}

// A level that spawns its objects at once: one peer makes thousands of crates in one frame, in a
// session whose members are past synchronizing. Every member ends holding every crate with its
// value, and nobody is given up.
struct Burst {
    u32 mode;
    u32 maker;
};

void spawn_a_burst(const Burst& burst) {
    SessionRig rig(session_text(burst.mode), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    for (PeerId member : {B, C})
        ASSERT_FALSE(rig[a]->is_synchronizing(member));
    for (u32 k = 0; k < 3000; ++k) {
        u32 id = make(rig, burst.maker, "crate");
        ASSERT_NE(id, no_game_object);
        set_i32(rig, burst.maker, id, "count", i32(k & 0xFF));
    }
    FirstBreak first;
    std::vector<bool> runs = {true, true, true};
    for (u32 f = 0; f < 120; ++f) {
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    EXPECT_EQ(first.describe(), "");
    Holdings expected = owned(rig, everyone);
    EXPECT_EQ(expected.size(), 3000u);
    for (u32 i : everyone) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(difference(expected, holdings(rig, i)), "");
    }
}

TEST(SessionLinks, ABurstOfCreationsReachesEveryMember) {
    for (Burst burst : {Burst{0, a}, Burst{0, b}, Burst{1, a}, Burst{1, b}}) {
        SCOPED_TRACE("session mode " + std::to_string(burst.mode) +
                     (burst.maker == a ? ", the host's burst" : ", a member's burst"));
        spawn_a_burst(burst);
    }
}

// B stalls for 1.75 s as the host's crate is sent to it, while the host sends it 120 small calls a
// frame: B's acknowledgement of the creation is read after more than a window of later messages
// went. The creation arrived all the same, and the crate's changes reach B.
void acknowledge_a_creation_late(u32 mode) {
    SessionRig rig(session_text(mode), {A, B});
    rig.form_session();
    u32 id = make(rig, a, "crate");
    ASSERT_NE(id, no_game_object);
    std::vector<bool> runs = {true, false};
    frame(rig, runs);
    ASSERT_EQ(rig[a]->members()[1].objects[0].state, object_create_sent);
    const u8 pad[2] = {rig.message_index("pad"), 1};
    for (u32 f = 0; f < 35; ++f) {
        for (u32 k = 0; k < 120; ++k)
            ASSERT_NE(rig[a]->send_rpc_payload(B, pad, 2, true, 1.0f), 0u);
        frame(rig, runs);
    }
    runs[b] = true;
    for (u32 f = 0; f < 40; ++f) {
        set_i32(rig, a, id, "count", i32(50 + f));
        frame(rig, runs);
    }
    rig.settle(20);
    EXPECT_EQ(given_up(rig, {a, b}), "");
    EXPECT_EQ(rig[b].first_field(id), 89);
}

TEST(SessionLinks, ACreationAcknowledgedLateIsTakenAsArrived) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        acknowledge_a_creation_late(mode);
    }
}

// Relaying. B made a crate that the host A handed to C; A's migration never reached B, and A is
// lost. B takes over, holding the crate as its own, and C announces it again as its own with the
// later counter, which B takes as the migration it missed. C destroys the crate in the frame in
// which it announces it. D, which heard of the handover, holds it; E joins after the takeover and
// is still owed its creation. Nobody may end holding the crate.

void announce_and_destroy_after_a_takeover(bool joiner) {
    SessionRig rig(session_text(1), {A, B, C, D, E});
    rig.form_session(4);
    std::vector<bool> runs = {true, true, true, true, true};
    auto run = [&](u32 frames) {
        for (; frames > 0; --frames)
            frame(rig, runs);
    };
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 6);
    run(6);
    rig.hub.set_link_loss(A, B, 1.0);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    run(6);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    ASSERT_EQ(rig[d]->game_object_owner(id), C);
    ASSERT_TRUE(rig[b]->game_object_owned(id));

    runs[a] = false;
    for (u32 i : {b, c, d})
        rig[i].connection.mark_broken(A);
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    if (joiner) {
        top_up(rig, b, e, 0.81f, call_filler(rig));
        runs[e] = false;
        rig[b]->add_peer(E);
    }
    // C destroys the crate in the frame in which it learns of the new host and announces it.
    bool destroyed = false;
    for (u32 f = 0; f < 20 && !destroyed; ++f) {
        rig.ticks.advance(0.05f);
        for (u32 i = 0; i < rig.peers.size(); ++i) {
            if (runs[i])
                rig[i]->update_receive(0.05f, rig[i].rpc, rig[i].events_receiver);
        }
        if (rig[c]->game_session_host() == B) {
            rig[c]->destroy_game_object(id);
            destroyed = true;
        }
        for (u32 i = 0; i < rig.peers.size(); ++i) {
            if (runs[i])
                rig[i]->update_transmit();
        }
    }
    ASSERT_TRUE(destroyed);
    runs[e] = joiner;
    run(80);

    std::vector<u32> members = {b, c, d};
    if (joiner)
        members.push_back(e);
    EXPECT_EQ(given_up(rig, members), "");
    for (u32 i : members) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_session_host(), B);
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, AnObjectAnnouncedByALaterOwnerAfterATakeoverAndDestroyedLeavesNoGhost) {
    for (bool joiner : {false, true}) {
        SCOPED_TRACE(joiner ? "a joiner still owed its creation" : "destroyed in the same frame");
        announce_and_destroy_after_a_takeover(joiner);
    }
}

// Relaying. C joins while the host's queue to it is full and C is paused: the creation of B's
// heap is owed to C. The host takes the heap, which is owed to C as a migration behind the
// creation, and grows it past what one message carries: when C's queue drains the creation does
// not fit, and the migration behind it must not go alone. Once the heap shrinks C gets it, as
// the host's.
TEST(SessionLinks, NothingOwedBehindACreationThatNoLongerFitsGoesAheadOfIt) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session(2);
    const std::vector<u32> everyone = {a, b, c};
    u32 id = make(rig, b, "heap");
    ASSERT_NE(id, no_game_object);
    set_counts(rig, b, id, {9});
    rig.settle(6);
    top_up(rig, a, c, 0.81f, call_filler(rig));
    rig[a]->add_peer(C);
    std::vector<bool> runs = {true, true, false};
    frame(rig, runs);
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    ASSERT_TRUE(rig[a]->game_object_owned(id));
    set_counts(rig, a, id, std::vector<u8>(1200, 7));
    runs[c] = true;
    FirstBreak first;
    for (u32 f = 0; f < 30; ++f) {
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    set_counts(rig, a, id, {1, 2, 3});
    for (u32 f = 30; f < 60; ++f) {
        frame(rig, runs);
        first.check(rig, everyone, i32(f));
    }
    EXPECT_EQ(first.describe(), "");
    for (u32 i : everyone) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), A);
        EXPECT_EQ(counts_at(rig, i, id), (std::vector<i32>{1, 2, 3}));
        EXPECT_TRUE(rig[i]->verify());
    }
}

// Relaying. B destroys its crate; the host A hears of it (or, when the link from B to A is cut
// first, does not) but never passes it on to C, and A is lost. A admitted D just before, but D
// never heard from A. Whoever takes over, nobody ends holding the crate, and nobody gives another
// up: D, which joins the new host never having held anything, reads the destructions it is told.
struct LostDestruction {
    const char* name;
    bool host_heard;
    u32 taker;
};

void take_over_after_a_lost_destruction(const LostDestruction& test) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session(3);
    u32 id = make(rig, b, "crate");
    u32 kept = make(rig, b, "crate");
    rig.settle(8);
    ASSERT_TRUE(rig[c]->game_object_exists(id));
    rig.hub.set_link_loss(A, C, 1.0);
    rig.hub.set_link_loss(A, D, 1.0);
    if (!test.host_heard)
        rig.hub.set_link_loss(B, A, 1.0);
    rig[b]->destroy_game_object(id);
    rig[a]->add_peer(D);
    rig.settle(6);
    ASSERT_EQ(rig[a]->game_object_exists(id), !test.host_heard);
    ASSERT_TRUE(rig[c]->game_object_exists(id));
    ASSERT_FALSE(rig[d]->in_session());
    std::vector<bool> runs = {false, true, true, true};
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    rig[test.taker]->migrate_game_session_host();
    rig[test.taker]->remove_peer(A, rig[test.taker].events_receiver);
    for (u32 f = 0; f < 40; ++f)
        frame(rig, runs);
    // D is a member where the taker heard of it (B did, C did not).
    std::vector<u32> members = {b, c};
    if (rig[test.taker]->in_session(D))
        members.push_back(d);
    EXPECT_EQ(members.size(), test.taker == b ? 3u : 2u);
    EXPECT_EQ(given_up(rig, members), "");
    for (u32 i : members) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_TRUE(rig[i]->in_session());
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        EXPECT_EQ(rig[i]->game_object_owner(kept), B);
        EXPECT_TRUE(rig[i]->verify());
    }
}

TEST(SessionLinks, ADestructionALostHostDidNotPassOnHoldsAfterATakeover) {
    const LostDestruction cases[] = {
        {"heard by the host, the owner takes over", true, b},
        {"heard by the host, the holder takes over", true, c},
        {"never heard by the host, the holder takes over", false, c},
    };
    for (const LostDestruction& test : cases) {
        SCOPED_TRACE(test.name);
        take_over_after_a_lost_destruction(test);
    }
}

// Relaying. B destroys its crate; the host A passes that on to D but not to C, and is lost. D,
// which dropped the crate, takes over: B tells D again, and D passes it on to C.
TEST(SessionLinks, ADestructionTheNewHostHeardReachesAMemberTheLostHostMissed) {
    SessionRig rig(session_text(1), {A, B, C, D});
    rig.form_session();
    u32 id = make(rig, b, "crate");
    rig.settle(8);
    rig.hub.set_link_loss(A, C, 1.0);
    rig[b]->destroy_game_object(id);
    rig.settle(6);
    ASSERT_FALSE(rig[d]->game_object_exists(id));
    ASSERT_TRUE(rig[c]->game_object_exists(id));
    std::vector<bool> runs = {false, true, true, true};
    for (u32 i : {b, c, d})
        rig[i].connection.mark_broken(A);
    rig[d]->migrate_game_session_host();
    rig[d]->remove_peer(A, rig[d].events_receiver);
    for (u32 f = 0; f < 40; ++f)
        frame(rig, runs);
    EXPECT_EQ(given_up(rig, {b, c, d}), "");
    for (u32 i : {b, c, d}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        EXPECT_TRUE(rig[i]->verify());
    }
}

// Relaying. The host A hands B's crate to C, but only B hears of it before A is lost. B takes
// over: C, which holds the crate as B's, is told again that it owns it, and ends owning it.
TEST(SessionLinks, AnOwnerALostHostNeverToldOfItsObjectOwnsItAfterATakeover) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 4);
    rig.settle(8);
    rig.hub.set_link_loss(A, C, 1.0);
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    rig.settle(6);
    ASSERT_EQ(rig[b]->game_object_owner(id), C);
    ASSERT_EQ(rig[c]->game_object_owner(id), B);
    std::vector<bool> runs = {false, true, true};
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    for (u32 f = 0; f < 20; ++f)
        frame(rig, runs);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    set_i32(rig, c, id, "count", 9);
    for (u32 f = 0; f < 20; ++f)
        frame(rig, runs);
    EXPECT_EQ(given_up(rig, {b, c}), "");
    for (u32 i : {b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(rig[i]->game_object_owner(id), C);
        EXPECT_EQ(rig[i].first_field(id), 9);
        EXPECT_TRUE(rig[i]->verify());
    }
}

// Relaying. The host A handed its crate to B, and is lost; C takes over, takes the crate and
// destroys it while B, paused, has yet to read that C hosts. B then announces the crate to C as
// its own, at the counter of A's handover: late news of what ended, which C must not take up.
TEST(SessionLinks, AnObjectAnnouncedAfterItEndedAtTheNewHostStaysEnded) {
    SessionRig rig(session_text(1), {A, B, C});
    rig.form_session();
    u32 id = make(rig, a, "crate");
    rig.settle(4);
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    rig.settle(8);
    ASSERT_TRUE(rig[b]->game_object_owned(id));
    std::vector<bool> runs = {false, false, true};
    for (u32 i : {b, c})
        rig[i].connection.mark_broken(A);
    rig[c]->migrate_game_session_host();
    rig[c]->remove_peer(A, rig[c].events_receiver);
    rig[c]->migrate_game_object(id, C, rig[c].events_receiver);
    ASSERT_TRUE(rig[c]->game_object_owned(id));
    rig[c]->destroy_game_object(id);
    frame(rig, runs);
    runs[b] = true;
    for (u32 f = 0; f < 40; ++f)
        frame(rig, runs);
    EXPECT_EQ(given_up(rig, {b, c}), "");
    for (u32 i : {b, c}) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_FALSE(rig[i]->game_object_exists(id));
        EXPECT_TRUE(rig[i]->verify());
    }
}

} // namespace session_link_test
} // namespace korvalin::test
