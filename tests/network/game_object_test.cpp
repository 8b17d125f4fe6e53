// Game objects made, changed, destroyed and migrated by the session's own operations, and what the
// other peers see of it over the in-memory hub.
#include "network/endpoint.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"
#include "tests/support/log_capture.h"

#include <algorithm>

namespace korvalin::test {
namespace {

// The crate's count changes only by more than 2; the mover's place glides.
const std::string objects_text = R"(
type flag bool
type count int bits=8 min=0 tolerance=2
type place vector3 bits=16 min=-100 max=100 interpolated snap_threshold=50
type label string
object crate update_rate=0.1 priority=1
field count count
field label label
field flag flag
object mover update_rate=0.1 priority=1
field place place
field count count
message pad count
)";

u32 type_index(SessionPeerUnderTest& peer, const char* name) {
    return u32(peer.config.find_object_type(IdHash32(name).id) - peer.config.object_types.data());
}

u32 create(SessionPeerUnderTest& peer, const char* type, u32 field = 0, const void* value = nullptr,
           u32 size = 0) {
    u32 index = type_index(peer, type);
    const GameObjectType& object = peer.config.object_types[index];
    std::vector<u8> values(peer.config.default_fields(object),
                           peer.config.default_fields(object) + object.storage_size);
    if (value)
        std::memcpy(values.data() + object.field_offset(field), value, size);
    return peer->create_game_object(index, values.data());
}

u32 crate(SessionPeerUnderTest& peer, i32 count) {
    return create(peer, "crate", 0, &count, 4);
}

u32 count_field(SessionPeerUnderTest& peer, u32 type) {
    return u32(peer.config.object_types[type].field_index(IdHash32("count").id));
}

i32 count_of(SessionPeerUnderTest& peer, u32 id) {
    u32 type;
    const u8* storage = peer->game_object_storage(id, &type);
    if (!storage)
        return -1;
    i32 count;
    std::memcpy(&count,
                storage + peer.config.object_types[type].field_offset(count_field(peer, type)), 4);
    return count;
}

void set_count(SessionPeerUnderTest& peer, u32 id, i32 count) {
    u32 type = 0;
    peer->game_object_storage(id, &type);
    peer->set_game_object_field(id, count_field(peer, type), &count);
}

std::vector<Event> events_of(const SessionPeerUnderTest& peer, GameSessionEvent kind) {
    std::vector<Event> out;
    for (const Event& event : peer.events) {
        if (event.event == kind)
            out.push_back(event);
    }
    return out;
}

TEST(GameObject, IdsComeFromTheOwnSlotsRingInOrder) {
    SessionRig rig(objects_text, {A});
    // Not a member yet: refused.
    EXPECT_EQ(crate(rig[a], 1), no_game_object);
    rig.form_session();
    EXPECT_EQ(crate(rig[a], 1), 0u);
    rig[a]->destroy_game_object(0);
    EXPECT_FALSE(rig[a]->game_object_exists(0));
    // 0 went to the back of the ring: it comes again after the 4095 others.
    for (u32 expected = 1; expected < max_object_ids; ++expected)
        ASSERT_EQ(crate(rig[a], 1), expected);
    EXPECT_EQ(crate(rig[a], 1), 0u);
    // Every id of the slot is in use, and every place of the replicated list.
    EXPECT_EQ(crate(rig[a], 1), no_game_object);
    EXPECT_EQ(rig[a]->replicated_objects().size(), max_object_ids);
    EXPECT_TRUE(rig[a]->verify());
}

TEST(GameObject, ARelayedCreationCarryingTheOwnSlotTakesThatNumber) {
    SessionRig rig("session_mode 1\n" + objects_text, {A, B, C});
    rig.form_session();
    ASSERT_EQ(rig[c]->own_slot(), 2u);
    rig[c].deliver(A, crate_created(0x2005, B, 1, 0));
    ASSERT_TRUE(rig[c]->game_object_exists(0x2005));
    EXPECT_EQ(rig[c]->free_object_ids().size(), max_object_ids - 1);
    std::vector<u32> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(crate(rig[c], i));
    EXPECT_EQ(ids, (std::vector<u32>{0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2006}));
    EXPECT_TRUE(rig[c]->verify());
}

TEST(GameObject, ARelayingHostWithAFullListBreaksTheCreator) {
    SessionRig rig("session_mode 1\n" + objects_text, {A, B});
    rig[a]->set_session_id_seed(7);
    ASSERT_TRUE(rig[a]->make_game_session_host());
    for (u32 n = 0; n < max_object_ids; ++n)
        ASSERT_NE(crate(rig[a], 1), no_game_object);
    // B's creations wait while its queue is over 80 % full: it stays sound.
    rig[a]->add_peer(B);
    ASSERT_FALSE(rig[a].broken(B));
    rig[a].deliver(B, crate_created(0x1000, B, 2, 0));
    EXPECT_TRUE(rig[a].broken(B));
    EXPECT_FALSE(rig[a]->game_object_exists(0x1000));
    EXPECT_TRUE(rig[a]->verify());
}

TEST(GameObject, OperationsOnIdsNotHeldAreNeutral) {
    SessionRig rig(objects_text, {A, B});
    rig.form_session();
    i32 count = 3;
    rig[a]->set_game_object_field(77, 0, &count);
    rig[a]->destroy_game_object(77);
    rig[a]->migrate_game_object(77, B, rig[a].events_receiver);
    rig[a]->set_game_object_priority(77, B, 2.0f);
    EXPECT_EQ(rig[a]->game_object_storage(77, nullptr), nullptr);
    EXPECT_EQ(rig[a]->game_object_owner(77), 0u);
    EXPECT_FALSE(rig[a]->game_object_owned(77));
    // B holds A's object but does not replicate it: B's destroy does nothing.
    u32 id = crate(rig[a], 4);
    rig.settle(4);
    rig[b]->destroy_game_object(id);
    EXPECT_TRUE(rig[b]->game_object_exists(id));
    EXPECT_TRUE(rig[a]->verify());
    EXPECT_TRUE(rig[b]->verify());
}

TEST(GameObject, ChangesTravelAndAChangeWithinToleranceKeepsTheVersion) {
    SessionRig rig(objects_text, {A, B, C});
    rig.form_session();
    u32 id = crate(rig[a], 5);
    ASSERT_EQ(id, 0u);
    rig.settle(4);
    for (u32 peer : {b, c}) {
        EXPECT_EQ(count_of(rig[peer], id), 5);
        EXPECT_EQ(rig[peer]->game_object_owner(id), A);
    }
    set_count(rig[a], id, 7); // within the tolerance of 2
    EXPECT_EQ(rig[a]->find_object(id)->version, 0u);
    EXPECT_EQ(count_of(rig[a], id), 5);
    set_count(rig[a], id, 9);
    EXPECT_EQ(rig[a]->find_object(id)->version, 1u);
    EXPECT_EQ(rig[a]->find_object(id)->stamps[0], 1u);
    rig.settle(8);
    for (u32 peer : {b, c})
        EXPECT_EQ(count_of(rig[peer], id), 9);
    // Each member acknowledged the version it holds.
    for (const SessionPeer& member : rig[a]->members()) {
        if (member.objects) {
            EXPECT_EQ(member.objects[0].state, object_established);
            EXPECT_EQ(member.objects[0].acked_version, 1u);
        }
    }
    // B's own object travels from B's slot.
    EXPECT_EQ(crate(rig[b], 2), 0x1000u);
    rig.settle(4);
    EXPECT_EQ(count_of(rig[c], 0x1000), 2);
    EXPECT_EQ(rig[c]->game_object_owner(0x1000), B);
    for (u32 peer : {a, b, c}) {
        EXPECT_FALSE(rig[peer].broken(A) || rig[peer].broken(B) || rig[peer].broken(C));
        EXPECT_TRUE(rig[peer]->verify());
    }
}

// Fills the reliable queue from one peer to another past 80 % with calls the receiver reads.
void fill_queue(SessionRig& rig, u32 from, u32 to) {
    Bytes filler;
    for (u32 i = 0; i < 367; ++i)
        filler = filler + rpc_call(0, i & 0xFF);
    for (u32 i = 0; i < 48; ++i)
        rig.send_raw(from, to, filler);
    ASSERT_GT(rig[from].connection.reliable_buffer_fill(rig[to].id), 0.8f);
}

// Destroys old and brings the peer's free-id ring round to its id with crates made and destroyed
// at once (others: the peer's other objects, which hold their ids); a mover takes the id.
u32 mover_reusing(SessionRig& rig, u32 peer, u32 old, u32 others) {
    rig[peer]->destroy_game_object(old);
    for (u32 k = 0; k + 1 + others < max_object_ids; ++k)
        rig[peer]->destroy_game_object(crate(rig[peer], 1));
    f32 origin[3] = {1, 2, 3};
    return create(rig[peer], "mover", 0, origin, 12);
}

// The host's own object, and in the relaying mode also a member's object whose destruction the
// host relays.
TEST(GameObject, ASynchronizingMemberThatNeverGotTheCreationIsNotToldOfTheDestruction) {
    for (u32 mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        SessionRig rig((mode ? "session_mode 1\n" : "") + objects_text, {A, B, D});
        rig.form_session(2);
        std::vector<u32> ids = {crate(rig[a], 1)};
        if (mode)
            ids.push_back(crate(rig[b], 2));
        rig.settle(4);
        // A's reliable queue to D is more than 80 % full, of calls that D's receiver reads.
        Bytes filler;
        for (u32 i = 0; i < 367; ++i)
            filler = filler + rpc_call(0, i & 0xFF);
        for (u32 i = 0; i < 48; ++i)
            rig.send_raw(a, 2, filler);
        ASSERT_GT(rig[a].connection.reliable_buffer_fill(D), 0.8f);
        rig[a]->add_peer(D);
        for (u32 position = 0; position < ids.size(); ++position)
            EXPECT_EQ(rig[a]->members()[2].objects[position].state, object_create_owed);
        rig[a]->destroy_game_object(ids[0]);
        if (mode)
            rig[b]->destroy_game_object(ids[1]);
        rig.settle(30);
        EXPECT_FALSE(rig[2].broken(A));
        for (u32 id : ids) {
            EXPECT_FALSE(rig[2]->game_object_exists(id));
            EXPECT_FALSE(rig[a]->game_object_exists(id));
            EXPECT_FALSE(rig[b]->game_object_exists(id));
        }
        EXPECT_EQ(rig[2].member_ids(), (std::vector<PeerId>{A, B, D}));
        EXPECT_EQ(events_of(rig[a], game_object_sync_done).size(), 2u); // B, then D
    }
}

TEST(GameObject, ALeavingMembersObjectsAreDestroyedNewestFirst) {
    SessionRig rig(objects_text, {A, B, C});
    rig.form_session();
    std::vector<u32> ids = {crate(rig[b], 1), crate(rig[b], 2), crate(rig[b], 3)};
    rig[b]->destroy_game_object(ids[1]);
    ids = {ids[0], ids[2], crate(rig[b], 4)}; // the last reuses no number: the ring is FIFO
    rig.settle(4);
    for (u32 peer : {a, c}) {
        for (u32 id : ids)
            ASSERT_TRUE(rig[peer]->game_object_exists(id));
        rig[peer].events.clear();
    }
    rig[a]->remove_peer(B, rig[a].events_receiver);
    rig.settle(4);
    std::vector<Event> newest_first;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        newest_first.push_back({*it, game_object_destroyed, B});
    EXPECT_EQ(events_of(rig[a], game_object_destroyed), newest_first);
    EXPECT_EQ(events_of(rig[c], game_object_destroyed), newest_first);
    EXPECT_TRUE(rig[c]->verify());
}

TEST(GameObject, ModeOneRelaysThroughTheHost) {
    SessionRig rig("session_mode 1\n" + objects_text, {A, B, C});
    rig.form_session();
    u32 id = crate(rig[b], 6);
    rig.settle(4);
    EXPECT_EQ(count_of(rig[c], id), 6);
    EXPECT_EQ(rig[c]->game_object_owner(id), B);
    set_count(rig[b], id, 20);
    rig.settle(4);
    EXPECT_EQ(count_of(rig[a], id), 20);
    EXPECT_EQ(count_of(rig[c], id), 20);
    // The host moves B's object to C: B is told it lost it, C gains it and its changes reach B.
    rig[a]->migrate_game_object(id, C, rig[a].events_receiver);
    rig.settle(4);
    EXPECT_EQ(events_of(rig[b], game_object_migrated_away),
              (std::vector<Event>{{id, game_object_migrated_away, C}}));
    EXPECT_EQ(events_of(rig[c], game_object_migrated_to_me),
              (std::vector<Event>{{id, game_object_migrated_to_me, B}}));
    for (u32 peer : {a, b, c})
        EXPECT_EQ(rig[peer]->game_object_owner(id), C);
    set_count(rig[c], id, 30);
    rig.settle(4);
    EXPECT_EQ(count_of(rig[b], id), 30);
    rig[c]->destroy_game_object(id);
    rig.settle(4);
    for (u32 peer : {a, b, c}) {
        EXPECT_FALSE(rig[peer]->game_object_exists(id));
        EXPECT_FALSE(rig[peer].broken(A) || rig[peer].broken(B) || rig[peer].broken(C));
        EXPECT_TRUE(rig[peer]->verify());
    }
}

// In the relaying mode B takes over from the lost host A with its queue to C nearly full, and
// destroys its crate while C may still hold it unannounced: C is owed its creation and its
// destruction. B's free-id ring comes round to the crate's id (objects made and destroyed while
// owed, which C never needs), a mover takes it and B gives it to C at once. C reads the crate's
// end before the mover's creation and migration, and gains the mover.
TEST(GameObject, AMigratedObjectReusingAnIdComesAfterTheOldObjectsOwedDestruction) {
    SessionRig rig("session_mode 1\n" + objects_text, {A, B, C});
    rig.form_session();
    u32 old = crate(rig[b], 5);
    rig.settle(4);
    ASSERT_EQ(count_of(rig[c], old), 5);
    for (u32 peer : {b, c})
        rig[peer].connection.mark_broken(A);
    ASSERT_NO_FATAL_FAILURE(fill_queue(rig, b, c));
    rig[b]->migrate_game_session_host();
    rig[b]->remove_peer(A, rig[b].events_receiver);
    u32 mover = mover_reusing(rig, b, old, 0);
    ASSERT_EQ(mover, old);
    rig[b]->migrate_game_object(mover, C, rig[b].events_receiver);
    for (u32 frame = 0; frame < 60; ++frame) {
        rig.ticks.advance(0.05f);
        for (u32 peer : {b, c})
            rig[peer]->update_receive(0.05f, rig[peer].rpc, rig[peer].events_receiver);
        for (u32 peer : {b, c})
            rig[peer]->update_transmit();
    }
    EXPECT_FALSE(rig[b].broken(C));
    EXPECT_FALSE(rig[c].broken(B));
    u32 type = 0;
    ASSERT_NE(rig[c]->game_object_storage(mover, &type), nullptr);
    EXPECT_EQ(type, type_index(rig[c], "mover"));
    EXPECT_TRUE(rig[c]->game_object_owned(mover));
    EXPECT_EQ(rig[b]->game_object_owner(mover), C);
    EXPECT_EQ(events_of(rig[c], game_object_migrated_to_me),
              (std::vector<Event>{{mover, game_object_migrated_to_me, B}}));
    for (u32 peer : {b, c})
        EXPECT_TRUE(rig[peer]->verify());
}

// A's reliable queue to D more than 80 % full, of calls that D's receiver reads.
// Without relaying, D joins while A's queue to it is nearly full, so the creation of A's new crate
// is owed to D. A gives the crate to B at once, which tells D of it and destroys it. The creation
// A owed must not follow: D would hold an object nobody else holds, and refuse the id's next use.
TEST(GameObject, ACreationOwedToAJoinerGoesNoMoreOnceItsObjectMigratedAway) {
    SessionRig rig(objects_text, {A, B, D});
    rig.form_session(2);
    ASSERT_NO_FATAL_FAILURE(fill_queue(rig, a, 2));
    rig[a]->add_peer(D);
    u32 id = crate(rig[a], 5);
    ASSERT_EQ(rig[a]->members()[2].objects[0].state, object_create_owed);
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    bool destroyed = false;
    for (u32 frame = 0; frame < 100; ++frame) {
        rig.step();
        if (!destroyed && rig[b]->game_object_owned(id)) {
            rig[b]->destroy_game_object(id);
            destroyed = true;
        }
    }
    ASSERT_TRUE(destroyed);
    for (u32 peer : {a, b, 2u}) {
        SCOPED_TRACE(peer);
        EXPECT_FALSE(rig[peer]->game_object_exists(id));
        for (u32 other : {a, b, 2u})
            EXPECT_FALSE(rig[peer].broken(rig[other].id)) << other;
        EXPECT_TRUE(rig[peer]->verify());
    }
    EXPECT_FALSE(rig[a]->is_synchronizing(D));
}

// Without relaying, D joins while A's queue to it is nearly full. A's crate reached D before the
// queue filled, so its destruction is owed behind the creation of a later crate; A's free-id ring
// comes round to the crate's id (objects made and destroyed while owed, which D never needs), a
// mover takes it and A gives it to D at once. D reads the crate's end before the mover's
// migration, and gains the mover.
TEST(GameObject, AMigrationToAJoinerComesAfterTheOwedDestructionOfTheIdsOldObject) {
    SessionRig rig(objects_text, {A, D});
    rig.form_session(1);
    rig[a]->add_peer(D);
    u32 old = crate(rig[a], 5);
    ASSERT_NO_FATAL_FAILURE(fill_queue(rig, a, 1));
    u32 kept = crate(rig[a], 6);
    u32 mover = mover_reusing(rig, a, old, 1);
    ASSERT_EQ(mover, old);
    rig[a]->migrate_game_object(mover, D, rig[a].events_receiver);
    rig.settle(100);
    EXPECT_FALSE(rig[a].broken(D));
    EXPECT_FALSE(rig[1].broken(A));
    u32 type = 0;
    ASSERT_NE(rig[1]->game_object_storage(mover, &type), nullptr);
    EXPECT_EQ(type, type_index(rig[1], "mover"));
    EXPECT_TRUE(rig[1]->game_object_owned(mover));
    EXPECT_EQ(rig[a]->game_object_owner(mover), D);
    EXPECT_EQ(count_of(rig[1], kept), 6);
    for (u32 peer : {a, 1u})
        EXPECT_TRUE(rig[peer]->verify());
}

TEST(GameObject, MigrationRaisesTheCounterAndMovesTheSmoothing) {
    SessionRig rig(objects_text, {A, B, C});
    rig.form_session();
    f32 origin[3] = {0, 0, 0};
    u32 id = create(rig[a], "mover", 0, origin, 12);
    rig.settle(4);
    ASSERT_NE(rig[b]->find_object(id)->interpolator, nullptr);
    // To the current owner: nothing at all.
    rig[a]->migrate_game_object(id, A, rig[a].events_receiver);
    EXPECT_EQ(rig[a]->find_object(id)->migration_counter, 0u);

    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    rig.settle(4);
    for (u32 peer : {a, b, c}) {
        EXPECT_EQ(rig[peer]->find_object(id)->migration_counter, 1u);
        EXPECT_EQ(rig[peer]->game_object_owner(id), B);
    }
    // B writes its object directly now; A, which lost it, smooths what arrives.
    EXPECT_EQ(rig[b]->find_object(id)->interpolator, nullptr);
    ASSERT_NE(rig[a]->find_object(id)->interpolator, nullptr);
    rig[a]->set_interpolation_lag_compensation(1.0f);
    f32 target[3] = {10, 0, 0};
    rig[b]->set_game_object_field(id, 0, target);
    f32 place[3];
    std::memcpy(place, rig[b]->game_object_storage(id, nullptr), 12);
    EXPECT_EQ(place[0], 10.0f);
    std::vector<f32> seen;
    for (u32 frame = 0; frame < 40; ++frame) {
        rig.step();
        std::memcpy(place, rig[a]->game_object_storage(id, nullptr), 12);
        seen.push_back(place[0]);
    }
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](f32 x) { return x > 0.5f && x < 9.5f; }));
    EXPECT_NEAR(seen.back(), 10.0f, 0.01f);
    // A destruction that carries the counter from before the migration is ignored.
    rig[c].deliver(B, object_destroyed(id, 0));
    EXPECT_TRUE(rig[c]->game_object_exists(id));
    EXPECT_FALSE(rig[c].broken(B));
}

