// Which objects and queued calls go into a member's packets, in which order and with which fields,
// and how delivery reports move the member's records: a host with one member B whose Connection
// reports the message and packet states the test sets.
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"

#include <map>
#include <string>

namespace korvalin::test {
namespace {

// Unset states read as sent and not yet acknowledged.
class ScriptedConnection final : public Connection {
public:
    using Connection::Connection;
    u32 message_status(PeerId peer, u32 id) override { return look_up(messages, peer, id); }
    u32 packet_status(PeerId peer, u32 packet) override { return look_up(packets, peer, packet); }

    std::map<std::pair<PeerId, u32>, u32> messages;
    std::map<std::pair<PeerId, u32>, u32> packets;

private:
    static u32 look_up(const std::map<std::pair<PeerId, u32>, u32>& states, PeerId peer, u32 n) {
        auto it = states.find({peer, n});
        return it == states.end() ? message_sent : it->second;
    }
};

// "fast" objects score by time and priority, "still" ones never; calls carry one tag byte.
const char* const update_text = R"(
type flag bool
type count int bits=8 min=0
object fast update_rate=1 priority=1
field count count
field flag flag
object still
field count count
field flag flag
message note count
)";

struct UpdateRig {
    UpdateRig()
        : config(update_text), connection(hub.add(A), pool.jobs, 65536, 65536, false),
          session(create_game_session_object(nullptr, connection, pool.jobs, *config, A)) {
        session->set_session_id_seed(7);
        EXPECT_TRUE(session->make_game_session_host());
        session->add_peer(B);
    }
    ~UpdateRig() { destroy_game_session_object(session); }

    u32 type(const char* name) {
        return u32(&config.object(name) - config->object_types.data());
    }
    u32 create(const char* name) {
        const GameObjectType& object = config->object_types[type(name)];
        return session->create_game_object(type(name), config->default_fields(object));
    }
    void set_count(u32 id, i32 count) { session->set_game_object_field(id, 0, &count); }
    // The receive step, which runs the acknowledgement job, after time passes.
    void receive(f32 dt = 0.0f) {
        ticks.advance(dt);
        session->update_receive(dt, RpcReceiver{}, EventReceiver{});
    }
    const PeerObjectState& record(u32 position) { return member().objects[position]; }
    const SessionPeer& member() { return session->members()[1]; }
    void acknowledge_creations() {
        for (u32 j = 0; j < session->replicated_objects().size(); ++j)
            connection.messages[{B, record(j).create_message}] = message_acknowledged;
        receive();
    }
    void queue_call(u8 tag, f32 priority, u32 expected = 1) {
        u8 payload[2] = {0, tag};
        EXPECT_EQ(session->send_rpc_payload(B, payload, 2, false, priority), expected);
    }
    // One pass of one packet for B, read back: "object ID mask M" and "call TAG" in order.
    std::vector<std::string> write(u32 packet, u32 most = 1000) {
        void* handle = session->begin(default_allocator(), B);
        std::vector<std::string> out = write_with(handle, packet, most);
        default_allocator().deallocate(handle);
        return out;
    }
    std::vector<std::string> write_with(void* handle, u32 packet, u32 most) {
        Bytes bytes(most);
        bytes.resize(session->write(B, handle, packet, bytes.data(), most));
        return read(bytes);
    }
    std::vector<std::string> read(Bytes& bytes) {
        std::vector<std::string> out;
        BitStream reader;
        reader.init(bytes.data(), u32(bytes.size()));
        while (reader.bytes_left() > 0 && !reader.overflowed()) {
            u8 kind = reader.read_u8();
            if (kind == session_remote_call) {
                reader.read_u8();
                out.push_back("call " + std::to_string(reader.read_bits(8)));
            } else {
                EXPECT_EQ(kind, session_object_fields);
                u32 id = reader.read_bits(16);
                reader.read_bits(1); // the type index: two types
                u32 mask = reader.read_bits(2);
                if (mask & 1)
                    reader.read_bits(8);
                if (mask & 2)
                    reader.read_bits(1);
                out.push_back("object " + std::to_string(id) + " mask " + std::to_string(mask));
            }
            reader.align();
        }
        EXPECT_FALSE(reader.overflowed());
        return out;
    }
    bool has_data() {
        void* handle = session->begin(default_allocator(), B);
        bool result = session->has_data(handle, B);
        default_allocator().deallocate(handle);
        return result;
    }

