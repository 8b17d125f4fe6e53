// PhysicsWorld: a world's physics scene with its actors, movers and queries.
//
// Owned by its World; main thread only. Nothing here fails.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

// Where the world was last viewed from: the camera pose before and after its projection settings,
// as the view record lays them out.
struct PhysicsCameraView {
    Matrix4x4 pose;
    f32 projection[2][4];
    Matrix4x4 pose_after;
};

// Stands in until physics worlds are built: only the camera view that rendering the world
// writes.
class PhysicsWorld {
public:
    PhysicsCameraView view = {};
};

} // namespace korvalin
