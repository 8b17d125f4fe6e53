// Listener: where a sound space (or a sound world) hears from, and the geometry that places a
// voice relative to it. A 3D listener hears from its pose; a 2D listener is a box (its half
// extents) around the pose that hears sources inside it at full level and pans by the source's
// sideways position only.
//
// Poses are engine matrices: rows 0 to 2 the x (right), y (forward) and z (up) axes, row 3 the
// translation; listener space has x right, y forward, z up. Plain values and pure functions,
// any thread; nothing fails (a zero box width counts as 1 for panning).
#pragma once

#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "foundation/types.h"
#include "sound/sound_system.h"

namespace korvalin {

enum class ListenerMode : u32 { listener_3d = 0, listener_2d = 1 };

struct Listener {
    u32 mode = u32(ListenerMode::listener_3d);
    Matrix4x4 pose = Matrix4x4::identity();
    Matrix4x4 inverse_pose = Matrix4x4::identity();
    Vector3 size = {0.0f, 0.0f, 0.0f}; // half extents of the 2D listener box
};

// x axis forward x up, y axis forward, z axis up, translation the position.
Matrix4x4 sound_pose_to_matrix(const SoundPose& pose);

// Stores pose and its rigid inverse (the pose is taken to be a rotation and a translation).
void make_listener_pose(Listener& listener, const Matrix4x4& pose);

struct ListenerRelative {
    f32 distance;
    Vector3 position; // in listener space: the direction panning uses
};

// Where a point is for the listener: its distance (for a 2D box, from the box) and the
// position that panning uses (for a 2D box, a unit vector by the sideways share).
ListenerRelative listener_relative(const Listener& listener, const Vector3& point);

} // namespace korvalin
