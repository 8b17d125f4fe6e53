// What the Application, Window and CommandWindow script tables share: the application and the
// allocator of script-made resource packages, which registration stores for every bound function
// to read, and the kinds of the application's own objects that reach Lua as full userdata
// (script/script_objects.h), windows and resource packages.
//
// Main thread only, like the Lua state. One application's tables are registered at a time: the
// two pointers are process-wide, set by registration and kept until the next one. A window or
// package userdata is trusted only while the application still has that object.
#pragma once

#include "foundation/types.h"
#include "script/resource_package_script.h"
#include "script/script_objects.h"

namespace korvalin {

class Allocator;
class Application;
class LuaEnvironment;
class Viewport;
class World;

void set_script_application(Application* application, Allocator* package_allocator);
Application& script_application();
Allocator& script_package_allocator();

// Script table names of the application's objects handed to Lua as full userdata; packages are
// of the kind the ResourcePackage table names (resource_package_script.h).
namespace script_object_kind {
inline constexpr const char* window = "Window";
} // namespace script_object_kind

// Registers the window and resource-package kinds with their checks against the registered
// application's lists. Called by registration on the main state.
void register_script_object_kinds(LuaEnvironment& environment);

// The viewport light userdata at index when a live world of the registered application holds it
// (owner, when given, gets that world); null for anything else.
Viewport* script_viewport(lua_State* L, i32 index, World** owner = nullptr);

} // namespace korvalin
