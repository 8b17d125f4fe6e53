/*
 * Converts typed field values between the Lua stack and two byte forms: the fixed storage layout
 * and the bit stream of RPC arguments. Scalars have one conversion each way, and the wire
 * functions reuse it by passing the value through a small zeroed buffer. Arrays recurse element by
 * element, naming the element in any error and using one or two stack slots per nesting level.
 * Encoding reports bad input as a Lua error, which leaves the function at once, while decoding
 * sets the stream's overflow flag and still pushes a value, so the caller's stack stays balanced.
 */
#include "network/field_value_lua.h"

#include "foundation/math/matrix.h"
#include "foundation/text/id_hash.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"

#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// Tied to string_length_bits: 11 bits count up to 2047, so a length read from the wire cannot
// exceed the buffer in decode_rpc_argument. Change both together.
constexpr u32 max_string_bytes = 2047;
constexpr u32 string_length_bits = 11;
// The text a RESOURCE_ID is pushed as, and read back from: "#ID[" 16 digits "]".
constexpr u32 resource_id_text_size = 4 + 16 + 1;

// The largest storage of a kind without elements (a QUATERNION's).
constexpr u32 scalar_bytes = 16;

// The kinds that do not fit the scalar_bytes buffer and need their own wire path. STRING counts as
// one, so callers must test for it before they ask for type.element().
bool has_elements(const NetworkFieldType& type) {
    return type.kind == field_array || type.kind == field_string;
}

i32 to_i32(f64 number) {
    // Written as a negated comparison because NaN fails every comparison and so lands here too.
    // Both bounds are checked before the cast, which is undefined outside the i32 range; inside it
    // the cast cuts toward zero, so -2.7 becomes -2.
    if (!(number >= -2147483648.0))
        return -2147483647 - 1; // NaN too: the writer clamps it to the type's min
    if (number >= 2147483647.0)
        return 2147483647;
    return i32(number);
}

// Returns a pointer into the temporary itself, past the u32 that precedes its floats, so the
// caller copies at once. With any_kind every temporary kind passes, and a Vector3 field given a
// quaternion takes its first three floats. The pointer is looked up among the environment's
// temporaries before it is read, since a light userdata is just an address.
const f32* temporary_floats(lua_State* L, i32 index, bool any_kind, const char* what,
                            const char* expected) {
    if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
        LuaEnvironment* environment = LuaEnvironment::from_state(L);
        TempKind kind =
            environment ? temporary_kind(*environment, lua_touserdata(L, index)) : TempKind::none;
        if (kind == TempKind::quaternion || (any_kind && kind != TempKind::none))
            return reinterpret_cast<const f32*>(static_cast<const u8*>(lua_touserdata(L, index)) +
                                                sizeof(u32));
    }
    luaL_error(L, "%s must be a %s, got %s", what, expected, luaL_typename(L, index));
    // luaL_error does not return; this line satisfies the compiler.
    return nullptr;
}

u64 resource_id_of(lua_State* L, i32 index) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    if (!text)
        return 0;
    // The exact length, prefix and closing bracket are checked first, so the digits sit at 4 to
    // 19. "#ID[000000000000002a]" gives 42. One character that is no hex digit ends the loop, and
    // the whole text is then hashed as an ordinary name.
    if (length == resource_id_text_size && std::memcmp(text, "#ID[", 4) == 0 &&
        text[length - 1] == ']') {
        u64 id = 0;
        bool digits = true;
        for (u32 i = 4; i < 20 && digits; ++i) {
            char c = text[i];
            u32 digit = c >= '0' && c <= '9'   ? u32(c - '0')
                        : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
                        : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10)
                                               : 16;
            digits = digit < 16;
            id = id << 4 | digit;
        }
        if (digits)
            return id;
    }
    return IdHash64::from_data(i32(length), text).id;
}

// Text with no leading hex digits leaves the value at 0, as does nil. A Lua number goes through
// its decimal text and is then read as hexadecimal, so the number 10 gives 16.
u64 uint64_of(lua_State* L, i32 index) {
    unsigned long long value = 0;
    if (const char* text = lua_tostring(L, index))
        std::sscanf(text, "%llx", &value);
    return value;
}

void push_u64_text(lua_State* L, const char* format, u64 value) {
    // The longest text pushed is the 21 characters of a resource id and its terminator, so 32
    // bytes hold both formats.
    char text[32];
    std::snprintf(text, sizeof text, format, (unsigned long long)value);
    lua_pushstring(L, text);
}

// Lua's own formats have no unsigned or 64-bit numbers: the sizes are printed here.
[[noreturn]] void refuse_size(lua_State* L, const char* what, const char* format, u64 size,
                              u64 limit) {
    char text[96];
    std::snprintf(text, sizeof text, format, (unsigned long long)size, (unsigned long long)limit);
    luaL_error(L, "%s %s", what, text);
    __builtin_unreachable();
}

