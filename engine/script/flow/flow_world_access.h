// FlowWorldAccess: what the flow runtime asks of the world whose units and levels own a graph.
// Units, levels and worlds belong to a library above this one, so the runtime knows its owners
// only as words: a context names its unit by the owner word its World gave it, and a kept-values
// table (LuaReferenceTable) names its level the same way and points at the access of its World.
// Each World installs its own access in the table of every unit and level it makes; nothing here
// is process-wide, so a graph is only ever answered for by the World that made its owner.
//
// Ownership: the World's, alive as long as any of its units or levels. Main thread only.
// Failure: a word or reference that names nothing live answers as nothing (null, an invalid
// unit).
#pragma once

#include "foundation/types.h"

namespace korvalin {

class LuaEnvironment;
struct LuaReferenceTable;

// An actor or mover named by a physics event, resolved: object is null for a reference that no
// longer names a live record; unit is the UnitReference of its unit, 0xFFFF when it has none.
struct FlowPhysicsObject {
    void* object;
    u32 unit;
};

class FlowWorldAccess {
public:
    // The environment the Lua nodes of the world's graphs run in; null for none.
    virtual LuaEnvironment* environment() const = 0;
    // The kept values of the level a level owner word names; null for any other word.
    virtual LuaReferenceTable* level_state(u64 level) const = 0;
    // Physics events name actors and movers by 16-byte references only the world's physics can
    // resolve.
    virtual FlowPhysicsObject resolve_actor(const void* reference) const = 0;
    virtual FlowPhysicsObject resolve_mover(const void* reference) const = 0;

protected:
    ~FlowWorldAccess() = default;
};

} // namespace korvalin