TEST(GameObject, ALateJoinerGetsEverythingAndIsSynchronised) {
    SessionRig rig(objects_text, {A, B, C});
    rig.form_session(2);
    std::vector<u32> ids = {crate(rig[a], 1), crate(rig[a], 2), crate(rig[b], 3)};
    rig.settle(4);
    rig[a].events.clear();
    rig[b].events.clear();
    rig[a]->add_peer(C);
    rig.settle(8);
    for (u32 id : ids)
        EXPECT_TRUE(rig[c]->game_object_exists(id));
    EXPECT_EQ(count_of(rig[c], ids[2]), 3);
    EXPECT_EQ(events_of(rig[a], game_object_sync_done),
              (std::vector<Event>{{0, game_object_sync_done, C}}));
    EXPECT_EQ(events_of(rig[b], game_object_sync_done),
              (std::vector<Event>{{0, game_object_sync_done, C}}));
    EXPECT_FALSE(rig[a]->is_synchronizing(C));
    EXPECT_FALSE(rig[c].broken(A) || rig[c].broken(B) || rig[a].broken(C) || rig[b].broken(C));
}

// A member holds the objects once it acknowledged them: one that never answers (a made-up peer) is
// never reported synchronised, however long the creations have been out.
TEST(GameObject, SyncDoneWaitsForTheMembersAcknowledgements) {
    SessionRig rig(objects_text, {A, B});
    rig.form_session(1);
    crate(rig[a], 1);
    constexpr PeerId nobody = 0xF00;
    rig[a]->add_peer(nobody);
    rig[a]->add_peer(B);
    rig.settle(20);
    EXPECT_EQ(events_of(rig[a], game_object_sync_done),
              (std::vector<Event>{{0, game_object_sync_done, B}}));
    EXPECT_TRUE(rig[a]->is_synchronizing(nobody));
    EXPECT_EQ(rig[a]->members()[1].objects[0].state, object_create_sent);
}

