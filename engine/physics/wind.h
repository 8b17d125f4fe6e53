// Wind: the forces PhysicsWorld::apply_wind gathers from a vector field, and the drag a shape
// offers the wind.
//
// Vector fields live in the particles library, above physics, so physics only declares how a
// field is evaluated and the particles library installs the evaluator (as the resource library
// installs the foundation's file queue). Without one, apply_wind gathers nothing.
//
// The install is made on the main thread before worlds update; the evaluator is called on the
// main thread.
#pragma once

#include "foundation/math/vector3.h"
#include "physics/actor_reference.h"

namespace korvalin {

class VectorField;
namespace physx {
class Shape;
}

// Evaluates field at n points into n results. min and max bound the points (x, y, z of four
// floats); points and results are n vectors of four floats, 16-byte aligned, w unused.
using VectorFieldEvaluator = void (*)(VectorField* field, const f32* min, const f32* max, u32 n,
                                      const f32* points, f32* results);

// Null uninstalls.
void set_wind_field_evaluator(VectorFieldEvaluator evaluator);
VectorFieldEvaluator wind_field_evaluator();

// One force of the wind on an actor, applied at a world point every substep of the next update.
struct WindForce {
    ActorReference actor;
    Vector3 force;
    Vector3 point;
};

inline constexpr f32 air_density = 1.225f;

// What a shape offers the wind: the area it shows, the height above the body's centre of mass
// (doubled) the force acts at, and its drag coefficient. Planes, triangle meshes and height
// fields show no area.
struct ShapeDrag {
    f32 area;
    f32 height;
    f32 drag_coefficient;
};
ShapeDrag shape_drag(const physx::Shape& shape);

} // namespace korvalin
