// What the game-session tests share: peers with their own Connection over one in-memory hub, a
// fake clock and a serial dispatcher, that record the session events and remote calls they get;
// and the session messages written by hand, bit by bit, as a peer would send them.
#pragma once

#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/field_encoding.h"
#include "network/game_session.h"
#include "network/network_backend.h"
#include "tests/network/byte_strings.h"
#include "tests/network/network_config_fixture.h"
#include "tests/support/doubles/fake_tick_source.h"
#include "tests/support/doubles/memory_hub.h"
#include "tests/support/job_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace korvalin::test {

// Two object types (one with an interpolated field) and two calls, one of them session-only.
inline const char* const session_config_text = R"(
type flag bool
type count int bits=8 min=0
type place vector3 bits=16 min=-100 max=100 interpolated snap_threshold=50
type label string
object crate
field count count
field label label
field flag flag
object mover
field place place
field count count
message hello count
message secret session_only count
)";

// A backend over the hub that keeps the other peer's endpoint in use; its invalid id is 0.
class PairBackend final : public NetworkBackend {
public:
    PairBackend(MemoryHub& hub, PeerId id, PeerId other)
        : transport_(hub.add(id)), id_(id), other_(other) {}
    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override { return id_; }
    PeerId invalid_peer_id() override { return 0; }
    void update(float) override {}
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet& peers) override { peers.get_or_insert(other_); }
    bool configure(BinaryConfigValue, bool) override { return true; }

private:
    NetworkTransport& transport_;
    PeerId id_, other_;
};

struct Event {
    u32 object;
    GameSessionEvent event;
    PeerId peer;
    bool operator==(const Event&) const = default;
};

struct Call {
    PeerId sender;
    u32 message;
};

struct SessionPeerUnderTest {
    SessionPeerUnderTest(MemoryHub& hub, JobDispatcher& jobs, const NetworkConfig& config,
                         PeerId id)
        : id(id), connection(hub.add(id), jobs, 65536, 65536, false),
          session(create_game_session_object(nullptr, connection, jobs, config, id)),
          config(config) {
        SessionPeerUnderTest* self = this;
        events_receiver.function = &SessionPeerUnderTest::on_event;
        std::memcpy(events_receiver.context, &self, sizeof self);
        rpc.function = &SessionPeerUnderTest::on_call;
        std::memcpy(rpc.context, &self, sizeof self);
    }
    ~SessionPeerUnderTest() { destroy_game_session_object(session); }

    static SessionPeerUnderTest* from(void* context) {
        SessionPeerUnderTest* self;
        std::memcpy(&self, context, sizeof self);
        return self;
    }
    static void on_event(void* context, u32 object, GameSessionEvent event, PeerId peer) {
        from(context)->events.push_back({object, event, peer});
    }
    // Reads a whole call: its index byte, a session id for a session-only one, its arguments.
    static const u8* on_call(void* context, PeerId sender, const u8* bytes, u32 left) {
        SessionPeerUnderTest* self = from(context);
        BitStream reader;
        reader.init(const_cast<u8*>(bytes), left);
        if (!skip_rpc_message(self->config, reader) || reader.overflowed())
            return nullptr;
        self->calls.push_back({sender, bytes[0]});
        if (self->on_call_read)
            self->on_call_read(self->calls.back());
        return bytes + reader.bytes_used();
    }

    GameSession& operator*() { return *session; }
    GameSession* operator->() { return session; }
    // A block as if the connection had delivered it; outside a receive step, so no receiver is
    // on the stacks: remote calls end the block and events go nowhere.
    void deliver(PeerId sender, const Bytes& block, u32 sequence = 1, f32 delay = 0) {
        session->dispatch(sender, sequence, block.data(), u32(block.size()), delay);
    }
    bool broken(PeerId peer) { return connection.is_broken(peer); }
    // The object's first field as an i32 (the tests' counters); -1 when the peer holds no such
    // object.
    i32 first_field(u32 object) {
        u32 type = 0;
        const u8* storage = session->game_object_storage(object, &type);
        i32 value = -1;
        if (storage)
            std::memcpy(&value, storage + config.object_types[type].field_offset(0), 4);
        return value;
    }
    std::vector<PeerId> member_ids() const {
        std::vector<PeerId> out;
        for (const SessionPeer& member : session->members())
            out.push_back(member.id);
        return out;
    }

    PeerId id;
    Connection connection;
    GameSession* session;
    const NetworkConfig& config;
    RpcReceiver rpc;
    EventReceiver events_receiver;
    std::vector<Event> events;
    std::vector<Call> calls;
    // Called with each call as it is read, for a test that checks what held at that moment.
    std::function<void(const Call&)> on_call_read;
};

