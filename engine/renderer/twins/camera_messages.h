// The messages a Camera posts to its render-side twin RenderCamera, both in update buffer 0: one
// body per kind, after the ReflectionMessageHead (state_reflection_stream.h).
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

enum CameraMessage : u32 {
    camera_set_projection = 0,      // CameraProjection, whole
    camera_set_post_projection = 1, // CameraSetPostProjection
};

struct CameraProjection {
    f32 near_range;
    f32 far_range;
    f32 vertical_fov;               // full angle, radians
    f32 x_min, x_max, z_min, z_max; // the orthographic view
    i32 projection_type;            // 1 perspective, 0 orthographic
};
static_assert(sizeof(CameraProjection) == 32);

// Multiplied after the projection; kept by the twin alone.
struct CameraSetPostProjection {
    Matrix4x4 transform;
};
static_assert(sizeof(CameraSetPostProjection) == 64);

} // namespace korvalin
