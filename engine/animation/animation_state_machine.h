// AnimationStateMachine and AnimationStateMachineSet: a unit's state machine, which drives its
// blender from a "state_machine" resource, and the World's set of machines with the event stream
// their updates fill (records {u32 payload size, u32 type, payload}) and the World empties.
//
// Owned by the World's set; main thread only. Lookups of unknown names give -1 or false.
// Nothing fails.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"

namespace korvalin {

class AnimationBlender;
class ResourceManager;
class StateMachineResource;
struct BonesResource;
struct NodePoses;

// The parameter an animation event carries: count 0 for none.
struct AnimationEventParameter {
    u32 count;
    i32 variable;
    f32 value;
};

// Stands in until animation is built: no states, events, variables or constraint targets.
class AnimationStateMachine {
public:
    AnimationStateMachine(const StateMachineResource* resource, AnimationBlender* blender,
                          u64 owner, NodePoses* graph, const BonesResource* bones);

    void trigger_event(u32 event, const AnimationEventParameter* parameter);
    bool has_event(u32 event) const;
    i32 find_variable(u32 name) const;
    i32 find_constraint_target(u32 name) const;
    // Writes each layer's current state index (-1 for none), at most capacity; returns how many.
    u32 get_state(i32* out, u32 capacity) const;
    // -1 leaves a layer as it is.
    void set_state(const i32* values, u32 count);
    // Two values of the layer's state record.
    void layer_info(u32 layer, f32 out[2]) const;

    Array<f32> variables{default_allocator()};
    Array<Matrix4x4> constraint_targets{default_allocator()};
    const StateMachineResource* resource;
    AnimationBlender* blender;
    u64 owner;
    NodePoses* poses;
    const BonesResource* bones;
};

// Stands in until animation is built: keeps its machines; their updates write no events.
class AnimationStateMachineSet {
public:
    explicit AnimationStateMachineSet(ResourceManager* resources);
    ~AnimationStateMachineSet();
    AnimationStateMachineSet(const AnimationStateMachineSet&) = delete;
    AnimationStateMachineSet& operator=(const AnimationStateMachineSet&) = delete;

    // Null when no memory is left.
    AnimationStateMachine* create(const StateMachineResource* resource, AnimationBlender* blender,
                                  u64 owner, NodePoses* graph, const BonesResource* bones);
    void destroy(AnimationStateMachine* machine);
    void update(f32 dt);

    u32 machine_count() const { return machines_.size(); }
    // Animation events of the frame, emptied by the World once it has dispatched them.
    Array<u8> event_stream{default_allocator()};

private:
    ResourceManager* resources_;
    PodArray<AnimationStateMachine*> machines_;
};

} // namespace korvalin
