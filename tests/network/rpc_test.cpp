// Remote calls by name between two Networks over the in-memory hub: the payload on the wire, the
// script's receiver, the session filter and the calls that are refused.
#include "network/rpc.h"

#include "network/network.h"
#include "network/network_backend.h"
#include "script/math/math_tables.h"
#include "tests/network/game_session_fixture.h"
#include "tests/network/session_peer_ids.h"
#include "tests/support/lua_run.h"

#include <string>

namespace korvalin::test {
namespace {

const char* const rpc_config_text = R"(
type flag bool
type text string
type place vector3 bits=16 min=-100 max=100
message plain
message secret reliable session_only
message chat flag text
message move place
message blob text
)";

// The payloads that reached B's Network, each whole, when B reads raw.
struct RawLog {
    std::vector<Bytes> payloads;
    static const u8* receive(void* context, PeerId, const u8* bytes, u32 left) {
        RawLog* self;
        std::memcpy(&self, context, sizeof self);
        self->payloads.emplace_back(bytes, bytes + left);
        return bytes + left;
    }
    RpcReceiver receiver() {
        RpcReceiver rpc;
        rpc.function = &RawLog::receive;
        RawLog* self = this;
        std::memcpy(rpc.context, &self, sizeof self);
        return rpc;
    }
};

class RpcTest : public testing::Test {
protected:
    RpcTest() {
        register_math_tables(lua);
        lua.set_error_callback(
            [](LuaStack*, u64 user) { ++*reinterpret_cast<u32*>(user); }, u64(&script_errors));
        EXPECT_TRUE(a.init_backend(&a_backend, pool.jobs, &*config, {}, false));
        EXPECT_TRUE(b.init_backend(&b_backend, pool.jobs, &*config, {}, false));
        register_rpc_index(lua, a);
        // B's receiver: every function records its call in the global calls.
        EXPECT_EQ(run_lua(lua, R"(
            calls = {}
            receiver = {}
            function receiver:chat(sender, flag, text)
                calls[#calls + 1] = string.format("%s chat %s %s", sender, tostring(flag), text)
            end
            function receiver:plain(sender) calls[#calls + 1] = sender .. " plain" end
            function receiver:secret(sender) calls[#calls + 1] = sender .. " secret" end
        )"),
                  "");
        lua_getglobal(L, "receiver");
        reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    ~RpcTest() override {
        luaL_unref(L, LUA_REGISTRYINDEX, reference);
        a.shutdown_backend();
        b.shutdown_backend();
    }

    // Frames of both Networks; B delivers to the script receiver, or to raw when given.
    void pump(RawLog* raw = nullptr, u32 frames = 6) {
        for (u32 i = 0; i < frames; ++i) {
            ticks.advance(0.05);
            a.update(0.05f, RpcReceiver{}, EventReceiver{});
            b.update(0.05f, raw ? raw->receiver() : rpc_receiver(L, b, reference),
                     EventReceiver{});
        }
    }
    std::string calls() { return eval_lua(lua, "table.concat(calls, ', ')", "tostring"); }
    u8 index_of(const char* name) {
        return u8(&config.message(name) - config->messages.data());
    }
    // One receive_rpc over the bytes at B; the offset it returns, or -1 for null.
    long receive_at_b(const Bytes& bytes, u32 from = 0) {
        RpcReceiver rpc = rpc_receiver(L, b, reference);
        const u8* next = receive_rpc(rpc.context, A, bytes.data() + from, u32(bytes.size()) - from);
        return next ? next - bytes.data() : -1;
    }

    FakeTickSource ticks;
    JobPool pool{0};
    MemoryHub hub;
    LoadedConfig config{rpc_config_text};
    PairBackend a_backend{hub, A, B}, b_backend{hub, B, A};
    Network a{BinaryConfigValue{}}, b{BinaryConfigValue{}};
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    lua_State* L = lua.state();
    i32 reference = LUA_NOREF;
    u32 script_errors = 0;
};

TEST_F(RpcTest, PayloadsOnTheWire) {
    RawLog raw;
    ASSERT_EQ(run_lua(lua, "RPC.plain('b')"), "");
    pump(&raw);
    ASSERT_EQ(run_lua(lua, "RPC.chat('b', true, 'ab')"), "");
    pump(&raw);
    ASSERT_EQ(raw.payloads.size(), 2u);
    EXPECT_EQ(raw.payloads[0], Bytes{index_of("plain")});
    // index, the BOOL bit, the length 2 in 11 bits, fill to the byte, then the text.
    EXPECT_EQ(raw.payloads[1], (Bytes{index_of("chat"), 0x05, 0x00, 'a', 'b'}));

    // A session-only message carries the session id, low byte first.
    GameSession* session = a.create_game_session();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->make_game_session_host());
    u32 id = session->session_id();
    ASSERT_EQ(run_lua(lua, "RPC.secret('b')"), "");
    pump(&raw);
    ASSERT_EQ(raw.payloads.size(), 3u);
    EXPECT_EQ(raw.payloads[2], (Bytes{index_of("secret"), u8(id), u8(id >> 8)}));
}

TEST_F(RpcTest, TheReceiverIsCalledWithTheSenderAndTheArguments) {
    // Every read makes a new closure, and each sends.
    EXPECT_EQ(eval_lua(lua, "RPC.chat ~= RPC.chat", "tostring"), "true");
    ASSERT_EQ(run_lua(lua, "local c1, c2 = RPC.chat, RPC.chat c1('b', true, 'ab') c2('b', false, '')"),
              "");
    pump();
    EXPECT_EQ(calls(), "a chat true ab, a chat false ");
    EXPECT_EQ(script_errors, 0u);
}

TEST_F(RpcTest, ReceivingWithinABlock) {
    const u8 plain = index_of("plain"), chat = index_of("chat"), secret = index_of("secret");
    // A receiver without the function: the error goes to the handler, the next payload is read.
    ASSERT_EQ(run_lua(lua, "receiver.plain = nil"), "");
    Bytes block = {plain, chat, 0x05, 0x00, 'a', 'b'};
    EXPECT_EQ(receive_at_b(block), 1);
    EXPECT_EQ(script_errors, 1u);
    EXPECT_EQ(receive_at_b(block, 1), 6);
    EXPECT_EQ(calls(), "a chat true ab");

    // Session-only without a session at B: skipped, its end returned, nothing called.
    Bytes skipped = {secret, 0x34, 0x12, chat, 0x01, 0x00};
    EXPECT_EQ(receive_at_b(skipped), 3);
    EXPECT_EQ(receive_at_b(skipped, 3), 6);
    EXPECT_EQ(calls(), "a chat true ab, a chat true ");

    // What ends the block: nothing left, an index outside the configuration, a payload cut short.
    const Bytes ends[] = {{}, {u8(config->messages.size())}, {chat, 0x05, 0x00, 'a'}};
    for (const Bytes& bytes : ends)
        EXPECT_EQ(receive_at_b(bytes), -1) << bytes.size();
    EXPECT_EQ(calls(), "a chat true ab, a chat true ");
    EXPECT_EQ(script_errors, 1u);
}

TEST_F(RpcTest, RefusedCallsRaiseAndSendNothing) {
    struct Case {
        const char* call;
        const char* error;
    };
    const Case cases[] = {
        {"RPC.nope('b')", "RPC.nope: the network configuration has no such message"},
        {"RPC.secret('b')", "RPC.secret: a session-only message needs a game session"},
        {"RPC.move('b')", "RPC.move argument 2"},
        {"RPC.blob('b', string.rep('x', 1200))", "RPC.blob: the arguments take more than 1199"},
        // A reliable message of the Connection holds 1142 bytes with the type byte.
        {"RPC.blob('b', string.rep('x', 1139))", "RPC.blob: the arguments take more than 1141"},
    };
    for (const Case& c : cases)
        EXPECT_NE(run_lua(lua, c.call).find(c.error), std::string::npos)
            << c.call << ": " << run_lua(lua, c.call);
    // Still within reach: 1141 bytes in all.
    EXPECT_EQ(run_lua(lua, "RPC.blob('b', string.rep('x', 1138))"), "");

    // Without a backend: a fresh read, and a closure kept from before.
    ASSERT_EQ(run_lua(lua, "kept = RPC.plain"), "");
    RawLog raw;
    pump(&raw);
    ASSERT_EQ(raw.payloads.size(), 1u);
    EXPECT_EQ(raw.payloads[0].size(), 1141u);
    a.shutdown_backend();
    EXPECT_NE(run_lua(lua, "RPC.plain('b')").find("RPC.plain: no network backend"),
              std::string::npos);
    EXPECT_NE(run_lua(lua, "kept('b')").find("RPC.plain: no network backend"), std::string::npos);
    pump(&raw);
    EXPECT_EQ(raw.payloads.size(), 1u);
}

} // namespace
} // namespace korvalin::test
