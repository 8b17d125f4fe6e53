// Script objects: how engine objects (worlds, windows, packages, a world's members) reach Lua as
// full userdata, one per object, so the same object is the same Lua value wherever it comes from
// (a weak registry table keeps the pairing while a script holds the userdata). The userdata's
// metatable is the script table of its kind.
//
// Everything a script can reach about a userdata (its metatable, the pairing table, even which
// block it is) can be changed from the script, so the pointer it holds is trusted only while the
// kind's check, installed by the library that owns such objects, still finds that object live: a
// forged or stale userdata reads as no object. When an object goes, its owner clears its userdata
// so that the pointer reads as null wherever a script keeps it. A kind nobody registered has no
// live objects.
//
// Main thread only, like the Lua state. The checks are process-wide: one program's tables are
// registered at a time, and registering a kind again replaces its check. Nothing here fails short
// of running out of memory in Lua.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;

// Whether object is still a live object of the kind; context is what the kind was registered
// with.
using ScriptObjectCheck = bool (*)(const void* object, const void* context);

// Creates the kind's script table, so its userdata always find their metatable, and keeps check
// for the kind from now on.
void register_script_object_kind(LuaEnvironment& environment, const char* kind,
                                 ScriptObjectCheck check, const void* context);
// Pushes the userdata of object, with the script table kind as its metatable; nil for a null
// object.
void push_script_object(lua_State* L, const char* kind, void* object);
// Pushes a new userdata of the kind that holds no object, for "there is none" answers that must
// still be of the kind.
void push_empty_script_object(lua_State* L, const char* kind);
// Whether the value at index is a userdata of that kind, a cleared one included.
bool is_script_object(lua_State* L, i32 index, const char* kind);
// The object of a userdata of that kind at index; null for anything else and for a cleared one.
void* script_object(lua_State* L, i32 index, const char* kind);
// The object is gone: its userdata, wherever a script keeps it, now holds null.
void clear_script_object(lua_State* L, const char* kind, void* object);

// Pushes the registry's table at key, made on first use with weak keys or values as mode ("k",
// "v") says, so what the table pairs stays collectable. Read raw, past any metatable a script
// gave the registry.
void push_weak_registry_table(lua_State* L, const char* key, const char* mode);

} // namespace korvalin
