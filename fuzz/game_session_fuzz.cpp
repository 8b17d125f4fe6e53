// Feeds arbitrary blocks to the dispatch of a game session, as its connection would deliver them
// from four peers (1 the host, 2 and 3 members, 4 a stranger). Byte 0 picks the role of the session
// under test (host, member or stranger) and the session mode; the rest is a run of chunks {u8
// control, u8 length, bytes}: a block from peer 1 + control % 4, or, for a control of 0xE0 and
// above, a membership operation, a local object operation, or a receive step after some seconds
// on a fake clock followed by every member's next packet. After every chunk the session's verify()
// holds: at most 15 members with unique ids and slots, free rings disjoint from what is in use,
// and the replicated list, its map and the object table agreeing.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "fuzz/unit_world_stubs.h"
#include "network/bit_stream.h"
#include "network/connection.h"
#include "network/game_session.h"
#include "tools/data_writer/network_config_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalin;

namespace {

const char* const config_text = R"(
type flag bool
type count int bits=8 min=0
type place vector3 bits=16 min=-100 max=100 interpolated snap_threshold=50
type turn quaternion bits=29 interpolated snap_threshold=1
type label string
type path array element=place max_size=3
object crate
field count count
field label label
field flag flag
object mover
field place place
field turn turn
field path path
object marker
field flag flag
message hello count
message secret session_only count label
)";

constexpr PeerId host = 1, own_member = 2;

struct FuzzTransport final : NetworkTransport {
    bool has_peer(PeerId id) override { return id >= 1 && id <= 4; }
    bool send(PeerId, const u8*, u32 size) override { return size <= max_datagram_size; }
    bool receive(const u8*&, u32&, PeerId&) override { return false; }
};

struct FuzzTicks final : TickSource {
    u64 ticks() override { return now; }
    u64 ticks_per_second() override { return 1000; }
    u64 now = 0;
};

NetworkConfig* load(const std::string& text) {
    std::string bytes = data_writer::write_network_config(text);
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        default_allocator(),
        make_object<MemoryInputStream>(default_allocator(),
                                       reinterpret_cast<const u8*>(bytes.data()), bytes.size()));
    InputArchive archive(memory, 0, bytes.size());
    u64 name = 1;
    auto* config = static_cast<NetworkConfig*>(
        load_network_config(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
    check(config != nullptr);
    return config;
}

NetworkConfig* configs[2];
FuzzTicks fuzz_ticks;

// A peer list from the host naming the three peers, which makes the member under test join.
std::vector<u8> joining_list() {
    u8 buffer[64];
    BitStream writer;
    writer.init(buffer, sizeof buffer);
    writer.write_u8(session_peer_list);
    writer.write_bits(0x1234, 16);
    writer.write_bits(3, 4);
    for (PeerId id : {PeerId(1), PeerId(2), PeerId(3)}) {
        writer.flush();
        u8 bytes[8] = {0, 0, 0, 0, 0, 0, 0, u8(id)};
        writer.write_bytes(bytes, 8);
        writer.write_u8(u8(id - 1));
    }
    writer.flush();
    return std::vector<u8>(buffer, buffer + writer.bytes_used());
}

// Even lengths create an object of a type the length picks, odd ones destroy the newest
// replicated object or (length 1 mod 4) migrate it to peer.
void local_object(GameSession& session, const NetworkConfig& config, PeerId peer, const u8*,
                  u32 length) {
    const PodArray<u32>& replicated = session.replicated_objects();
    if (length % 2 == 0) {
        u32 type = (length / 2) % config.object_types.size();
        session.create_game_object(type, config.default_fields(config.object_types[type]));
    } else if (!replicated.empty()) {
        u32 id = replicated.back();
        EventReceiver events;
        if (length % 4 == 1)
            session.migrate_game_object(id, peer, events);
        else
            session.destroy_game_object(id);
    }
}

// A field of the newest replicated object, the field picked by the first byte, takes the chunk's
// other bytes as its stored value (arbitrary floats, counts and all).
void change_object(GameSession& session, const NetworkConfig& config, const u8* bytes,
                   u32 length) {
    const PodArray<u32>& replicated = session.replicated_objects();
    if (replicated.empty() || length == 0)
        return;
    u32 id = replicated.back();
    u32 type;
    if (!session.game_object_storage(id, &type))
        return;
    const GameObjectType& object = config.object_types[type];
    if (object.field_count() == 0)
        return;
    u32 field = bytes[0] % object.field_count();
    u8 value[64] = {};
    u32 size = config.value_size(config.field_type(object, field));
    std::memcpy(value, bytes + 1, std::min<u32>(std::min<u32>(length - 1, size), sizeof value));
    if (size <= sizeof value)
        session.set_game_object_field(id, field, value);
}

// What each member's next packet would carry: the scheduling of the transmit job, run here.
void write_packets(GameSession& session, u32 sequence) {
    for (u32 i = 0; i < session.members().size(); ++i) {
        PeerId member = session.members()[i].id;
        void* handle = session.begin(default_allocator(), member);
        u8 packet[1200];
        if (session.has_data(handle, member))
            session.write(member, handle, sequence, packet, sizeof packet);
        session.end_packet(member);
        default_allocator().deallocate(handle);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    set_tick_source(&fuzz_ticks);
    configs[0] = load(config_text);
    configs[1] = load("session_mode 1\n" + std::string(config_text));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    JobDispatcher& jobs = fuzz_jobs();
    if (size < 1)
        return 0;

    u32 role = data[0] % 3;
    const NetworkConfig& config = *configs[(data[0] / 3) & 1];
    FuzzTransport transport;
    Connection connection(transport, jobs, 4096, 4096, false);
    for (PeerId peer = 1; peer <= 4; ++peer)
        connection.ensure_endpoint(peer);
    GameSession* session = create_game_session_object(nullptr, connection, jobs, config,
                                                      role == 0 ? host : own_member);
    session->set_session_id_seed(data[0]);
    if (role == 0) {
        session->make_game_session_host();
        session->add_peer(2);
        session->add_peer(3);
    } else if (role == 1) {
        std::vector<u8> list = joining_list();
        session->dispatch(host, 0, list.data(), u32(list.size()), 0);
        check(session->in_session());
    }
    check(session->verify());

    RpcReceiver rpc; // no receiver: a remote call that reaches it ends the block
    EventReceiver events;
    u32 sequence = 1;
    size_t at = 1;
    while (at + 2 <= size) {
        u8 control = data[at];
        u32 length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = u32(size - at);
        const u8* bytes = data + at;
        at += length;
        if (control < 0xE0) {
            // Sequences move forward mostly, and now and then back.
            sequence += (control >> 2) % 8;
            sequence -= (control >> 5) % 4;
            session->dispatch(1 + control % 4, sequence, bytes, length, 0.01f * (control >> 4));
        } else {
            PeerId peer = 1 + control % 4;
            switch ((control >> 2) & 7) {
            case 0:
                session->add_peer(peer);
                break;
            case 1:
                session->remove_peer(peer, events);
                break;
            case 2:
                session->migrate_game_session_host();
                break;
            case 3:
                session->leave();
                break;
            case 4:
                session->make_game_session_host();
                break;
            case 5:
                local_object(*session, config, peer, bytes, length);
                break;
            case 6:
                change_object(*session, config, bytes, length);
                break;
            default:
                fuzz_ticks.now += 1000u * (length + 1);
                session->update_receive(0, rpc, events);
                write_packets(*session, sequence);
                break;
            }
        }
        check(session->verify());
    }
    destroy_game_session_object(session);
    return 0;
}
