// How the AI script tables (NavigationMesh, Broadphase, Flock, AI and the game helpers) read their
// arguments and keep their userdata; they register through register_math_functions. Each reader
// that refuses raises a Lua error "<Table>.<function>: argument N must be ..." and does
// not return, so callers read every argument before they take memory they would have to give
// back.
//
// Used on the stack of one bound call; main thread only.
#pragma once

#include "foundation/math/vector3.h"
#include "foundation/memory/allocator.h"

#include <lua.hpp>

namespace korvalin {

class LuaEnvironment;
class NavigationMesh;

[[noreturn]] void refuse_argument(lua_State* L, const char* function, i32 index,
                                  const char* expected);

// A live navigation mesh's handle.
NavigationMesh& mesh_argument(lua_State* L, i32 index, const char* function);
// A Vector3 temporary or box.
Vector3 position_argument(lua_State* L, i32 index, const char* function);
// Whether the value is a Vector3 temporary (live or stale) or box.
bool is_position(lua_State* L, i32 index);
f32 real_argument(lua_State* L, i32 index, const char* function);
// A whole number from 0 to below limit.
u32 index_argument(lua_State* L, i32 index, u32 limit, const char* function, const char* expected);
// A polygon index of the mesh.
u32 polygon_argument(lua_State* L, i32 index, const NavigationMesh& mesh, const char* function);
// The UnitReference of a unit value, live or not; anything that is no unit is refused.
u32 unit_reference_argument(lua_State* L, i32 index, const char* function);
// The UnitReference a unit value holds; false for any other value.
bool unit_reference(lua_State* L, i32 index, u32& reference);
// As unit_reference_argument, and the unit must be alive.
u32 live_unit_argument(lua_State* L, i32 index, const char* function);

// A full userdata of size bytes whose metatable is the registered table; null when the registry
// holds no table of that name (nothing is pushed then).
void* push_table_userdata(lua_State* L, const char* table, size_t size);
// The block of a full userdata whose metatable is the registered table; null for any other
// value.
void* table_userdata(lua_State* L, i32 index, const char* table);

// Sets the table's __call constructor, a closure over a Lua-owned copy of the size bytes at
// context (what the registrar was given: allocators, dispatchers), so the constructor takes
// them from the Lua state it runs in. What the copy points to must outlive the environment.
void register_constructor(LuaEnvironment& environment, const char* table, lua_CFunction create,
                          const void* context, size_t size);
// Inside a constructor registered so: its copy of the context.
template <class Context> const Context& constructor_context(lua_State* L) {
    return *static_cast<const Context*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Tables whose userdata owns one object, null once collected, and keeps the allocator it came
// from.
template <class Object> struct OwnedSlot {
    Object* object;
    Allocator* allocator;
};

// The object of argument 1; a collected one or any other value is refused as expected.
template <class Object>
Object& owned_argument(lua_State* L, const char* table, const char* function,
                       const char* expected) {
    auto* slot = static_cast<OwnedSlot<Object>*>(table_userdata(L, 1, table));
    if (!slot || !slot->object)
        refuse_argument(L, function, 1, expected);
    return *slot->object;
}

// Pushes a userdata owning a new Object made from arguments in allocator. The slot is null before
// the object is made, so a collection after an out-of-memory error frees nothing.
template <class Object, class... Arguments>
void push_owned(lua_State* L, const char* table, const char* function, Allocator& allocator,
                Arguments&&... arguments) {
    auto* slot =
        static_cast<OwnedSlot<Object>*>(push_table_userdata(L, table, sizeof(OwnedSlot<Object>)));
    if (!slot)
        luaL_error(L, "%s: the %s table is gone from the registry.", table, table);
    *slot = {nullptr, &allocator};
    slot->object = make_object<Object>(allocator, static_cast<Arguments&&>(arguments)...);
    if (!slot->object)
        luaL_error(L, "%s: out of memory.", function);
}

// __gc: gives the object back once.
template <class Object> int collect_owned(lua_State* L, const char* table) {
    if (auto* slot = static_cast<OwnedSlot<Object>*>(table_userdata(L, 1, table))) {
        delete_object(*slot->allocator, slot->object);
        slot->object = nullptr;
    }
    return 0;
}

} // namespace korvalin
