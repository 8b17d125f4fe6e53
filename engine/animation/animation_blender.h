// AnimationBlender and AnimationBlenderSet: a unit's layered crossfades of clips and poses, and
// the World's set of blenders that writes their poses into the units' scene graphs once a frame.
//
// Owned by the World's set; main thread, apart from the set's job. Operations on an unknown
// crossfade handle do nothing. Nothing fails.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"

namespace korvalin {

class AnimationPlayer;
class JobDispatcher;
struct AnimationResource;
struct BonesResource;
struct NodePoses;

enum AnimationRootMode : u32 {
    root_mode_ignore = 0,
    root_mode_delta_transform = 1,
    root_mode_delta_position = 2,
    root_mode_delta_rotation = 3,
};

struct AnimationMergeOptions {
    f32 max_start_time;
    f32 max_drift;
    f32 clock_fidelity;
};

// Stands in until animation is built: the fields the unit reads, no layers; a crossfade starts
// nothing and gives handle 0.
class AnimationBlender {
public:
    AnimationBlender(NodePoses* graph, const BonesResource* bones, u64 bones_name, u64 owner);

    u32 crossfade(const AnimationResource* clip, u32 layer, f32 time, bool loop, u32 blend_mode,
                  const void* mask, u32 suppression_mask);
    void set_crossfade_time(u32 handle, f32 time);
    void set_crossfade_speed(u32 handle, f32 speed);
    bool is_crossfading() const { return false; }
    void set_bones_lod(u32 bone_count);
    // Releases every layer's poses and instances (the state machine was replaced or removed).
    void reset();

    u32 root_mode = root_mode_ignore;
    Quaternion root_delta_rotation{0, 0, 0, 1};
    Vector3 root_delta_position{0, 0, 0};
    AnimationMergeOptions merge_options{0.2f, 0.2f, 0.5f};
    const BonesResource* bones;
    NodePoses* poses;
    u64 owner;
    u64 bones_name;
    u32 bones_lod;
};

// Stands in until animation is built: keeps its blenders; update and emit_events have nothing to
// do.
class AnimationBlenderSet {
public:
    AnimationBlenderSet(JobDispatcher& jobs, AnimationPlayer* player);
    ~AnimationBlenderSet();
    AnimationBlenderSet(const AnimationBlenderSet&) = delete;
    AnimationBlenderSet& operator=(const AnimationBlenderSet&) = delete;

    // Null when no memory is left.
    AnimationBlender* create(NodePoses* graph, const BonesResource* bones, u64 bones_name,
                             u64 owner);
    void destroy(AnimationBlender* blender);
    // Appends the blenders' collected clip events to the state machines' event stream.
    void emit_events(Array<u8>& stream);
    void update(f32 dt);

    u32 blender_count() const { return blenders_.size(); }

private:
    JobDispatcher* jobs_;
    AnimationPlayer* player_;
    PodArray<AnimationBlender*> blenders_;
};

} // namespace korvalin
