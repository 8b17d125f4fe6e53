// Unit: a World's game object with its scene graph and components.
//
// Owned by its World; main thread only.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until the Unit is built: only the script identity (a UnitReference) that callbacks
// hand to Lua.
class Unit {
public:
    u32 reference = 0xFFFF;
};

} // namespace korvalin
