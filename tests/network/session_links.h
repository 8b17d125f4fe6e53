// What the session link tests and the soak share: a configuration of short-lived crates and
// growing heaps, frames of the peers that run, queues kept full, and what each peer holds against
// what the owners hold. Test helpers only; nothing here is kept between tests.
#pragma once

#include "foundation/text/id_hash.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace korvalin::test {
namespace session_link_test {

// Crates live briefly and change often; a heap's counts grow and shrink. pad fills reliable queues
// with calls the receiver reads, and mark is a call a test watches for.
inline const std::string link_text = R"(
type flag bool
type count int bits=8 min=0
type wide int bits=32
type counts array element=count max_size=1200
type label string
message pad count
message mark count
object crate update_rate=0.05 priority=1
field count count
field label label
field flag flag
object heap update_rate=0.1 priority=1
field counts counts
)";

inline std::string session_text(u32 mode, const std::string& text = link_text) {
    return (mode ? "session_mode 1\n" : "") + text;
}

inline u32 type_index(SessionRig& rig, const char* name) {
    return u32(rig.config->find_object_type(IdHash32(name).id) - rig.config->object_types.data());
}

inline u32 field_index(SessionRig& rig, u32 type, const char* name) {
    return u32(rig.config->object_types[type].field_index(IdHash32(name).id));
}

// A new object of the type with its default values.
inline u32 make(SessionRig& rig, u32 peer, const char* type) {
    u32 index = type_index(rig, type);
    return rig[peer]->create_game_object(
        index, rig.config->default_fields(rig.config->object_types[index]));
}

inline void set_i32(SessionRig& rig, u32 peer, u32 id, const char* field, i32 value) {
    u32 type = 0;
    if (!rig[peer]->game_object_storage(id, &type))
        return;
    rig[peer]->set_game_object_field(id, field_index(rig, type, field), &value);
}

// A full handover of a crate as a host writes it: count and flag (its label is not written).
inline Bytes crate_migrated(SessionRig& rig, u32 id, PeerId owner, u16 counter, u32 count,
                            bool flag) {
    return Message()
        .byte(session_object_migrated)
        .bits(id, 16)
        .bits(1, 1)
        .u64be(owner)
        .u16be(counter)
        .bits(type_index(rig, "crate"), 1)
        .u32be(9)
        .bits(count, 8)
        .bits(flag, 1)
        .bytes();
}

// About 1.1 KB of calls in one reliable message.
inline Bytes call_filler(SessionRig& rig) {
    Bytes calls;
    for (u32 i = 0; i < 367; ++i)
        calls = calls + rpc_call(rig.message_index("pad"), i & 0xFF);
    return calls;
}

// Fills the sender's reliable queue to a peer up to fill with calls the peer reads.
inline void top_up(SessionRig& rig, u32 from, u32 to, f32 fill, const Bytes& calls) {
    PeerId peer = rig[to].id;
    while (!rig[from].broken(peer) && rig[from].connection.reliable_buffer_fill(peer) < fill)
        rig.send_raw(from, to, calls);
}

// One frame of the peers that run: time passes, they receive, then they transmit.
inline void frame(SessionRig& rig, const std::vector<bool>& runs, f32 dt = 0.05f) {
    rig.ticks.advance(dt);
    for (u32 i = 0; i < rig.peers.size(); ++i) {
        if (runs[i])
            rig[i]->update_receive(dt, rig[i].rpc, rig[i].events_receiver);
    }
    for (u32 i = 0; i < rig.peers.size(); ++i) {
        if (runs[i])
            rig[i]->update_transmit();
    }
    // The calls that keep queues full are read and forgotten.
    for (auto& peer : rig.peers)
        peer->calls.clear();
}

inline std::string name_of(PeerId peer) {
    std::ostringstream out;
    out << std::hex << std::uppercase << peer;
    return out.str();
}

// Which of the peers gave up which other, as "B gave up A"; empty when none did.
inline std::string given_up(SessionRig& rig, const std::vector<u32>& peers) {
    std::string out;
    for (u32 i : peers) {
        for (u32 j : peers) {
            if (i != j && rig[i].broken(rig[j].id))
                out += (out.empty() ? "" : ", ") + name_of(rig[i].id) + " gave up " +
                       name_of(rig[j].id);
        }
    }
    return out;
}

// The first frame at which a peer gave another up, and how.
struct FirstBreak {
    i32 frame = -1;
    std::string what;
    void check(SessionRig& rig, const std::vector<u32>& peers, i32 now) {
        if (frame >= 0)
            return;
        what = given_up(rig, peers);
        if (!what.empty())
            frame = now;
    }
    std::string describe() const {
        return frame < 0 ? "" : what + " at frame " + std::to_string(frame);
    }
};

// An object as one peer holds it: its owner and its stored values.
struct Held {
    PeerId owner;
    std::vector<u8> values;
    bool operator==(const Held&) const = default;
};
using Holdings = std::map<u32, Held>;

inline Held held_at(SessionRig& rig, u32 peer, u32 id) {
    u32 type = 0;
    const u8* storage = rig[peer]->game_object_storage(id, &type);
    u32 size = rig.config->object_types[type].storage_size;
    return {rig[peer]->game_object_owner(id), std::vector<u8>(storage, storage + size)};
}

// Every object the peer holds, of any owner of the rig.
inline Holdings holdings(SessionRig& rig, u32 peer) {
    Holdings out;
    for (auto& owner : rig.peers) {
        PodArray<u32> ids(default_allocator());
        rig[peer]->objects_owned_by(owner->id, ids);
        for (u32 id : ids)
            out[id] = held_at(rig, peer, id);
    }
    return out;
}

// The objects the peers own, as their owners hold them: what every member is to hold.
inline Holdings owned(SessionRig& rig, const std::vector<u32>& peers) {
    Holdings out;
    for (u32 i : peers) {
        PodArray<u32> ids(default_allocator());
        rig[i]->objects_owned_by(rig[i].id, ids);
        for (u32 id : ids)
            out[id] = held_at(rig, i, id);
    }
    return out;
}

// The first few ways in which a peer's holdings differ from the expected; empty when they agree.
inline std::string difference(const Holdings& expected, const Holdings& actual) {
    std::ostringstream out;
    u32 told = 0;
    auto tell = [&](u32 id, const char* what) {
        if (told++ < 4)
            out << "object " << std::hex << id << std::dec << " " << what << "; ";
    };
    for (const auto& [id, held] : expected) {
        auto found = actual.find(id);
        if (found == actual.end())
            tell(id, "missing");
        else if (found->second.owner != held.owner)
            tell(id, "of another owner");
        else if (found->second.values != held.values)
            tell(id, "with other values");
    }
    for (const auto& entry : actual) {
        if (!expected.count(entry.first))
            tell(entry.first, "held though its owner holds it no more");
    }
    if (told > 4)
        out << told - 4 << " more";
    return out.str();
}

// The members give none of each other up, each holds what the owners hold, and each verifies.
inline void expect_same_holdings(SessionRig& rig, const std::vector<u32>& members) {
    EXPECT_EQ(given_up(rig, members), "");
    Holdings expected = owned(rig, members);
    for (u32 i : members) {
        SCOPED_TRACE(name_of(rig[i].id));
        EXPECT_EQ(difference(expected, holdings(rig, i)), "");
        EXPECT_TRUE(rig[i]->verify());
    }
}

} // namespace session_link_test
} // namespace korvalin::test
