// Small services shared by many script tables: the engine type name of a Lua value, opening a
// web page, the conversion between Lua values and ConfigValue trees, the string lookup of
// localizer resources and an allocator reallocation.
//
// Main thread for everything that touches Lua; localizer_lookup and allocator_reallocate are
// safe on any thread (the allocator permitting). Nothing here raises errors; the strict
// conversion says what it refused.
#pragma once

#include "foundation/config/config_value.h"
#include "foundation/memory/allocator.h"
#include "script/lua_stack.h"

namespace korvalin {

// The Lua type name; for a full userdata the name of the script table that is its metatable
// ("unknown full userdata" otherwise); for a light userdata "nullptr", "Unit", the name of its
// ScriptTypeTag or "unknown light userdata". The text stays valid while the value or the script
// table exists.
const char* script_type_name(LuaStack& stack, i32 index);

// Opens only "http://" and "https://" addresses, in the desktop's browser; anything else is
// ignored.
void open_url_in_browser(const char* url);

// Pushes exactly one Lua value: nil, a boolean, a number, a string (a byte string as its bytes),
// a table of the elements at 1 to n, or a table of the members. Nesting deeper than 128 levels
// reads as nil.
void config_value_to_lua(LuaStack& stack, const ConfigValue& value);
// Converts the value at index into out: integral numbers that fit 32 bits become integers, other
// numbers floats; a table whose first key is a string becomes an object (its string and number
// keys as text), any other table an array (element k - 1 for each integer key k from 1 to 2^24,
// other keys skipped); a live Vector3 or Quaternion temporary an object of its components x, y,
// z (and w). Functions, full userdata, matrices, units, other light userdata, tables nested
// deeper than 128 levels, and a table met again inside itself (a cycle) leave out as it was; a
// table reached twice without a cycle is converted at each place.
void lua_to_config_value(LuaStack& stack, i32 index, ConfigValue& out);
// As lua_to_config_value, but a value the tree cannot hold faithfully is refused instead of left
// out: a NaN or infinite number, a cycle, a key of an object that is neither a string nor a
// number, a key of an array that is not an index from 1 to 2^24, nesting deeper than 128
// levels. False at the first one, with fault (capacity bytes) naming it and its key path
// ("a NaN or infinite number at a.b[2]"); out then holds part of the value.
bool lua_to_config_value_strict(LuaStack& stack, i32 index, ConfigValue& out, char* fault,
                                u32 capacity);

// One step of the path from a value to a part of it, for messages: a member's key (text), an
// element's index (from 1, as scripts count) when text is null, or a key of another kind shown
// by its type name in brackets.
struct KeyStep {
    const char* text;
    size_t length;
    u32 index;
    bool bracketed;
};
// The first count steps as "a.b[2]", or "the top level" when count is 0, cut to capacity.
void format_key_path(const KeyStep* steps, i32 count, char* out, u32 capacity);
// The step of the key at index (a string, a number or any other value); text may point into the
// key's string, which must stay on the stack while the step is used.
KeyStep key_step(lua_State* L, i32 index);

// A localizer resource: u32 unused; u32 count; count entries {u32 IdHash32 of the name; u32
// offset of the NUL-terminated text from the resource's start}, sorted by id. Null when absent.
const char* localizer_lookup(const void* resource, u32 id);

// No old block: allocates. Equal sizes: the old block. Otherwise a new block with the first
// min(old, new) bytes copied, the old one freed. Null (the old block kept) without memory.
void* allocator_reallocate(Allocator& allocator, void* old, u64 old_size, u64 new_size,
                           u32 alignment);

} // namespace korvalin
