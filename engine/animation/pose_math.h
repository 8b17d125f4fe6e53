// The arithmetic of poses and node transforms shared by the blender and the pose constraints:
// quaternion inverses, node transform matrices and products (row vectors: a point goes through the
// left factor first). Quaternion products and blends are the script math's
// (script/math/math_values.h). Pure functions, safe on any thread.
#pragma once

#include "animation/animation_nodes.h"
#include "animation/pose_buffer.h"

namespace korvalin {

// (-x, -y, -z, w) / |q|², with |q|² below 1e-5 taken as 1.
Quaternion quaternion_inverse(const Quaternion& q);

// Rotation rows times scale, position in row 3.
Matrix4x4 local_matrix(const NodeLocal& local);
NodeLocal local_from_rotation(const Quaternion& rotation, const Vector3& position);
// Child then parent, scale included: the scaled rotations are multiplied and split again.
NodeLocal multiply_locals(const NodeLocal& child, const NodeLocal& parent);

// out = mix(a, b, t x mask[i]) per bone (t alone without a mask); out may be a or b.
void blend_poses(PoseView out, PoseView a, PoseView b, f32 t, const f32* mask, u32 count);
// Per bone i, m = mask[i] (1 without a mask): a's position += m c b's position; a's rotation
// turns on by b's rotation scaled to angle x c x m about its axis.
void add_pose(PoseView a, PoseView b, f32 c, const f32* mask, u32 count);
void copy_pose(PoseView to, PoseView from, u32 count);

} // namespace korvalin
