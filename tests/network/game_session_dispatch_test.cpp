/*
 * Feeds hand-written session blocks to peers of an in-memory rig and checks what each receiver
 * then holds, reports and blames on the sender. Blocks take one of two ways in. deliver() hands
 * one straight to dispatch, with a chosen packet sequence and no call or event receiver in place.
 * send_raw() passes it through the connections, so it needs settle() before its effects, recorded
 * events and calls can be read. The sender's connection being broken is the sign of a fault, and
 * its staying whole is the sign that a block was late, foreign or early but legal. Many tests end
 * with verify(), the session's own consistency check.
 */
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"

#include <algorithm>

namespace korvalin::test {
namespace {

constexpr PeerId X = 0x5;
// Peer indices in the rigs below: A hosts B and C; X is a stranger with a connection.
constexpr u32 x = 3;

// Reads the crate's first field, its count, out of the raw object storage at the offset the
// configuration gives. -1 means the peer holds no such object; it can't be mistaken for a count,
// whose configured minimum is 0.
i32 crate_count_of(SessionPeerUnderTest& peer, u32 id) {
    u32 type;
    u8* storage = peer->game_object_storage(id, &type);
    if (!storage)
        return -1;
    i32 count;
    // The storage is plain bytes, so the value is copied out rather than read through a cast
    // pointer.
    std::memcpy(&count, storage + peer.config.object_types[type].field_offset(0), 4);
    return count;
}

// The sender is an index into the rig's peers, not a PeerId; the loop below turns it into an id.
struct Delivery {
    u32 from;
    Bytes block;
};

// One row of the table: the blocks go to one receiver in order. Where there are two, the first
// sets up what the last is judged against, such as a crate that is already held.
struct MalformedCase {
    const char* name;
    u32 receiver;
    std::vector<Delivery> blocks;
    bool broken; // the last block's sender
};

// Each row may break the last sender's connection, but none may change the receiver's session:
// host, members and free ids must come out as they went in, whether the block was refused, read
// past or accepted.
TEST(GameSessionDispatch, MalformedBlocksAndTheirSenders) {
    const u32 sid = 7; // any: the lists below are judged by their shape
    LoadedConfig probe(session_config_text);
    // A call's index byte is its position among the configuration's messages. It is worked out
    // from a separately loaded configuration because the rigs are made later, one for each row.
    const u8 secret = u8(&probe.message("secret") - probe->messages.data());
    // An object id carries its creator's slot in the top four bits: 0x0001 is from A's slot 0,
    // 0x1000 from B's slot 1 and 0x2001 from C's slot 2. A peer list names the host first. Its
    // last argument overrides the count written, so the list cut short claims 3 members and holds
    // 2. In the type 10 row, the session_ended byte from the host would end the session if the
    // block were read on, which the active() check would show.
    const MalformedCase cases[] = {
        {"REMOVED from a non-host", b, {{c, {session_removed}}}, true},
        {"SESSION_ENDED from a stranger", b, {{x, {session_ended}}}, true},
        {"PEER_LIST to the host", a, {{b, peer_list(sid, {{B, 1}, {A, 0}})}}, true},
        {"PEER_LIST from a stranger after joining",
         b,
         {{x, peer_list(sid, {{X, 0}, {B, 1}})}},
         true},
        {"PEER_LIST of no member", b, {{a, peer_list(sid, {}, 0)}}, true},
        {"PEER_LIST naming a peer twice", b, {{a, peer_list(sid, {{A, 0}, {B, 1}, {B, 2}})}}, true},
        {"PEER_LIST giving a slot twice", b, {{a, peer_list(sid, {{A, 0}, {B, 1}, {C, 1}})}}, true},
        {"PEER_LIST cut short", b, {{a, peer_list(sid, {{A, 0}, {B, 1}}, 3)}}, true},
        {"PEER_LIST making the receiver host", b, {{a, peer_list(sid, {{B, 1}, {A, 0}})}}, true},
        {"PEER_LIST leaving the receiver out", b, {{a, peer_list(sid, {{A, 0}, {C, 2}})}}, true},
        {"a leave request to a member", b, {{c, {session_leave_request}}}, true},
        {"OBJECT_DESTROYED of an id not held", b, {{c, object_destroyed(5)}}, true},
        // It took an object the receiver has yet to hear of from its creator, and ended it.
        {"OBJECT_DESTROYED by the host of an id not held", b, {{a, object_destroyed(5)}}, false},
        {"OBJECT_DESTROYED by another than its owner",
         b,
         {{c, crate_created(0x2001, C, 1, 0)}, {a, object_destroyed(0x2001, 0)}},
         true},
        // It migrated to the sender since, which this peer has yet to hear.
        {"OBJECT_DESTROYED by a later owner",
         b,
         {{c, crate_created(0x2001, C, 1, 0)}, {a, object_destroyed(0x2001, 1)}},
         false},
        {"type 10 ends the block quietly", b, {{a, Bytes{10, session_ended}}}, false},
        {"OBJECT_CREATED of another member's slot", b, {{c, crate_created(0x0001, C, 1, 0)}}, true},
        {"OBJECT_CREATED for another owner", b, {{c, crate_created(0x2001, A, 1, 0)}}, true},
        {"OBJECT_CREATED of the receiver's slot", b, {{c, crate_created(0x1000, C, 1, 0)}}, true},
        {"OBJECT_CREATED of a held object for another owner",
         b,
         {{c, crate_created(0x2001, C, 1, 0)}, {c, crate_created(0x2001, A, 1, 0)}},
         true},
        // A new host's lists dropped the receiver and admitted it again: the owner sends it again.
        {"OBJECT_CREATED again by its owner, as it is held",
         b,
         {{c, crate_created(0x2001, C, 1, 0)}, {c, crate_created(0x2001, C, 1, 0)}},
         false},
        {"OBJECT_CREATED of its own object", b, {{c, crate_created(0x2001, C, 1, 0)}}, false},
        {"OBJECT_FIELDS from a non-owner is read past",
         b,
         {{c, crate_created(0x2001, C, 1, 0)}, {a, crate_count(0x2001, 9) + broken_connection(C)}},
         false},
        {"a non-member's session-only call is read past",
         b,
         {{x, rpc_call(secret, 3, true, sid) + rpc_call(secret, 4, true, sid)}},
         false},
    };
    for (const MalformedCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh rig for each row, so that a connection broken by one row can't affect the next.
        SessionRig rig(session_config_text, {A, B, C, X});
        // The 3 counts the host: B and C are admitted, and X stays outside.
        rig.form_session(3);
        SessionPeerUnderTest& receiver = rig[row.receiver];
        // deliver() goes round the connection, so the receiver's endpoint for X is made by hand
        // before its broken state is asked for.
        receiver.connection.ensure_endpoint(X);
        std::vector<PeerId> before = receiver.member_ids();
        for (const Delivery& delivery : row.blocks)
            receiver.deliver(rig[delivery.from].id, delivery.block);
        PeerId sender = rig[row.blocks.back().from].id;
        // Blame falls on whoever sent the last block, even where that block names another peer as
        // owner.
        EXPECT_EQ(receiver.broken(sender), row.broken);
        EXPECT_TRUE(receiver->active());
        EXPECT_EQ(receiver->game_session_host(), A);
        EXPECT_EQ(receiver.member_ids(), before);
        // The receiver's slot spans 12 bits of id, 4096 in all. A creation accepted in its range,
        // such as 0x1000 sent to B, would have used one up.
        EXPECT_EQ(receiver->free_object_ids().size(), 4096u);
        EXPECT_TRUE(receiver->verify());
    }
}

// A creation that runs out while its fields are being read must be undone as a whole, not left
// behind half filled.
TEST(GameSessionDispatch, RejectedCreationsLeaveNoObject) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    Bytes whole = crate_created(0x2001, C, 3, 1);
    // Count and flag take 8 + 1 bits, so the flag's bit is alone in the last byte. Without that
    // byte the id, owner and count can still be read, and the failure comes only at the flag.
    rig[b].deliver(C, Bytes(whole.begin(), whole.end() - 1));
    EXPECT_TRUE(rig[b].broken(C));
    EXPECT_FALSE(rig[b]->game_object_exists(0x2001));
    EXPECT_TRUE(rig[b]->verify());
}

// Updates are ordered by packet sequence. An older one is dropped without blame, since packets may
// overtake each other.
TEST(GameSessionDispatch, FieldUpdatesFromOlderPacketsChangeNothing) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    rig[b].deliver(C, crate_created(0x2001, C, 1, 0));
    ASSERT_EQ(crate_count_of(rig[b], 0x2001), 1);
    rig[b].deliver(C, crate_count(0x2001, 5), 12);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 5);
    // Sequence 10 is older than the 12 already applied, so the count stays 5.
    rig[b].deliver(C, crate_count(0x2001, 7), 10);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 5);
    // The same sequence is not older: one packet may hold several updates of an object, and the
    // later one in it counts, here 9.
    rig[b].deliver(C, crate_count(0x2001, 9), 12);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 9);
    EXPECT_TRUE(rig[b]->game_object_updated(0x2001));
    EXPECT_FALSE(rig[b].broken(C));
}