// A fixed number of peers on one hub; peer 0 is usually the host.
struct SessionRig {
    // workers: the thread pool's, for the transmit and update jobs (0: the calling thread).
    explicit SessionRig(const std::string& text, std::vector<PeerId> ids, u32 workers = 0)
        : pool(workers), config(text) {
        for (PeerId id : ids)
            peers.push_back(std::make_unique<SessionPeerUnderTest>(hub, pool.jobs, *config, id));
    }

    SessionPeerUnderTest& operator[](u32 i) { return *peers[i]; }
    // The index byte of a call, its position among the configuration's messages.
    u8 message_index(const char* name) {
        return u8(&config.message(name) - config->messages.data());
    }

    // One frame: time passes, every peer receives, then every peer transmits.
    void step(f32 dt = 0.05f) {
        ticks.advance(dt);
        for (auto& peer : peers)
            peer->session->update_receive(dt, peer->rpc, peer->events_receiver);
        for (auto& peer : peers)
            peer->session->update_transmit();
    }
    // Bytes sent from one peer to another as one reliable message, through their connections.
    void send_raw(u32 from, u32 to, const Bytes& bytes) {
        peers[from]->connection.send_reliable(peers[to]->id, bytes.data(), u32(bytes.size()));
    }
    void settle(u32 frames = 12) {
        for (u32 i = 0; i < frames; ++i)
            step();
    }
    // Peer 0 hosts and admits the next ones (all by default), and every list is out.
    void form_session(u32 members = 0) {
        peers[0]->session->set_session_id_seed(7);
        ASSERT_TRUE(peers[0]->session->make_game_session_host());
        for (u32 i = 1; i < (members ? members : peers.size()); ++i)
            peers[0]->session->add_peer(peers[i]->id);
        settle();
    }

    FakeTickSource ticks;
    JobPool pool;
    MemoryHub hub;
    LoadedConfig config;
    std::vector<std::unique_ptr<SessionPeerUnderTest>> peers;
};

// A session message written as a peer writes it.
struct Message {
    Message() { writer.init(buffer, sizeof buffer); }
    Message& byte(u8 value) {
        writer.flush();
        writer.write_u8(value);
        return *this;
    }
    Message& bits(u32 value, u32 count) {
        if (count)
            writer.write_bits(value, count);
        return *this;
    }
    Message& u16be(u16 value) {
        writer.flush();
        writer.write_u16(value);
        return *this;
    }
    Message& u32be(u32 value) {
        u16be(u16(value >> 16));
        writer.write_u16(u16(value));
        return *this;
    }
    Message& u64be(u64 value) {
        u32be(u32(value >> 32));
        return u32be(u32(value));
    }
    Bytes bytes() {
        writer.flush();
        return Bytes(buffer, buffer + writer.bytes_used());
    }

    u8 buffer[1200];
    BitStream writer;
};

inline Bytes peer_list(u32 session, const std::vector<std::pair<PeerId, u32>>& members,
                       u32 count = 0xFF) {
    Message m;
    m.byte(session_peer_list)
        .bits(session, 16)
        .bits(count == 0xFF ? u32(members.size()) : count, 4);
    for (auto [id, slot] : members)
        m.u64be(id).byte(u8(slot));
    return m.bytes();
}

// The crate's index among the two object types, which are sorted by id: one bit on the wire.
inline u32 crate_type() {
    return IdHash32("crate").id > IdHash32("mover").id ? 1 : 0;
}

// A crate with count and flag (its label, a STRING, is not written).
inline Bytes crate_created(u32 id, PeerId owner, u32 count, bool flag, u16 counter = 0) {
    return Message()
        .byte(session_object_created)
        .bits(crate_type(), 1)
        .bits(id, 16)
        .u16be(counter)
        .u64be(owner)
        .bits(count, 8)
        .bits(flag, 1)
        .bytes();
}

inline Bytes object_destroyed(u32 id, u16 counter = 0) {
    return Message().byte(session_object_destroyed).bits(id, 16).u16be(counter).bytes();
}

// Mode 0: id, type index, mask, values: the crate's count alone.
inline Bytes crate_count(u32 id, u32 count) {
    return Message()
        .byte(session_object_fields)
        .bits(id, 16)
        .bits(crate_type(), 1)
        .bits(0b001, 3)
        .bits(count, 8)
        .bytes();
}

inline Bytes broken_connection(PeerId reported) {
    return Message().byte(session_broken_connection).u64be(reported).bytes();
}

inline Bytes rpc_call(u8 index, u32 count, bool session_only = false, u16 session = 0) {
    Message m;
    m.byte(session_remote_call).byte(index);
    if (session_only)
        m.bits(session, 16);
    return m.bits(count, 8).bytes();
}

} // namespace korvalin::test
