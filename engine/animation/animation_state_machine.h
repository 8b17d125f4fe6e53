// AnimationStateMachine and AnimationStateMachineSet: a unit's state machine, which drives its
// blender from a "state_machine" resource, and the World's set of machines with the event stream
// their updates fill (records {u32 payload size, u32 type, payload}) and the World empties.
//
// Each layer of the resource is in one state at a time (or none); a state says which clips play
// on the layer and how, and events move layers through the state's transitions. Variables feed
// the expression programs that give blend-set weights and playback speed; timed, end, enter and
// exit events reach the stream, and internal events are triggered on the machine itself.
//
// Ownership: the set owns its machines, from its "animation_blenders" allocator; a machine's
// arrays and its bone-node mapping come from its own "AnimationStateMachine" allocator. The
// resource, the blender, the bones and the unit's graph are borrowed and must outlive the
// machine. Main thread only: script calls, flow and World::update_animations before the blender
// job starts; but the set's update steps the machines whose frame stays local (see
// updates_locally) in the job "animation_state_machine_job", each machine in one batch, while the
// main thread waits, and then steps the others itself, in list order.
// Failure: lookups of unknown names give -1 or false; indices outside their arrays (variables,
// constraint targets, layers, states) make an operation do nothing or answer -1. A resource whose
// weight tables are shorter than the unit's bones is not made into a machine (create gives null,
// logged). Marker conditions and alignments on a layer without a blender source do not hold and
// do not align. Running out of memory while creating gives null.
#pragma once

#include "animation/pose_buffer.h"
#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"

namespace korvalin {

class AnimationBlender;
class JobDispatcher;
class ResourceManager;
class StateMachineResource;
struct ActorSet;
struct AnimationResource;
struct BoneNodeMapping;
struct BonesResource;
struct NodePoses;
struct StateDefinition;

// The parameter an animation event carries: count 0 for none. Key 0 is the fraction of the
// target state's length that a keep-phase transition starts at; no other key is read.
struct AnimationEventParameter {
    u32 count;
    i32 variable;
    f32 value;
};

// What a machine asks of its unit's physics for physics states: the actors of a set made and
// dropped. The world library installs it; the owner word is the unit's.
class AnimationStateActors {
public:
    virtual void create_state_actors(u64 owner, const ActorSet& set) = 0;
    virtual void destroy_state_actors(u64 owner, const ActorSet& set) = 0;

protected:
    ~AnimationStateActors() = default;
};

// What the set hands every machine it makes: clip lookups and the physics states' actors. Either
// may be null: without resources no clip plays, without actors physics states only hold their
// pose. The constraints reach the unit's nodes through its graph's view.
struct AnimationStateMachineContext {
    ResourceManager* resources = nullptr;
    AnimationStateActors* actors = nullptr;
};

// How a layer is playing its state.
struct LayerPlayback {
    u32 handle;          // the blender source; animation_no_source for none
    f32 length;          // the state's cycle length
    f64 time;            // seconds played in the current cycle
    u32 loop_count;      // the blender's loop count last seen
    u32 next_timed_event;
    u8 end_fired;        // the end event was raised in this stay
    f32 ratio;           // length of the playing clip / length of the state's first clip
    f32 speed;           // never negative
    f64 pending_delay;   // speed-scaled seconds until the pending transition is taken
    u32 pending_target;
    f32 pending_blend;
    u32 pending_marker;  // 0: no alignment
    u8 pending;
};

constexpr u32 animation_no_source = 0xFFFFFFFFu;

class AnimationStateMachine {
public:
    // Enters every layer's initial state with blend time 0.
    AnimationStateMachine(const AnimationStateMachineContext& context,
                          const StateMachineResource* resource, AnimationBlender* blender,
                          u64 owner, NodePoses* graph, const BonesResource* bones);
    ~AnimationStateMachine();
    AnimationStateMachine(const AnimationStateMachine&) = delete;
    AnimationStateMachine& operator=(const AnimationStateMachine&) = delete;

