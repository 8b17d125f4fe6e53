// Debug drawing of physics shapes as line segments: the shapes of one actor, and the bodies of
// every vehicle.
//
// Called on the main thread by the world's debug drawing, after the step has been fetched. The
// debug draw pose is the world's; only height fields read it, as the observer's position.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

class LineObject;
namespace physx {
class RigidActor;
}

void draw_actor_shapes(const physx::RigidActor& actor, u32 colour, LineObject& lines,
                       const Matrix4x4& debug_draw_pose);
void draw_vehicle_actors(LineObject& lines, const Matrix4x4& debug_draw_pose);

} // namespace korvalin
