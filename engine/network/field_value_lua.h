// Field values between Lua and storage or the wire (field_encoding.h has both layouts).
//
// In Lua: BOOL a boolean (any value by its truth); INT and FLOAT numbers (an INT cut toward zero,
// saturating at the 32-bit range, NaN at its lowest); VECTOR3 a Vector3 and QUATERNION a
// Quaternion, given as script temporaries and pushed as new ones; STRING a Lua string of at most
// 2047 bytes (RPC arguments only); RESOURCE_ID a resource name, hashed to its IdHash64, or the
// "#ID[%016llx]" text it is pushed as, which reads back as that id; UINT64 hexadecimal text
// ("%llx"); ARRAY a Lua array, elements 1 .. count, of at most max_size elements. A value that
// converts by Lua's own rules converts so (a number for a string, nil as 0 or empty).
//
// Threads: the main thread, on a state of a LuaEnvironment (for its temporaries). Failure: a
// value that cannot be converted without reading a record it is not (a vector or quaternion that
// is no such temporary, an array that is no table) or that the wire cannot carry (an array longer
// than max_size, a string over 2047 bytes) raises a Lua error that begins with what, the caller's
// name for the value ("RPC.chat argument 2", "field 'position'"). Nothing is written before the
// error for a scalar; an array written into storage may have its first elements converted.
// Reading from the wire reports through the stream's overflow flag (field_encoding.h); a value
// read past the end is pushed as its kind's zero.
#pragma once

#include "network/network_config.h"

#include <lua.hpp>

namespace korvalin {

class BitStream;

// The Lua value at index into the storage layout of type; STRING stores nothing.
void lua_to_field_value(void* destination, const NetworkConfig& config,
                        const NetworkFieldType& type, lua_State* L, i32 index, const char* what);
// Pushes one stored value (nil for STRING, which has none).
void field_value_to_lua(lua_State* L, const NetworkConfig& config, const NetworkFieldType& type,
                        const void* stored);
// Pushes a Lua array of every field value in field order.
void object_fields_to_lua(lua_State* L, const NetworkConfig& config, const GameObjectType& object,
                          const u8* storage);

// The Lua value at index in the wire form of type (an RPC argument).
void encode_lua_value(lua_State* L, i32 index, const NetworkConfig& config,
                      const NetworkFieldType& type, BitStream& stream, const char* what);
// Reads one value of type from the wire and pushes it.
void decode_rpc_argument(lua_State* L, const NetworkConfig& config, const NetworkFieldType& type,
                         BitStream& stream);

} // namespace korvalin