// The length of the Lua array at index, refused past max_size; index is absolute.
u32 lua_array_count(lua_State* L, i32 index, const NetworkFieldType& type, const char* what) {
    if (!lua_istable(L, index))
        luaL_error(L, "%s must be a table, got %s", what, luaL_typename(L, index));
    size_t count = lua_objlen(L, index);
    if (count > type.max_size())
        refuse_size(L, what, "has %llu elements, more than its %llu", count, type.max_size());
    return u32(count);
}

// What names element i of what in a message, cut to fit.
void element_name(char (&out)[96], const char* what, u32 i) {
    // Counts from 1 as Lua does. Nested arrays append to the name they were given, as in "field
    // 'path' element 2 element 1", and snprintf cuts whatever passes 95 characters.
    std::snprintf(out, sizeof out, "%s element %u", what, i + 1);
}

// Turns an index relative to the top into a fixed one, because pushing an element would make a
// relative index point elsewhere: with five values on the stack, -1 becomes 5. Pseudo-indices, at
// or below LUA_REGISTRYINDEX, are returned unchanged.
i32 absolute(lua_State* L, i32 index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + 1 + index : index;
}

} // namespace

// The destination must hold the full storage size of type, which for an array is the 4-byte count
// and its elements. Scalars are converted completely before their memcpy, so an error leaves their
// bytes as they were. The copies go through memcpy, so the destination needs no alignment.
void lua_to_field_value(void* destination, const NetworkConfig& config,
                        const NetworkFieldType& type, lua_State* L, i32 index, const char* what) {
    u8* out = static_cast<u8*>(destination);
    switch (type.kind) {
    case field_bool: {
        u32 truth = lua_toboolean(L, index) ? 1 : 0;
        std::memcpy(out, &truth, 4);
        break;
    }
    case field_int: {
        i32 value = to_i32(lua_tonumber(L, index));
        std::memcpy(out, &value, 4);
        break;
    }
    case field_float: {
        f32 value = f32(lua_tonumber(L, index));
        std::memcpy(out, &value, 4);
        break;
    }
    case field_vector3:
        std::memcpy(out, temporary_floats(L, index, true, what, "Vector3"), 12);
        break;
    case field_quaternion:
        std::memcpy(out, temporary_floats(L, index, false, what, "Quaternion"), 16);
        break;
    case field_resource_id: {
        u64 id = resource_id_of(L, index);
        std::memcpy(out, &id, 8);
        break;
    }
    case field_uint64: {
        u64 value = uint64_of(L, index);
        std::memcpy(out, &value, 8);
        break;
    }
    case field_array: {
        index = absolute(L, index);
        u32 count = lua_array_count(L, index, type, what);
        // The count goes in ahead of the elements, so an error in a later element leaves the new
        // count with old element bytes behind it.
        std::memcpy(out, &count, 4);
        const NetworkFieldType& element = config.types[type.element()];
        u32 size = config.value_size(element);
        luaL_checkstack(L, 1, what);
        for (u32 i = 0; i < count; ++i) {
            char name[96];
            element_name(name, what, i);
            lua_rawgeti(L, index, i32(i + 1));
            // Elements are packed from byte 4 on: with 12-byte elements the third one starts at 4
            // + 2 * 12 = 28. The stack top is passed as an absolute index, which stays right when
            // the element is itself an array.
            lua_to_field_value(out + 4 + i * size, config, element, L, lua_gettop(L), name);
            lua_pop(L, 1);
        }
        break;
    }
    default: break; // STRING: not storable
    }
}

void field_value_to_lua(lua_State* L, const NetworkConfig& config, const NetworkFieldType& type,
                        const void* stored) {
    const u8* in = static_cast<const u8*>(stored);
    switch (type.kind) {
    // BOOL is stored as a 4-byte 0 or 1, whose low byte comes first on little-endian machines.
    case field_bool: lua_pushboolean(L, in[0] != 0); break;
    case field_int: {
        i32 value;
        std::memcpy(&value, in, 4);
        lua_pushnumber(L, value);
        break;
    }
    case field_float: {
        f32 value;
        std::memcpy(&value, in, 4);
        lua_pushnumber(L, value);
        break;
    }
    case field_vector3: {
        Vector3 value;
        std::memcpy(&value, in, 12);
        LuaStack stack(L);
        lua_push_vector3(stack, value);
        break;
    }
    case field_quaternion: {
        Quaternion value;
        std::memcpy(&value, in, 16);
        LuaStack stack(L);
        lua_push_quaternion(stack, value);
        break;
    }
    case field_resource_id:
    case field_uint64: {
        u64 value;
        std::memcpy(&value, in, 8);
        // A UINT64 is printed without leading zeros, 255 as "ff", while a resource id is padded to
        // 16 digits, the fixed length resource_id_of looks for.
        push_u64_text(L, type.kind == field_uint64 ? "%llx" : "#ID[%016llx]", value);
        break;
    }
    case field_array: {
        u32 count;
        std::memcpy(&count, in, 4);
        // Limits a stored count beyond the type's maximum, so the loop stays inside the array's
        // storage.
        count = count < type.max_size() ? count : type.max_size();
        const NetworkFieldType& element = config.types[type.element()];
        u32 size = config.value_size(element);
        luaL_checkstack(L, 2, "nested arrays");
        lua_createtable(L, i32(count), 0);
        for (u32 i = 0; i < count; ++i) {
            field_value_to_lua(L, config, element, in + 4 + i * size);
            // Pops the element just pushed and leaves the table on top, so the two slots reserved
            // above last for the whole loop.
            lua_rawseti(L, -2, i32(i + 1));
        }
        break;
    }
    default: lua_pushnil(L); break;
    }
}