// An object keeps its creator's slot when it migrates: a member that joins later learns of it from
// its current owner, the host or another member.
TEST(GameObject, ALateJoinerGetsAnObjectFromTheOwnerItMigratedTo) {
    for (u32 owner : {b, a}) {
        SCOPED_TRACE(owner);
        SessionRig rig(objects_text, {A, B, C, D});
        rig.form_session(3);
        u32 id = crate(rig[c], 5);
        rig.settle(4);
        rig[a]->migrate_game_object(id, rig[owner].id, rig[a].events_receiver);
        rig.settle(4);
        ASSERT_EQ(rig[c]->game_object_owner(id), rig[owner].id);
        set_count(rig[owner], id, 9);
        rig[a]->add_peer(D);
        rig.settle(8);
        EXPECT_EQ(rig[d]->game_object_owner(id), rig[owner].id);
        EXPECT_EQ(count_of(rig[d], id), 9);
        EXPECT_EQ(rig[d]->find_object(id)->migration_counter, 1u);
        for (u32 peer : {a, b, c})
            EXPECT_FALSE(rig[d].broken(rig[peer].id) || rig[peer].broken(D)) << peer;
        EXPECT_FALSE(rig[owner]->is_synchronizing(D));
        EXPECT_TRUE(rig[d]->verify());
    }
}