// In mode 1 the host may pass on an update of an object it doesn't own, so a sender that is
// neither owner nor host is the one to ignore. The sequences rise from 1 to 3, so that packet
// order can't be what decides.
TEST(GameSessionDispatch, RelayedUpdatesComeFromTheOwnerOrTheHostOnly) {
    constexpr PeerId D = 0xD;
    SessionRig rig("session_mode 1\n" + std::string(session_config_text), {A, B, C, D});
    rig.form_session();
    rig[b].deliver(A, crate_created(0x2001, C, 1, 0));
    ASSERT_TRUE(rig[b]->game_object_exists(0x2001));
    // Mode 1 updates carry no type index.
    auto count = [](u32 value) {
        return Message()
            .byte(session_object_fields)
            .bits(0x2001, 16)
            .bits(0b001, 3)
            .bits(value, 8)
            .bytes();
    };
    // D's update must be read to its exact end though it is not applied; otherwise the
    // broken-connection report behind it would be missed.
    rig[b].deliver(D, count(4) + broken_connection(C), 1);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 1);
    EXPECT_FALSE(rig[b].broken(D));
    EXPECT_EQ(rig[b]->broken_report_count(), 1u); // the block was read on
    rig[b].deliver(A, count(5), 2);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 5);
    rig[b].deliver(C, count(6), 3);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 6);
}

