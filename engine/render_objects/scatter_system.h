// ScatterSystem: the brush-placed scatter units of one world, pooled and revived as the camera
// moves. The World knows it as its brush system.
//
// Made by create_brush_system for a World, which destroys it through its virtual destructor;
// main thread only. Null when its memory cannot be had.
#pragma once

#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/allocator.h"

namespace korvalin {


// Stands in until scatter is built: a scatter system with no content.
class ScatterSystem {
public:
    ScatterSystem();
    virtual ~ScatterSystem();
    ScatterSystem(const ScatterSystem&) = delete;
    ScatterSystem& operator=(const ScatterSystem&) = delete;

    // Adds a level's scatter content: the scatter block placed by level_pose, leaving out the
    // level unit slots in excluded (units that are not alive), at density. The group's id.
    virtual u32 make_brush_group(const Matrix4x4& level_pose, const u8* scatter,
                                 const HashSet<u32>& excluded, f32 density);
    virtual void destroy_brush_group(u32 group);
    // The per-frame step.
    virtual void update(f32 dt);
};

ScatterSystem* create_brush_system(Allocator& allocator);

} // namespace korvalin
