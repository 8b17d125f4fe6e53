// The arithmetic of poses shared by the blender and the pose constraints: quaternion inverses, node
// transforms from bone poses, pose blends. Node transform matrices and products are
// NodeTransform's, quaternion products and blends foundation/math/math_values.h's. Pure functions,
// safe on any thread.
#pragma once

#include "animation/pose_buffer.h"
#include "foundation/math/node_transform.h"

namespace korvalin {

// (-x, -y, -z, w) / |q|², with |q|² below 1e-5 taken as 1.
Quaternion quaternion_inverse(const Quaternion& q);

// The bone's rotation and position with scale 1.
NodeTransform local_from_rotation(const Quaternion& rotation, const Vector3& position);

// out = mix(a, b, t x mask[i]) per bone (t alone without a mask); out may be a or b.
void blend_poses(PoseView out, PoseView a, PoseView b, f32 t, const f32* mask, u32 count);
// Per bone i, m = mask[i] (1 without a mask): a's position += m c b's position; a's rotation
// turns on by b's rotation scaled to angle x c x m about its axis.
void add_pose(PoseView a, PoseView b, f32 c, const f32* mask, u32 count);
void copy_pose(PoseView to, PoseView from, u32 count);

} // namespace korvalin
