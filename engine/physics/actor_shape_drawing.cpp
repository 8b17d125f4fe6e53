// Stands in until shapes are drawn: nothing is added to the lines.
#include "physics/actor_shape_drawing.h"

namespace korvalin {

void draw_actor_shapes(const physx::RigidActor&, u32, LineObject&, const Matrix4x4&) {}
void draw_vehicle_actors(LineObject&, const Matrix4x4&) {}

} // namespace korvalin