// In the relaying mode a held object's creation may come again once the host changed: from its
// owner or the host, stating what is held, or a later migration (one a lost host did not pass
// on), which it then is. Any other claim is a fault and changes nothing.
TEST(GameSessionDispatch, AHeldObjectIsAnnouncedAgainOnlyByItsOwnerOrTheHost) {
    // With two types the index is one bit, so 1 - crate_type() is the mover's. The id, counter and
    // owner match the held crate, which leaves the type as the one thing wrong.
    const Bytes mover_of_c = Message()
                                 .byte(session_object_created)
                                 .bits(1 - crate_type(), 1)
                                 .bits(0x2001, 16)
                                 .u16be(0)
                                 .u64be(C)
                                 .bytes();
    const struct {
        const char* name;
        u32 from;
        Bytes block;
        bool broken;
        // The owner and count expected afterwards. The defaults are what the first creation
        // leaves, so a row that changes nothing omits them.
        PeerId owner = C;
        i32 count = 1; // what is held: a creation sent again brings no values, a later one does
    } cases[] = {
        {"by its owner", c, crate_created(0x2001, C, 9, 0), false},
        {"by the host", a, crate_created(0x2001, C, 9, 0), false},
        {"by another member", d, crate_created(0x2001, C, 9, 0), true},
        {"by its owner for another", c, crate_created(0x2001, D, 9, 0), true},
        {"by the host for itself", a, crate_created(0x2001, A, 9, 0), true},
        {"as migrated since, by its owner", c, crate_created(0x2001, C, 9, 0, 1), false, C, 9},
        {"as migrated since, by its new owner", d, crate_created(0x2001, D, 9, 0, 1), false, D, 9},
        {"as migrated since, by another member", d, crate_created(0x2001, C, 9, 0, 1), true},
        {"as another type", c, mover_of_c, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SessionRig rig("session_mode 1\n" + std::string(session_config_text), {A, B, C, D});
        rig.form_session();
        // In this mode B sends only to its host: its endpoints of the others come with their
        // first packets.
        rig[b].connection.ensure_endpoint(C);
        rig[b].connection.ensure_endpoint(D);
        // The host announces C's crate with count 1. The rows then send 9, so a count of 9 shows
        // that the second creation's values were taken.
        rig[b].deliver(A, crate_created(0x2001, C, 1, 0));
        rig[b].deliver(rig[row.from].id, row.block);
        EXPECT_EQ(rig[b].broken(rig[row.from].id), row.broken);
        EXPECT_EQ(rig[b]->game_object_owner(0x2001), row.owner);
        EXPECT_EQ(crate_count_of(rig[b], 0x2001), row.count);
        EXPECT_TRUE(rig[b]->verify());
    }
}

// The relayed updates came in the old host's packet order; the new host numbers its packets apart,
// and they must not look older.
TEST(GameSessionDispatch, RelayedUpdatesFollowTheNewHostsPacketOrder) {
    SessionRig rig("session_mode 1\n" + std::string(session_config_text), {A, B, C});
    rig.form_session();
    auto count = [](u32 id, u32 value) {
        return Message()
            .byte(session_object_fields)
            .bits(id, 16)
            .bits(0b001, 3)
            .bits(value, 8)
            .bytes();
    };
    rig[b].deliver(A, crate_created(0x0001, A, 1, 0) + crate_created(0x2001, C, 1, 0));
    // Sequence 500 is far above the 3 used by the new host below; if the two were compared, both
    // of C's updates would be dropped as old.
    rig[b].deliver(A, count(0x0001, 5) + count(0x2001, 5), 500);
    ASSERT_EQ(crate_count_of(rig[b], 0x2001), 5);
    rig[b].connection.ensure_endpoint(C);
    // C names itself first, which makes it host. The slots stay as they were, so the ids already
    // in use still belong to the same members.
    rig[b].deliver(C, peer_list(rig[b]->session_id(), {{C, 2}, {A, 0}, {B, 1}}));
    ASSERT_EQ(rig[b]->game_session_host(), C);
    // Covers both kinds of object: 0x0001 belongs to A and is relayed by C, while 0x2001 is C's
    // own.
    rig[b].deliver(C, count(0x0001, 6) + count(0x2001, 6), 3);
    EXPECT_EQ(crate_count_of(rig[b], 0x0001), 6);
    EXPECT_EQ(crate_count_of(rig[b], 0x2001), 6);
    EXPECT_FALSE(rig[b].broken(C));
}

// The full form carries the type and values after the new owner and counter, so a peer that has
// never heard of the object can create it from the migration alone.
TEST(GameSessionDispatch, AFullMigrationOfAnUnheldObjectCreatesItAndPassesItOn) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    Bytes full = Message()
                     .byte(session_object_migrated)
                     .bits(0x2003, 16)
                     .bits(1, 1)
                     .u64be(B)
                     .u16be(2)
                     .bits(crate_type(), 1)
                     .u32be(9)
                     .bits(42, 8)
                     .bits(1, 1)
                     .bytes();
    // Sent through the connections, because B has to record events and then transmit the news to
    // C.
    rig.send_raw(a, b, full);
    rig.settle(4);
    // Forming the session records events too, so the list is narrowed to this object before it is
    // compared in order.
    std::vector<Event> seen;
    for (const Event& event : rig[b].events) {
        if (event.object == 0x2003)
            seen.push_back(event);
    }
    std::vector<Event> expected = {{0x2003, game_object_created, B},
                                   {0x2003, game_object_migrated_away, B},
                                   {0x2003, game_object_migrated_to_me, B}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(rig[b]->game_object_owned(0x2003));
    EXPECT_EQ(crate_count_of(rig[b], 0x2003), 42);
    // The new owner tells the members other than the host; its record waits for the delivery.
    EXPECT_EQ(rig[c]->game_object_owner(0x2003), B);
    EXPECT_EQ(crate_count_of(rig[c], 0x2003), 42);
    EXPECT_FALSE(rig[c].broken(B));
    EXPECT_EQ(rig[b]->members()[2].objects[0].state, u32(object_migrate_sent));
    EXPECT_TRUE(rig[b]->verify());
    EXPECT_TRUE(rig[c]->verify());
}

TEST(GameSessionDispatch, NonMembersSessionOnlyCallsAreSkippedOthersReachTheReceiver) {
    SessionRig rig(session_config_text, {A, B, C, X});
    rig.form_session(3);
    u8 secret = rig.message_index("secret"), hello = rig.message_index("hello");
    // Calls are taken in a receive step, hence send_raw(). The session-only call has to be skipped
    // at its full length, session id included, for the one behind it to be found.
    rig.send_raw(x, b, rpc_call(secret, 1, true, 3) + rpc_call(hello, 2));
    rig.settle(4);
    ASSERT_EQ(rig[b].calls.size(), 1u);
    EXPECT_EQ(rig[b].calls[0].sender, X);
    EXPECT_EQ(rig[b].calls[0].message, hello);
    EXPECT_FALSE(rig[b].broken(X));
}

TEST(GameSessionDispatch, KeptMessagesAreReplayedWhenTheSenderJoins) {
    SessionRig rig(session_config_text, {A, B, C});
    // form_session() would admit every peer; here C must still be outside when B's message reaches
    // it.
    rig[a]->set_session_id_seed(3);
    ASSERT_TRUE(rig[a]->make_game_session_host());
    rig[a]->add_peer(B);
    rig.settle();
    // B's creation reaches C before C knows B: read past, kept.
    rig.send_raw(b, c, crate_created(0x1001, B, 4, 1));
    rig.settle(4);
    EXPECT_FALSE(rig[c]->game_object_exists(0x1001));
    EXPECT_EQ(rig[c]->pending_sender_count(), 1u);
    rig[a]->add_peer(C);
    rig.settle(4);
    EXPECT_TRUE(rig[c]->game_object_exists(0x1001));
    EXPECT_EQ(crate_count_of(rig[c], 0x1001), 4);
    EXPECT_EQ(rig[c]->pending_sender_count(), 0u);
    // The replay happens while C is receiving, so the creation is reported as an ordinary event
    // from B.
    EXPECT_NE(std::find(rig[c].events.begin(), rig[c].events.end(),
                        Event{0x1001, game_object_created, B}),
              rig[c].events.end());
    EXPECT_TRUE(rig[c]->verify());
}

TEST(GameSessionDispatch, KeptMessagesExpireAfterThirtySeconds) {
    SessionRig rig(session_config_text, {A, B, C});
    rig[a]->set_session_id_seed(3);
    ASSERT_TRUE(rig[a]->make_game_session_host());
    rig[a]->add_peer(B);
    rig.settle();
    rig.send_raw(b, c, crate_created(0x1001, B, 4, 1));
    rig.settle(4);
    ASSERT_EQ(rig[c]->pending_sender_count(), 1u);
    // The jump moves the tick source alone, while each step passes 0.05 s. Since the message came
    // during the four settling frames, it is 29.05 to 29.2 s old at the first check and 30.1 to
    // 30.25 s at the second.
    rig.ticks.advance(29.0);
    rig.step();
    EXPECT_EQ(rig[c]->pending_sender_count(), 1u);
    rig.ticks.advance(1.0);
    rig.step();
    EXPECT_EQ(rig[c]->pending_sender_count(), 0u);
    EXPECT_EQ(rig[c]->drops().pending_expired, 1u);
    // B's own session holds no such crate, as only raw bytes were sent, so nothing but the expired
    // message could have brought it to C.
    rig[a]->add_peer(C);
    rig.settle(4);
    EXPECT_TRUE(rig[c]->in_session());
    EXPECT_FALSE(rig[c]->game_object_exists(0x1001));
}

TEST(GameSessionDispatch, KeptSendersAreBounded) {
    SessionRig rig(session_config_text, {C});
    // The bound is inclusive: max_pending_senders + 3 different strangers send one block each, and
    // three find no room.
    for (PeerId stranger = 1; stranger <= max_pending_senders + 3; ++stranger)
        rig[0].deliver(0x100 + stranger, broken_connection(A));
    EXPECT_EQ(rig[0]->pending_sender_count(), max_pending_senders);
    EXPECT_EQ(rig[0]->drops().pending_senders, 3u);
}

// B talks to the host alone, and C must learn of both the creation and the end through A, with B
// still named as the owner.
TEST(GameSessionDispatch, TheRelayingHostPassesCreationsAndDestructionsOn) {
    SessionRig rig("session_mode 1\n" + std::string(session_config_text), {A, B, C});
    rig.form_session();
    rig.send_raw(b, a, crate_created(0x1001, B, 6, 0));
    rig.settle(4);
    EXPECT_TRUE(rig[a]->game_object_exists(0x1001));
    EXPECT_TRUE(rig[c]->game_object_exists(0x1001));
    EXPECT_EQ(rig[c]->game_object_owner(0x1001), B);
    EXPECT_EQ(crate_count_of(rig[c], 0x1001), 6);
    EXPECT_EQ(rig[a]->replicated_objects().size(), 1u);
    EXPECT_FALSE(rig[c].broken(A));

    rig.send_raw(b, a, object_destroyed(0x1001));
    rig.settle(4);
    EXPECT_FALSE(rig[a]->game_object_exists(0x1001));
    EXPECT_FALSE(rig[c]->game_object_exists(0x1001));
    // The host's replication list must shrink with the destruction, or it would go on holding an
    // object that is gone.
    EXPECT_EQ(rig[a]->replicated_objects().size(), 0u);
    std::vector<Event> created_then_destroyed = {{0x1001, game_object_created, B},
                                                 {0x1001, game_object_destroyed, B}};
    std::vector<Event> seen;
    for (const Event& event : rig[c].events) {
        if (event.object == 0x1001)
            seen.push_back(event);
    }
    // Exact equality also shows that C got each relayed message once.
    EXPECT_EQ(seen, created_then_destroyed);
    EXPECT_TRUE(rig[a]->verify());
    EXPECT_TRUE(rig[c]->verify());
}

TEST(GameSessionDispatch, AMigratedObjectIgnoresOlderDestructions) {
    SessionRig rig(session_config_text, {A, B, C});
    rig.form_session();
    rig[b].deliver(C, crate_created(0x2001, C, 2, 0));
    Bytes migrate = Message()
                        .byte(session_object_migrated)
                        .bits(0x2001, 16)
                        .bits(0, 1)
                        .u64be(B)
                        .u16be(1)
                        .bytes();
    // The type byte, 2 bytes of id, 1 for the lone bit padded to a byte, 8 of owner and 2 of
    // counter make 14. The 0 bit marks the short form, without type or values, which relies on the
    // receiver holding the object.
    ASSERT_EQ(migrate.size(), 14u);
    rig[b].deliver(A, migrate);
    EXPECT_FALSE(rig[b].broken(A));
    EXPECT_TRUE(rig[b]->game_object_owned(0x2001));
    EXPECT_EQ(rig[b]->replicated_objects().size(), 1u);
    // C's destruction carries the counter before the migration.
    rig[b].deliver(C, object_destroyed(0x2001, 0));
    // Counter 0 is behind the 1 set by the migration, so the destruction is late news: it is
    // ignored, and C is not blamed for it.
    EXPECT_TRUE(rig[b]->game_object_exists(0x2001));
    EXPECT_FALSE(rig[b].broken(C));
    // From anyone but the host, a short migration is refused.
    rig[b].deliver(C, migrate);
    EXPECT_TRUE(rig[b].broken(C));
    EXPECT_TRUE(rig[b]->verify());
}

} // namespace
} // namespace korvalin::test
