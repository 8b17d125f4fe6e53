// Feeds arbitrary blocks of remote-call payloads to the script receiver of a Network over one
// fixed configuration with every argument kind. Byte 0 picks whether the Network has a game
// session (hosting peers 1 and 2) or none, and the session id seed; the rest is one block, read
// payload by payload until the receiver ends it. Each returned position must lie inside the
// block and past the previous one; the Lua stack must be as before every call.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/stopwatch.h"
#include "foundation/threads/job_dispatcher.h"
#include "foundation/threads/thread_allocator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_jobs.h"
#include "fuzz/unit_world_stubs.h"
#include "network/connection.h"
#include "network/game_session.h"
#include "network/network.h"
#include "network/network_backend.h"
#include "network/network_config.h"
#include "network/rpc.h"
#include "script/lua_environment.h"
#include "tools/data_writer/network_config_writer.h"

#include <string>

using namespace korvalin;

namespace {

// The arguments of `all` are in the same order as the parameters of `receiver:all` in the script:
// flag to f, level to l, and so on to path and names. Change both together, since the script
// compares l with 7 and reads x from each element of path.
const char* const config_text = R"(
type flag bool
type level int bits=13 min=-4096
type unit float bits=10 min=-1 max=1
type position vector3 bits=18 min=-500 max=500
type rotation quaternion bits=29
type text string
type asset resource_id
type big uint64
type path array element=position max_size=6
type names array element=text max_size=4
message chat reliable text
message all session_only flag level unit position rotation text asset big path names
message nothing
message secret session_only level
message missing flag
)";

// The receiver holds every message's function but "missing"'s; "all" raises now and then.
const char* const receiver_text = R"(
receiver = {}
function receiver:chat(sender, text) assert(type(text) == 'string') end
function receiver:all(sender, f, l, u, p, r, t, a, b, path, names)
    if l == 7 then error('seven') end
    for i = 1, #path do local _ = path[i].x end
end
function receiver:nothing(sender) end
function receiver:secret(sender, level) end
return receiver
)";

// Input never arrives through the transport: receive reports nothing, and the fuzzer hands its
// bytes straight to receive_rpc. Sends are dropped but count as delivered unless they exceed
// max_datagram_size.
struct FuzzTransport final : NetworkTransport {
    // Covers every sender the test can derive from byte 0, which is 1 to 4.
    bool has_peer(PeerId id) override { return id >= 1 && id <= 4; }
    bool send(PeerId, const u8*, u32 size) override { return size <= max_datagram_size; }
    bool receive(const u8*&, u32&, PeerId&) override { return false; }
};

struct FuzzBackend final : NetworkBackend {
    NetworkTransport* transport() override { return &transport_; }
    // Lies within the sender range, so a payload can also claim to come from the local peer.
    PeerId peer_id() override { return 3; }
    PeerId invalid_peer_id() override { return 0; }
    void update(float) override {}
    bool fatal_error() override { return false; }
    void add_peers_in_use(PeerIdSet&) override {}
    bool configure(BinaryConfigValue, bool) override { return true; }
    FuzzTransport transport_;
};

// The clock stands still, so an input's outcome does not depend on real time; the rate is nonzero
// so that it can be divided by.
struct FuzzTicks final : TickSource {
    u64 ticks() override { return 0; }
    u64 ticks_per_second() override { return 1000; }
} fuzz_ticks;

NetworkConfig* config = nullptr;
LuaEnvironment* lua = nullptr;
i32 reference = LUA_NOREF;

// Compiles the text to its binary form and reads that back through the resource loader, so the
// configuration takes the loader's path.
NetworkConfig* load(const std::string& text) {
    std::string bytes = data_writer::write_network_config(text);
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        default_allocator(),
        make_object<MemoryInputStream>(default_allocator(),
                                       reinterpret_cast<const u8*>(bytes.data()), bytes.size()));
    InputArchive archive(memory, 0, bytes.size());
    u64 name = 1;
    auto* loaded = static_cast<NetworkConfig*>(
        load_network_config(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
    check(loaded != nullptr);
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    set_tick_source(&fuzz_ticks);
    config = load(config_text);
    lua = new LuaEnvironment(default_allocator(), nullptr, LuaEnvironmentSettings{});
    // Errors the script raises on purpose are expected, so the callback drops what it is given.
    lua->set_error_callback([](LuaStack*, u64) {}, 0);
    lua_State* L = lua->state();
    // The chunk runs only if it compiled, and leaves its one result, the receiver table, on the
    // stack.
    check(luaL_loadstring(L, receiver_text) == 0 && lua_pcall(L, 0, 1, 0) == 0);
    // Pops the table, which balances the stack, and keeps it alive in the registry for all later
    // inputs.
    reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    JobDispatcher& jobs = fuzz_jobs();
    if (size < 1)
        return 0;

    FuzzBackend backend;
    // Built anew for each input, so session state does not carry over; config and the Lua state
    // are shared.
    Network network{BinaryConfigValue{}};
    check(network.init_backend(&backend, jobs, config, BinaryConfigValue{}, false));
    if (data[0] & 1) {
        GameSession* session = network.create_game_session();
        // Bit 0 is set on this branch, so the seed is always odd.
        session->set_session_id_seed(data[0]);
        session->make_game_session_host();
        // Peers 3 and 4 stay outside the session, so session_only messages are also tried from
        // senders that are not members.
        for (PeerId peer = 1; peer <= 2; ++peer) {
            network.connection()->ensure_endpoint(peer);
            session->add_peer(peer);
        }
    }

    lua_State* L = lua->state();
    i32 top = lua_gettop(L);
    RpcReceiver receiver = rpc_receiver(L, network, reference);
    // Bits 1 and 2 choose the sender: byte 0x05 gives 5 >> 1 = 2, so peer 3, with a session
    // because bit 0 is set.
    PeerId sender = 1 + (data[0] >> 1) % 4;
    const u8* at = data + 1;
    const u8* end = data + size;
    while (at < end) {
        const u8* next = receive_rpc(receiver.context, sender, at, u32(end - at));
        // Tested before the null check, so a refused payload must leave the stack balanced too.
        check(lua_gettop(L) == top);
        if (!next)
            break;
        // Strict progress is what makes the loop end; next may equal end when the last payload
        // fills the block.
        check(next > at && next <= end);
        at = next;
    }
    // Runs while backend, a local that network was given by pointer, still exists.
    network.shutdown_backend();
    return 0;
}