// What a migration does not explain is still refused: another member's slot at counter 0, or an
// owner that is not the sender.
TEST(GameObject, ACreationForAnotherMembersSlotOrOwnerIsRefused) {
    const struct {
        const char* name;
        u32 id;
        PeerId owner;
        u16 counter;
    } cases[] = {
        {"slot of A, counter 0", 0x0003, B, 0},
        {"slot of B, owner A", 0x1003, A, 0},
        {"slot of A, migrated, owner A", 0x0003, A, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SessionRig rig(objects_text, {A, B, C});
        rig.form_session();
        ASSERT_EQ(rig[b]->own_slot(), 1u);
        rig[c].deliver(B, crate_created(test.id, test.owner, 1, false, test.counter));
        EXPECT_TRUE(rig[c].broken(B));
        EXPECT_FALSE(rig[c]->game_object_exists(test.id));
    }
}

TEST(GameObject, ObjectsNoReliableMessageCarriesAreRefused) {
    // 1200 counts of one byte each: the full array does not fit in one reliable message.
    SessionRig rig(R"(
type count int bits=8 min=0
type counts array element=count max_size=1200
object heap update_rate=1 priority=1
field counts counts
)",
                   {A, B, C});
    rig.form_session(2);
    std::vector<u8> values(rig[a].config.object_types[0].storage_size, 0);
    u32 n = 1200;
    std::memcpy(values.data(), &n, 4);
    LogCapture log;
    EXPECT_EQ(rig[a]->create_game_object(0, values.data()), no_game_object);
    n = 10;
    std::memcpy(values.data(), &n, 4);
    u32 id = rig[a]->create_game_object(0, values.data());
    ASSERT_EQ(id, 0u);
    rig.settle(4);
    EXPECT_TRUE(rig[b]->game_object_exists(id));
    // Grown past what a message carries: a late joiner never gets it, told once in the log.
    n = 1200;
    std::memcpy(values.data(), &n, 4);
    rig[a]->set_game_object_field(id, 0, values.data());
    rig[a]->migrate_game_object(id, B, rig[a].events_receiver);
    EXPECT_EQ(rig[a]->game_object_owner(id), A);
    rig[a]->add_peer(C);
    rig.settle(6);
    EXPECT_FALSE(rig[c]->game_object_exists(id));
    EXPECT_EQ(rig[a]->members()[2].objects[0].state, object_not_sent);
    EXPECT_TRUE(rig[a]->is_synchronizing(C));
    u32 told = 0;
    for (const std::string& line : log.lines())
        told += line.find("object 0 does not fit") != std::string::npos;
    EXPECT_EQ(told, 1u);
}

// The transmit and update jobs on three workers, a task per member: every change arrives.
TEST(GameObject, ThreeMembersOnThePool) {
    SessionRig rig(objects_text, {A, B, C, D}, 3);
    rig.form_session();
    std::vector<std::pair<u32, u32>> objects; // owner peer, id
    for (u32 peer : {a, b, c, d}) {
        for (i32 n = 0; n < 3; ++n)
            objects.push_back({peer, crate(rig[peer], n)});
    }
    for (i32 frame = 0; frame < 10; ++frame) {
        for (auto [owner, id] : objects)
            set_count(rig[owner], id, 10 + 3 * frame);
        rig.step();
    }
    rig.settle(8);
    for (u32 peer : {a, b, c, d}) {
        for (auto [owner, id] : objects)
            EXPECT_EQ(count_of(rig[peer], id), 37) << peer << " " << id;
        EXPECT_TRUE(rig[peer]->verify());
    }
}

} // namespace
} // namespace korvalin::test
