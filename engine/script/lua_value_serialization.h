// Lua values as bytes and back: the form in which save data, cloud files and Script.serialize
// keep a tree of tables, booleans, numbers, strings, vectors, matrices and their boxes.
//
// The byte form (SerializedLuaValue) is little-endian, one value after another. Each value starts
// at a stream offset that is a multiple of 4 (zero bytes reach it) with a u32 tag (serialized_tag
// below). A table is its entries, each the value and then the key, then the end marker 1 right
// after the last key. A number is f64 at the next multiple of 8; a string a u32 length and the
// bytes; a boolean a u32; vectors and matrices their floats. Metatables are not kept, and a table
// reached twice is written twice.
//
// The record (SerializedValueRecord) puts a 16-byte header {N, 0, version 1, 0} before the N
// bytes of one value. What a loaded record's version allows is the loader's decision; reading a
// record looks only at N.
//
// Writing: values without a byte form (nil, quaternions, functions, threads, units, other
// userdata, stale temporaries) are left out. A table entry is written whole or not at all, so an
// entry whose key or value has no form is skipped. A table already being written further out
// (a cycle) and a table nested deeper than max_serialized_depth have no form either: the writer
// stops there instead of recursing without end. Temporaries are recognised by their address in
// the environment's rings, never by reading through a light userdata. Writing cannot fail; a
// stream that runs out of memory says so through its error flag.
//
// Reading trusts nothing: every read is bounded by the bytes given, and an unknown tag, an end
// marker where a value belongs, a value cut short, nesting deeper than max_serialized_depth, a
// key that Lua cannot index with (NaN) or a box table a script replaced stops reading. The reader
// aligns by offset from the start of the bytes it is given, as the writer does from the start of
// its stream, so it agrees with the writer wherever the bytes lie in memory.
//
// Main thread only, like the state. The record functions allocate from the allocator given.
#pragma once

#include "foundation/io/output_stream.h"
#include "foundation/memory/allocator.h"
#include "script/lua_stack.h"

namespace korvalin {

namespace serialized_tag {
inline constexpr u32 table = 0;
inline constexpr u32 end = 1;
inline constexpr u32 float32 = 2; // read only: the writer writes numbers as f64
inline constexpr u32 string = 3;
inline constexpr u32 boolean = 4;
inline constexpr u32 vector3 = 5;
inline constexpr u32 vector3_box = 6;
inline constexpr u32 matrix4x4 = 7;
inline constexpr u32 matrix4x4_box = 8;
inline constexpr u32 number = 9;
} // namespace serialized_tag

// Tables nested deeper than this are not written and not read.
inline constexpr i32 max_serialized_depth = 128;

struct SerializedValueRecord {
    static constexpr u32 current_version = 1;
    u32 size; // N: bytes of the value after the header
    u32 reserved;
    u32 version;
    u32 reserved_too;
};
static_assert(sizeof(SerializedValueRecord) == 16);

class LuaValueWriter {
public:
    // Writes the value on top of the stack; the stack is left as it was.
    static void write(lua_State* L, OutputStream* out);
    // As write, but a table inside the value that has no form (a cycle, nesting deeper than
    // max_serialized_depth) stops the writing: false, with fault (capacity bytes) naming it and
    // its key path ("a table that holds itself (a cycle) at a.b[2]"), what was written partial.
    static bool write_whole(lua_State* L, OutputStream* out, char* fault, u32 capacity);
    // True when the value at index has a byte form on its own (see above).
    static bool writable(lua_State* L, i32 index);
};

class LuaValueReader {
public:
    // Reads one value at cursor, pushes it and moves cursor and remaining past what it consumed.
    // False, with nothing pushed and cursor and remaining unchanged, when the bytes hold no
    // complete value.
    static bool read(const void*& cursor, i32& remaining, lua_State* L);
};

inline void serialize_lua_value(lua_State* L, OutputStream* out) {
    LuaValueWriter::write(L, out);
}

// Pushes the value read from size bytes at data, or nil when they hold none.
void deserialize_lua_value(const void* data, i32 size, lua_State* L);

// The record of the value on top: N + 16 bytes from a, aligned to 16, with size = N + 16. Null
// (size 0) when a cannot supply it. With a fault buffer the value is written whole or not at
// all: null, with fault naming what has no form (write_whole), fault untouched when only
// memory ran out.
void* serialize_lua_value_record(lua_State* L, Allocator& a, u32& size, char* fault = nullptr,
                                 u32 capacity = 0);

// Pushes the value of the record in the length bytes at record, or nil when the record is
// shorter than its header, claims more bytes than length holds, or its value cannot be read.
void deserialize_lua_value_record(lua_State* L, const void* record, u64 length);

} // namespace korvalin
