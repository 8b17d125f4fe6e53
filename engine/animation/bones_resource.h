// BonesResource: a unit's loaded "bones" resource, read in place: u32 bone count, u32 LOD count,
// a u32 per bone, a u32 per LOD level (the bones animated at that level), then the bones'
// NUL-terminated names.
//
// A view over bytes the resource manager keeps; any thread. The load callback checks the bytes
// once, so that the tables and every name lie inside them and no LOD level names more bones than
// there are; a refused resource is logged by name and left missing.
#pragma once

#include "foundation/types.h"
#include "resource/resource_type_of.h"

#include <cstring>

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

struct BonesResource {
    u32 bone_count;
    u32 lod_count;

    u32 bone(u32 i) const { return word(2 + i); }
    u32 lod_bones(u32 level) const { return word(2 + bone_count + level); }
    // The first bone's name; each name ends in a NUL and the next follows it.
    const char* names() const {
        return reinterpret_cast<const char*>(this) + 4 * (2 + u64(bone_count) + lod_count);
    }

    // Null when size bytes at data are a whole resource; else what is wrong with them.
    static const char* check(const void* data, u64 size);

private:
    u32 word(u32 i) const {
        u32 value;
        std::memcpy(&value, reinterpret_cast<const u8*>(this) + 4 * i, 4);
        return value;
    }
};

template <> struct ResourceTypeOf<BonesResource> { static constexpr const char* name = "bones"; };

// The type's load callback: the bytes in a block of their own once check accepts them.
void* load_bones_resource(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties* properties);

} // namespace korvalin
