// Feeds arbitrary bytes, as a received message would carry them, to the readers of field values
// over one fixed configuration that has every kind: byte 0 picks the reader (an object's fields
// into storage, an object update skipped, or an RPC payload decoded into Lua values and skipped),
// byte 1 the object type or message, and the rest is the message. Storage is exactly the object's
// size, so a write past it is caught; reading and skipping the same bytes must end at the same
// place unless the stream overflowed.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "network/field_value_lua.h"
#include "script/lua_environment.h"
#include "tools/data_writer/network_config_writer.h"

#include <string>
#include <vector>

using namespace korvalin;

namespace {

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
type flags array element=flag max_size=40
type grid array element=flags max_size=3
type names array element=text max_size=4
object everything
field flag flag
field level level
field unit unit
field position position
field rotation rotation
field asset asset
field big big
field path path
field grid grid
object small
field flag flag
field unit unit
message chat reliable text
message all session_only flag level unit position rotation text asset big path grid names
message nothing
)";

struct Fixture {
    Fixture() {
        memory_startup();
        std::string bytes = data_writer::write_network_config(config_text);
        SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
            default_allocator(), make_object<MemoryInputStream>(
                                     default_allocator(), reinterpret_cast<const u8*>(bytes.data()),
                                     bytes.size()));
        InputArchive archive(memory, 0, bytes.size());
        u64 name = 1;
        config = static_cast<NetworkConfig*>(load_network_config(
            nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        check(config != nullptr);
        lua = new LuaEnvironment(default_allocator(), nullptr, LuaEnvironmentSettings{});
    }
    NetworkConfig* config = nullptr;
    LuaEnvironment* lua = nullptr;
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    const NetworkConfig& config = *fixture().config;
    const u8* message = data + 2;
    u32 length = u32(size - 2);
    BitStream read, skipped;
    read.init(const_cast<u8*>(message), length);
    skipped.init(const_cast<u8*>(message), length);
    switch (data[0] % 3) {
    case 0: {
        const GameObjectType& object = config.object_types[data[1] % config.object_types.size()];
        std::vector<u8> storage(object.storage_size);
        read_object_fields(config, object, storage.data(), read);
        skip_object_fields(config, object, skipped);
        break;
    }
    case 1: {
        const GameObjectType& object = config.object_types[data[1] % config.object_types.size()];
        skip_field_update(config, object, read);
        skipped = read; // one reader only: nothing to compare
        break;
    }
    default: {
        lua_State* L = fixture().lua->state();
        const RpcMessageType& rpc = config.messages[data[1] % config.messages.size()];
        i32 top = lua_gettop(L);
        for (u32 type : rpc.arguments) {
            decode_rpc_argument(L, config, config.types[type], read);
            if (read.overflowed())
                break;
        }
        read.align();
        lua_settop(L, top);
        skip_rpc_arguments(config, rpc, skipped);
        // A whole payload: the message index first, read from the same bytes.
        BitStream whole;
        whole.init(const_cast<u8*>(data + 1), u32(size - 1));
        skip_rpc_message(config, whole);
        break;
    }
    }
    check(read.bytes_used() <= length && skipped.bytes_used() <= length);
    if (!read.overflowed() && !skipped.overflowed())
        check(read.bytes_used() == skipped.bytes_used());
    return 0;
}