    FakeTickSource ticks;
    JobPool pool{0};
    MemoryHub hub;
    LoadedConfig config;
    ScriptedConnection connection;
    GameSession* session;
};

using Items = std::vector<std::string>;

TEST(ObjectUpdates, ScoresOrderTheObjectsAndQueuedCallsGoBetween) {
    UpdateRig rig;
    u32 high = rig.create("fast"), low = rig.create("fast"), still = rig.create("still");
    rig.session->set_game_object_priority(high, B, 6.0f);
    rig.session->set_game_object_priority(low, B, 3.0f);
    rig.acknowledge_creations();
    for (u32 j = 0; j < 3; ++j)
        EXPECT_EQ(rig.record(j).state, object_established);
    // Acknowledged at their current version: nothing to send.
    EXPECT_FALSE(rig.has_data());
    for (u32 id : {still, low, high})
        rig.set_count(id, 5);
    rig.receive(1.0f); // scores 6, 3 and 0
    rig.queue_call(0, 0.0f);
    rig.queue_call(1, 1.0f);
    rig.queue_call(5, 5.0f);
    // After an acknowledged creation every field goes, the unchanged flag too.
    EXPECT_EQ(rig.write(1), (Items{"object " + std::to_string(high) + " mask 3", "call 5",
                                   "object " + std::to_string(low) + " mask 3", "call 1",
                                   "object " + std::to_string(still) + " mask 3", "call 0"}));
    for (u32 j = 0; j < 3; ++j)
        EXPECT_EQ(rig.record(j).packets[0], 1);
    // Every object's version is on its way: no candidate until something changes.
    EXPECT_FALSE(rig.has_data());
}

TEST(ObjectUpdates, AWriteThatRunsOutOfSpaceResumesWithTheSameObject) {
    UpdateRig rig;
    u32 first = rig.create("fast"), second = rig.create("fast");
    rig.acknowledge_creations();
    rig.set_count(first, 1);
    rig.set_count(second, 2);
    rig.receive(1.0f);
    void* handle = rig.session->begin(default_allocator(), B);
    // One object message takes 5 bytes here.
    Items one = rig.write_with(handle, 1, 7);
    Items other = rig.write_with(handle, 1, 7);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(other.size(), 1u);
    EXPECT_NE(one, other);
    EXPECT_FALSE(rig.session->has_data(handle, B));
    default_allocator().deallocate(handle);
}

TEST(ObjectUpdates, AChangeMakesAnAcknowledgedObjectACandidateScoringZero) {
    UpdateRig rig;
    u32 id = rig.create("fast");
    rig.acknowledge_creations();
    rig.set_count(id, 4);
    rig.receive(0.5f);
    EXPECT_EQ(rig.write(10).size(), 1u);
    rig.connection.packets[{B, 10}] = message_acknowledged;
    rig.receive();
    EXPECT_EQ(rig.record(0).acked_version, 1u);
    EXPECT_FALSE(rig.has_data());
    rig.receive(5.0f);
    rig.set_count(id, 9);
    // Scoring from the change (0), not from the send 5 s before (5): the call goes first. Only
    // the changed count follows an acknowledged version.
    rig.queue_call(7, 0.001f);
    EXPECT_EQ(rig.write(11), (Items{"call 7", "object " + std::to_string(id) + " mask 1"}));
}

TEST(ObjectUpdates, DeliveryReportsMoveTheInFlightPairs) {
    UpdateRig rig;
    u32 id = rig.create("fast");
    rig.acknowledge_creations();
    // Versions 1 to 7 in packets 101 to 107.
    for (u32 version = 1; version <= 7; ++version) {
        rig.set_count(id, i32(version));
        rig.receive(0.1f);
        ASSERT_EQ(rig.write(100 + version).size(), 1u);
    }
    rig.connection.packets[{B, 107}] = message_acknowledged;
    rig.receive();
    for (i32 packet : rig.record(0).packets)
        EXPECT_EQ(packet, -1);
    EXPECT_EQ(rig.record(0).acked_version, 7u);

    // A packet reported resent frees its pair; its fields go again.
    rig.set_count(id, 20);
    rig.receive(0.1f);
    ASSERT_EQ(rig.write(108).size(), 1u);
    EXPECT_FALSE(rig.has_data());
    rig.connection.packets[{B, 108}] = 3;
    rig.receive();
    EXPECT_EQ(rig.record(0).packets[0], -1);
    EXPECT_EQ(rig.record(0).acked_version, 7u);
    EXPECT_EQ(rig.write(109), (Items{"object " + std::to_string(id) + " mask 1"}));

    // Eight updates in flight: the ninth takes pair 0.
    for (u32 n = 0; n < 8; ++n) {
        rig.set_count(id, i32(30 + n));
        rig.receive(0.1f);
        ASSERT_EQ(rig.write(110 + n).size(), 1u);
    }
    EXPECT_EQ(rig.record(0).packets[0], 117);
    EXPECT_EQ(rig.member().overwritten_updates, 1u);
    EXPECT_EQ(rig.record(0).packet_versions[0], rig.session->find_object(id)->version);
}

TEST(ObjectUpdates, TheCallQueueKeepsTheHighestPrioritiesAndEmptiesAtTheEndOfAPacket) {
    UpdateRig rig;
    for (u8 tag = 0; tag < 20; ++tag)
        rig.queue_call(tag, 9.0f);
    rig.queue_call(99, 1.0f, 0);
    rig.queue_call(20, 9.0f); // the oldest of the nines goes
    Items expected;
    for (u32 tag = 20; tag >= 1; --tag)
        expected.push_back("call " + std::to_string(tag));
    EXPECT_EQ(rig.write(1), expected);

    rig.queue_call(1, 1.0f);
    rig.queue_call(2, 2.0f);
    EXPECT_TRUE(rig.has_data());
    rig.session->end_packet(B);
    EXPECT_FALSE(rig.has_data());
    EXPECT_EQ(rig.member().dropped_calls, 2u);
}

} // namespace
} // namespace korvalin::test