    // Appends the events pending from the last entries, then steps every layer; records of
    // emitted events go to stream.
    void update(f32 dt, Array<u8>& stream);
    // Whether update(dt) would append no event, enter or leave no state and replace no clip: it
    // then touches only the machine, its blender's sources and the player's evaluate flags and
    // its own instances' clocks, so machines for which it holds may update side by side, before
    // the others, with the same outcome. Conservative: false may still be such a frame.
    bool updates_locally(f32 dt) const;
    void trigger_event(u32 event, const AnimationEventParameter* parameter);
    bool has_event(u32 event) const;
    i32 find_variable(u32 name) const;
    i32 find_constraint_target(u32 name) const;
    // Writes each layer's current state index (-1 for none), at most capacity; returns how many.
    u32 get_state(i32* out, u32 capacity) const;
    // -1 leaves a layer as it is; a state the layer lacks leaves it too.
    void set_state(const i32* values, u32 count);
    // The layer's length and time; zeros for a layer the machine lacks.
    void layer_info(u32 layer, f32 out[2]) const;

    // False when the machine's arrays could not have their memory; the set then drops it.
    bool complete() const { return complete_; }
    const LayerPlayback& playback(u32 layer) const { return playback_[layer]; }
    u32 layer_count() const { return playback_.size(); }
    u32 seed() const { return seed_; }

    ProxyAllocator allocator;
    Array<f32> variables;
    Array<Matrix4x4> constraint_targets;
    const StateMachineResource* resource;
    AnimationBlender* blender;
    u64 owner;
    NodePoses* poses;
    const BonesResource* bones;

private:
    void enter_state(u32 layer, u32 state, f32 blend);
    void leave_state(u32 layer);
    void seek(u32 layer, f32 t);
    const AnimationResource* clip(u64 name) const;
    const AnimationResource* choose_clip(const StateDefinition& state,
                                         const AnimationResource* playing, f32& ratio);
    f32 run_program(const StateDefinition& state, u32 program);
    const f32* weight_table(u32 index) const;
    // The dominant clip of the layer's source and the marker asked of it; false when the layer
    // has no source (or no clip) to ask.
    bool dominant_marker(u32 layer, bool nearest, bool loop, f32& ratio,
                         const AnimationResource*& clip, f32& marker_time, u32& marker_id) const;
    void align_to_marker(u32 layer, u32 marker, bool loop);
    void append_event(Array<u8>& stream, u32 event) const;
    void capture_pose(PoseView pose) const;

    AnimationStateMachineContext context_;
    BoneNodeMapping* mapping_ = nullptr;
    PodArray<const StateDefinition*> current_;
    PodArray<f32> stack_;
    u32 seed_ = 0;
    bool complete_ = false;
    Array<u8> pending_events_;
    PodArray<LayerPlayback> playback_;
};

class AnimationStateMachineSet {
    ProxyAllocator allocator_;

public:
    explicit AnimationStateMachineSet(const AnimationStateMachineContext& context);
    ~AnimationStateMachineSet();
    AnimationStateMachineSet(const AnimationStateMachineSet&) = delete;
    AnimationStateMachineSet& operator=(const AnimationStateMachineSet&) = delete;

    // Null when no memory is left, when the blender or bones are missing, or when a weight table
    // has fewer weights than the bones (logged).
    AnimationStateMachine* create(const StateMachineResource* resource, AnimationBlender* blender,
                                  u64 owner, NodePoses* graph, const BonesResource* bones);
    void destroy(AnimationStateMachine* machine);
    // Every machine's update, as if in list order: the local ones in the job, then the rest here.
    void update(f32 dt, JobDispatcher& jobs);

    u32 machine_count() const { return machines_.size(); }
    // Animation events of the frame, emptied by the World once it has dispatched them.
    Array<u8> event_stream;

private:
    AnimationStateMachineContext context_;
    PodArray<AnimationStateMachine*> machines_;
    JobDecl job_;
};

void animation_state_machine_job(const JobDecl* slice);

} // namespace korvalin
