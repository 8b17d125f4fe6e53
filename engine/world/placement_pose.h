// Poses from stored placements: a rotation, a position and a per-axis scale as levels keep them
// for their units, effects and nested levels, turned into the matrices the world places with.
//
// Pure functions, safe on any thread. Nothing fails: a rotation too short to have a direction
// places without one (identity), and a zero scale gives a zero row.
#pragma once

#include "foundation/math/matrix.h"

namespace korvalin {

// The rotation of q (which need not have unit length; identity when |q|^2 <= 1e-5), translation
// p, and rows 0 to 2 rescaled to lengths s.x, s.y and s.z.
Matrix4x4 pose_from_rotation_position_scale(const Quaternion& q, const Vector3& p,
                                            const Vector3& s);
// The same with each rotation entry within 1e-5 of 0, 1 or -1 made exactly that value, so that
// placements authored on the axes stay exactly on them.
Matrix4x4 snapped_pose(const Quaternion& q, const Vector3& p, const Vector3& s);

} // namespace korvalin
