// One peer of a game session in a process of its own, over loopback UDP, for the two-process test:
//   session_peer_driver host OWN_PORT JOINER_PORT
//   session_peer_driver join OWN_PORT HOST_PORT
// The host (peer 1) admits the joiner (peer 2), creates three crates and sets the first one's count
// to the frame number every frame; it exits 0 once the joiner asks to leave. The joiner exits 0
// once it holds the three crates and has seen the count rise ten times, after asking to leave.
// Either exits 1 after 20 seconds, and 2 on bad arguments.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "foundation/threads/thread_allocator.h"
#include "network/game_session.h"
#include "network/lan/lan_transport.h"
#include "network/network.h"
#include "network/network_backend.h"
#include "network/network_config.h"
#include "tests/support/job_pool.h"
#include "tools/data_writer/network_config_writer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace korvalin {
namespace {

constexpr PeerId host_id = 1, joiner_id = 2;
constexpr u32 crates = 3;

const char* const config_text = R"(
reliable_buffer_size 65536
receive_buffer_size 65536
type count int bits=16 min=0
object crate update_rate=0.05 priority=1
field count count
)";

// The LAN backend's part that a session needs: the transport and the other peer kept in use (a
// lobby's work in a game).
class LoopbackBackend final : public NetworkBackend {
public:
    LoopbackBackend(u32 own_port, PeerId own, PeerId other, u32 other_port)
        : transport_(own_port, default_allocator()), own_(own), other_(other) {
        transport_.set_peer_address(other, SocketAddress{0x7F000001, other_port});
    }
    NetworkTransport* transport() override { return &transport_; }
    PeerId peer_id() override { return own_; }
    PeerId invalid_peer_id() override { return 0; }
    void update(float) override {}
    bool fatal_error() override { return !transport_.bound(); }
    void add_peers_in_use(PeerIdSet& peers) override { peers.get_or_insert(other_); }
    bool configure(BinaryConfigValue, bool) override { return true; }

private:
    LanTransport transport_;
    PeerId own_;
    PeerId other_;
};

NetworkConfig* load_config() {
    std::string bytes = data_writer::write_network_config(config_text);
    Allocator& allocator = default_allocator();
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(
                       allocator, reinterpret_cast<const u8*>(bytes.data()), bytes.size()));
    InputArchive archive(memory, 0, bytes.size());
    u64 name = 1;
    return static_cast<NetworkConfig*>(
        load_network_config(nullptr, &name, archive, allocator, nullptr, nullptr));
}

i32 count_of(GameSession& session, const NetworkConfig& config, u32 id) {
    u32 type;
    const u8* storage = session.game_object_storage(id, &type);
    if (!storage)
        return -1;
    i32 count;
    std::memcpy(&count, storage + config.object_types[type].field_offset(0), 4);
    return count;
}

int run(bool host, u32 own_port, u32 other_port) {
    NetworkConfig* config = load_config();
    if (!config)
        return 1;
    test::JobPool pool(1);
    LoopbackBackend backend(own_port, host ? host_id : joiner_id, host ? joiner_id : host_id,
                            other_port);
    Network network{BinaryConfigValue{}};
    if (!network.init_backend(&backend, pool.jobs, config, {}, false) || network.fatal_error())
        return 1;
    GameSession& session = *network.create_game_session();
    u32 ids[crates] = {};
    if (host) {
        session.set_session_id_seed(11);
        session.make_game_session_host();
        session.add_peer(joiner_id);
        for (u32& id : ids)
            id = session.create_game_object(0, config->default_fields(config->object_types[0]));
    }
    const u64 start = tick_source().ticks();
    auto seconds = [start] {
        return f64(tick_source().ticks() - start) / f64(tick_source().ticks_per_second());
    };
    f64 last = 0;
    i32 seen = -1, rises = 0, leaving_frames = -1;
    for (i32 frame = 1;; ++frame) {
        f64 now = seconds();
        if (now > 20.0) {
            std::fprintf(stderr, "%s: out of time (count seen %d, rises %d)\n",
                         host ? "host" : "joiner", seen, rises);
            return 1;
        }
        if (host)
            session.set_game_object_field(ids[0], 0, &frame);
        network.update(f32(now - last), RpcReceiver{}, EventReceiver{});
        last = now;
        if (host) {
            PeerId leaving;
            if (session.peers_wanting_to_leave(&leaving, 1) == 1)
                break;
        } else if (leaving_frames < 0) {
            bool all = session.in_session();
            for (u32 id = 0; id < crates; ++id)
                all = all && session.game_object_exists(id) && session.game_object_owner(id) == host_id;
            i32 count = count_of(session, *config, 0);
            if (count > seen) {
                rises += seen >= 0;
                seen = count;
            }
            if (all && rises >= 10) {
                session.leave();
                leaving_frames = 0;
            }
        } else if (++leaving_frames == 20) {
            break; // the leave request is out
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    network.shutdown_backend();
    unload_network_config(nullptr, config, default_allocator(), nullptr);
    return 0;
}

} // namespace
} // namespace korvalin

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "host") != 0 && std::strcmp(argv[1], "join") != 0))
        return 2;
    korvalin::memory_startup();
    korvalin::create_thread_allocator();
    int result = korvalin::run(std::strcmp(argv[1], "host") == 0, korvalin::u32(std::atoi(argv[2])),
                               korvalin::u32(std::atoi(argv[3])));
    korvalin::destroy_thread_allocator();
    korvalin::memory_shutdown();
    return result;
}
