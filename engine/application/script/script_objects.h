// What the Application, Window and CommandWindow script tables share: the application and the
// allocator of script-made resource packages, which registration stores for every bound function
// to read, and the full userdata through which worlds, windows and resource packages reach Lua.
//
// Main thread only, like the Lua state. One application's tables are registered at a time: the
// two pointers are process-wide, set by registration and kept until the next one.
//
// An engine object reaches Lua as one full userdata per object (a weak registry table keeps the
// pairing while the script holds the userdata), so the same world is the same Lua value wherever
// it comes from. When the object goes (a released world or package, a closed window) its
// userdata is cleared: the pointer reads as null, and functions treat it as no object instead of
// touching freed memory. Nothing here fails short of running out of memory in Lua.
#pragma once

#include "foundation/types.h"

#include <lua.hpp>

namespace korvalin {

class Allocator;
class Application;

void set_script_application(Application* application, Allocator* package_allocator);
Application& script_application();
Allocator& script_package_allocator();

// Script table names of the engine objects handed to Lua as full userdata.
namespace script_object_kind {
inline constexpr const char* world = "World";
inline constexpr const char* window = "Window";
inline constexpr const char* resource_package = "ResourcePackage";
inline constexpr const char* storyteller = "Storyteller";
} // namespace script_object_kind

// Registers the script tables of the kinds (empty until their own registrars fill them), so
// that their userdata always find their metatable. Called by registration on the main state.
void register_script_object_kinds(lua_State* L);
// Pushes the userdata of object, with the script table kind as its metatable; nil for a null
// object.
void push_script_object(lua_State* L, const char* kind, void* object);
// Whether the value at index is a userdata of that kind, a cleared one included.
bool is_script_object(lua_State* L, i32 index, const char* kind);
// The object of a userdata of that kind at index; null for anything else and for a cleared one.
void* script_object(lua_State* L, i32 index, const char* kind);
// The object is gone: its userdata, wherever a script keeps it, now holds null.
void clear_script_object(lua_State* L, const char* kind, void* object);

} // namespace korvalin