void object_fields_to_lua(lua_State* L, const NetworkConfig& config, const GameObjectType& object,
                          const u8* storage) {
    luaL_checkstack(L, 2, "object fields");
    lua_createtable(L, i32(object.field_count()), 0);
    for (u32 i = 0; i < object.field_count(); ++i) {
        field_value_to_lua(L, config, config.field_type(object, i),
                           storage + object.field_offset(i));
        lua_rawseti(L, -2, i32(i + 1));
    }
}

// Pairs with decode_rpc_argument, so any change to the order or widths here must be made there
// too. An error raised in a later array element leaves the count and the earlier elements already
// written to the stream.
void encode_lua_value(lua_State* L, i32 index, const NetworkConfig& config,
                      const NetworkFieldType& type, BitStream& stream, const char* what) {
    if (!has_elements(type)) {
        u8 value[scalar_bytes] = {};
        lua_to_field_value(value, config, type, L, index, what);
        write_field_value(value, config, type, stream);
        return;
    }
    index = absolute(L, index);
    if (type.kind == field_string) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        // A nil gives length 0 and is sent as an empty string. A number is turned into text in its
        // stack slot, which keeps the text alive until it is written.
        if (length > max_string_bytes)
            refuse_size(L, what, "is a string of %llu bytes, more than %llu", length,
                        max_string_bytes);
        stream.write_bits(u32(length), string_length_bits);
        stream.flush();
        stream.write_bytes(text, u32(length));
        return;
    }
    u32 count = lua_array_count(L, index, type, what);
    u32 bits = array_count_bits(type.max_size());
    if (bits)
        stream.write_bits(count, bits);
    const NetworkFieldType& element = config.types[type.element()];
    luaL_checkstack(L, 1, what);
    for (u32 i = 0; i < count; ++i) {
        char name[96];
        element_name(name, what, i);
        lua_rawgeti(L, index, i32(i + 1));
        encode_lua_value(L, lua_gettop(L), config, element, stream, name);
        lua_pop(L, 1);
    }
}

// Pushes exactly one value whatever the stream holds, so a caller can count arguments by the types
// it reads.
void decode_rpc_argument(lua_State* L, const NetworkConfig& config, const NetworkFieldType& type,
                         BitStream& stream) {
    if (!has_elements(type)) {
        u8 value[scalar_bytes] = {};
        read_field_value(value, config, type, stream);
        field_value_to_lua(L, config, type, value);
        return;
    }
    if (type.kind == field_string) {
        u32 length = stream.read_bits(string_length_bits);
        stream.align();
        // Checked before any byte is copied: a length beyond what remains gives an empty string
        // and the overflow flag.
        if (stream.overflowed() || length > stream.bytes_left()) {
            stream.set_overflow();
            lua_pushliteral(L, "");
            return;
        }
        char text[max_string_bytes];
        stream.read_bytes(text, length);
        lua_pushlstring(L, text, length);
        return;
    }
    u32 bits = array_count_bits(type.max_size());
    u32 count = bits ? stream.read_bits(bits) : 0;
    // The bits of the count can hold a number above max_size; such a count is refused and the
    // array comes out empty.
    if (count > type.max_size()) {
        stream.set_overflow();
        count = 0;
    }
    const NetworkFieldType& element = config.types[type.element()];
    luaL_checkstack(L, 2, "nested arrays");
    // Created without a size, so a large count with no elements behind it reserves no room. The
    // loop ends at the first element that overflows, which is still stored.
    lua_createtable(L, 0, 0);
    for (u32 i = 0; i < count && !stream.overflowed(); ++i) {
        decode_rpc_argument(L, config, element, stream);
        lua_rawseti(L, -2, i32(i + 1));
    }
}

} // namespace korvalin
