// BonesResource: a unit's loaded "bones" resource, read in place: u32 bone count, u32 LOD count,
// a u32 per bone, a u32 per LOD level (the bones animated at that level), then the bones'
// NUL-terminated names.
//
// A view over bytes the resource manager keeps; any thread. The reader trusts a loaded resource.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace korvalin {

struct BonesResource {
    u32 bone_count;
    u32 lod_count;

    u32 bone(u32 i) const { return word(2 + i); }
    u32 lod_bones(u32 level) const { return word(2 + bone_count + level); }

private:
    u32 word(u32 i) const {
        u32 value;
        std::memcpy(&value, reinterpret_cast<const u8*>(this) + 4 * i, 4);
        return value;
    }
};

} // namespace korvalin
