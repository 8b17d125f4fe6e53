/*
 * Asks a world's owner sink for the unit behind an owner word and hands it to scripts.
 */
#include "physics/physics_owner_sink.h"

#include "physics/physics_world.h"
#include "script/unit_reference.h"

#include <lua.hpp>

#include <cstdint>

namespace korvalin {

u32 owner_unit(const PhysicsWorld& world, u64 owner) {
    PhysicsOwnerSink* sink = world.owner_sink();
    return sink && owner ? sink->owner_unit(owner) : UnitReference::invalid();
}

bool push_owner_unit(lua_State* L, const PhysicsWorld& world, u64 owner) {
    u32 reference = owner_unit(world, owner);
    if (reference == UnitReference::invalid())
        return false;
    // The low bit tags the value as a unit: reference 5 is pushed as 11. Widening first keeps the
    // reference's top bit on 64-bit platforms.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(reference) << 1 | 1));
    return true;
}

} // namespace korvalin
