// PoseConstraint: a constraint a state attaches to its blended source: a position constraint
// pulls the bones of a weight table toward a constraint target, an aim constraint turns them to
// look at it. A record of the state machine's constraint table (u32 kind; u32 weight table; u32
// target; for aim a u32 reference bone) chooses the function; the blender calls it after blending
// the source, with the source's pose (A, only read), the combined pose (B, changed in place) and
// the layer's weight.
//
// A constraint holds no memory: its words point at the record, the unit's BoneNodeMapping and
// its AnimationStateMachine, which outlive it. It runs inside the blender job, on its unit's
// poses and mapping only (the aim constraint reads the unit's scene graph, the position
// constraint writes only the mapping's working graph). Failure: a record of another kind, an
// index outside the table, or a weight table shorter than the unit's bones gives a constraint
// whose function is null, which the blender never attaches.
#pragma once

#include "animation/pose_buffer.h"
#include "foundation/containers/array.h"

namespace korvalin {

class AnimationStateMachine;
struct BoneNodeMapping;

using PoseConstraintFunction = void (*)(const void* const* words, PoseView a, PoseView b,
                                        f32 weight);

struct PoseConstraint {
    PoseConstraintFunction function;
    const void* words[3]; // the record, the mapping, the state machine
};

bool constraint_table_not_empty(const PodArray<u8>& table);
PoseConstraint make_pose_constraint(const PodArray<u8>& table, u32 index,
                                    const BoneNodeMapping* mapping,
                                    const AnimationStateMachine* machine);

void apply_position_constraint(const void* const* words, PoseView a, PoseView b, f32 weight);
void apply_aim_constraint(const void* const* words, PoseView a, PoseView b, f32 weight);

} // namespace korvalin
