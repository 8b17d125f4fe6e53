// Counters of a session that wrap as it runs on: an object's migration counter handed over across
// its 16-bit wrap, in both session modes, an object's version changed across its 32-bit wrap, and
// the order of objects by creation across the wrap of the process's object serials. Each starts
// where a long session leaves it.
#include "tests/network/session_links.h"

namespace korvalin::test {
namespace session_counter_test {

using namespace session_link_test;

void run_frames(SessionRig& rig, u32 frames) {
    const std::vector<bool> runs(rig.peers.size(), true);
    for (; frames > 0; --frames)
        frame(rig, runs);
}

// B's crate has been handed between the peers start times (an even count: it is B's again). The
// host hands it on round the peers across the wrap; every peer takes each handover, the owner's
// writes reach every member, and news from before the wrap is late.
struct Wrap {
    const char* name;
    u32 mode;
    u16 start;
    std::vector<u16> counters; // the handovers' counters, in order
};

void hand_over_across_the_wrap(const Wrap& test) {
    SessionRig rig(session_text(test.mode), {A, B, C});
    rig.form_session();
    const std::vector<u32> everyone = {a, b, c};
    u32 id = make(rig, b, "crate");
    set_i32(rig, b, id, "count", 5);
    rig.settle(8);
    for (u32 i : everyone)
        rig[i]->find_object(id)->migration_counter = test.start;
    const u32 order[] = {c, a, b};
    for (u32 k = 0; k < test.counters.size(); ++k) {
        u32 to = order[k % 3];
        rig[a]->migrate_game_object(id, rig[to].id, rig[a].events_receiver);
        run_frames(rig, 8);
        set_i32(rig, to, id, "count", i32(10 + k));
        run_frames(rig, 4);
        for (u32 i : everyone) {
            SCOPED_TRACE(name_of(rig[i].id) + " after handover " + std::to_string(k));
            ASSERT_TRUE(rig[i]->game_object_exists(id));
            EXPECT_EQ(rig[i]->game_object_owner(id), rig[to].id);
            EXPECT_EQ(rig[i]->find_object(id)->migration_counter, test.counters[k]);
        }
        expect_same_holdings(rig, everyone);
    }
    // C holds the crate as another's, past the wrap: the host's end and handover to C from before
    // it are late news.
    PeerId owner = rig[c]->game_object_owner(id);
    ASSERT_NE(owner, C);
    u16 held = test.counters.back();
    u16 before_wrap = u16(test.start + 2);
    rig[c].deliver(A, object_destroyed(id, before_wrap));
    rig[c].deliver(A, crate_migrated(rig, id, C, before_wrap, 77, false), 2);
    EXPECT_EQ(rig[c]->game_object_owner(id), owner);
    EXPECT_EQ(rig[c]->find_object(id)->migration_counter, held);
    run_frames(rig, 12);
    expect_same_holdings(rig, everyone);
}

TEST(SessionCounters, AnObjectChangesHandsAtEveryPeerAcrossItsMigrationCountersWrap) {
    // 0 is an object that never migrated: the handover after 65,535 takes 1.
    const Wrap cases[] = {
        {"relaying", 1, 65532, {65533, 65534, 65535, 1, 2, 3}},
        {"without relaying", 0, 65532, {65533, 65534, 65535, 1, 2, 3}},
    };
    for (const Wrap& test : cases) {
        SCOPED_TRACE(test.name);
        hand_over_across_the_wrap(test);
    }
}

// B's crate has changed nearly 2^32 times (its version is where a long session leaves it): B's
// writes across the version's wrap reach every member, through the host's relay too.
TEST(SessionCounters, AnObjectsChangesReachEveryMemberAcrossTheWrapOfItsVersion) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        SessionRig rig(session_text(mode), {A, B, C});
        rig.form_session();
        const std::vector<u32> everyone = {a, b, c};
        u32 id = make(rig, b, "crate");
        // Before its creation is written: the others take the version from it.
        rig[b]->find_object(id)->version = 0xFFFFFFFFu - 3;
        run_frames(rig, 8);
        for (i32 count = 1; count <= 8; ++count) {
            SCOPED_TRACE("count " + std::to_string(count));
            set_i32(rig, b, id, "count", count);
            run_frames(rig, 6);
            expect_same_holdings(rig, everyone);
        }
        EXPECT_LT(rig[b]->find_object(id)->version, 8u) << "the version passed its wrap";
    }
}

// The process has made nearly 2^32 objects: B's crates take serials on either side of the wrap at
// every peer. When B leaves, the others end its crates newest first.
TEST(SessionCounters, ObjectsEndNewestFirstAcrossTheWrapOfTheirSerials) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE("session mode " + std::to_string(mode));
        SessionRig rig(session_text(mode), {A, B, C});
        rig.form_session();
        GameSession::set_next_object_serial(0xFFFFFFFFu - 4);
        std::vector<u32> made;
        for (u32 k = 0; k < 4; ++k) {
            made.push_back(make(rig, b, "crate"));
            run_frames(rig, 2);
        }
        run_frames(rig, 8);
        for (auto& peer : rig.peers)
            peer->events.clear();
        PeerId left = B;
        rig[a]->remove_peer(left, rig[a].events_receiver);
        run_frames(rig, 8);
        for (u32 i : {a, c}) {
            SCOPED_TRACE(name_of(rig[i].id));
            std::vector<u32> ended;
            for (const Event& event : rig[i].events) {
                if (event.event == game_object_destroyed)
                    ended.push_back(event.object);
            }
            EXPECT_EQ(ended, std::vector<u32>(made.rbegin(), made.rend()));
        }
    }
}

} // namespace session_counter_test
} // namespace korvalin::test
