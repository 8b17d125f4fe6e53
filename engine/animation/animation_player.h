// AnimationPlayer: a World's player of clip instances. A caller plays a clip and gets an instance
// handle; it feeds the instance steps or jumps, flags it for evaluation and reads back its pose,
// its time, its loop count and its events. Instances of one clip with one looping flag that play
// at nearly one time share one evaluation and one pose: a newcomer joins an evaluation not more
// than max_start_time ahead, members' clocks are pulled toward the shared time, and a member that
// jumps or drifts beyond its max_drift is split off onto a copy. Once a frame update evaluates the
// flagged shared evaluations in the job "animation_player_job", while the caller's task runs on
// the calling thread.
//
// Owned by its World; evaluations and poses come from the player's own proxy allocator. Main
// thread only, but for update's job, whose items each own one evaluation and its pose, and for
// the jobs of the state machines and blenders, in which nothing plays or stops and each caller
// works only on its own instances (and flags only evaluations no other instance shares). Failure:
// operations on a handle that is not live do nothing and readers give zeros; running out of memory
// for the player's tables ends the process through the fatal path, as an engine object without its
// records cannot go on.
#pragma once

#include "animation/animation_evaluation.h"
#include "animation/handle_array.h"
#include "animation/pose_buffer.h"
#include "foundation/containers/hash_map.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"

namespace korvalin {

class JobDispatcher;
struct AnimationResource;

// Work the main thread does while the player's jobs run; a null function is not called.
struct AnimationTask {
    void (*function)(void* first, void* second);
    void* context[2];
};

// How an instance shares: how far ahead an evaluation may be for a newcomer to join it, how far
// a member may drift from it before it is split off, and how strongly a member keeps its own
// rate (1: not pulled toward the shared time at all).
struct AnimationPlaybackParameters {
    f32 max_start_time;
    f32 max_drift;
    f32 clock_fidelity;
};

struct SharedEvaluation {
    u32 references;
    const AnimationResource* clip;
    const u8* cursor;
    const u8* stream_start;
    u32 bone_count;
    f32 length;
    u8 looping;
    AnimationEvaluation* evaluation;
    PoseBuffer* pose;
    f64 time;
    u8 evaluate;
    void* user;
};

struct AnimationPlayerInstance {
    f64 time;
    u32 loops;
    f32 pending_step;
    u8 jump;
    f64 jump_time;
    u32 bone_count;
    f32 max_start_time;
    f32 max_drift;
    f32 clock_fidelity;
    u32 shared;
    void* user;
};

struct AnimationTimeAndLoops {
    f64 time;
    u32 loops;
};

struct AnimationEvents {
    const u32* ids;
    u32 count;
};

class AnimationPlayer {
public:
    static constexpr u32 invalid_handle = HandleArray<AnimationPlayerInstance>::invalid_handle;

    explicit AnimationPlayer(JobDispatcher& jobs, Allocator& backing = default_allocator());
    ~AnimationPlayer();
    AnimationPlayer(const AnimationPlayer&) = delete;
    AnimationPlayer& operator=(const AnimationPlayer&) = delete;

    // A new instance at time 0 on an evaluation it shares or a new one; the clip must be one the
    // load check accepted and must stay loaded until the instance stops.
    u32 play(const AnimationResource* clip, bool looping,
             const AnimationPlaybackParameters* parameters, void* user, u8 evaluate);
    // The shared evaluation of the clip and looping flag whose time lies strictly between from
    // and to, nearest to; a new one at start_time when there is none.
    u32 acquire_evaluation(const AnimationResource* clip, bool looping, f64 from, f64 to,
                           f64 start_time, void* user, u8 evaluate);
    void stop(u32 instance);

    void add_time(u32 instance, f32 step);
    void set_time(u32 instance, f64 time);
    void set_time_and_loops(u32 instance, f64 time, u32 loops);
    // The shared evaluation's time reached and the instance's loops.
    AnimationTimeAndLoops time_and_loops(u32 instance) const;
    // Bones to sample, at most the clip's.
    void set_bone_count(u32 instance, u32 bone_count);
    void mark_for_evaluation(u32 instance, u8 flag);
    u8 evaluate_flag(u32 instance) const;
    // Whether another instance plays on the instance's evaluation; false for a handle not live.
    bool shares_evaluation(u32 instance) const;
    // Every shared evaluation's evaluate flag; the World sets the default for the next frame.
    void set_all_evaluate_flags(u8 flag);

    // The shared pose: bone 0 holds the root's motion since the previous evaluation, the others
    // their local poses. Valid until the next update, play or stop.
    PoseView pose(u32 instance) const;
    // The events the shared evaluation passed since they were last taken, by any member. Safe
    // from several threads at once between updates: each event goes to one caller.
    AnimationEvents take_events(u32 instance);

    // Splits drifting and jumping members off, evaluates the flagged shared evaluations in jobs
    // while task runs here, and moves the members' clocks on.
    void update(const AnimationTask* task);

    u32 instance_count() const { return instances_.size(); }
    u32 evaluation_count() const { return shared_.size(); }
    // Clips with at least one shared evaluation.
    u32 clip_count() const { return clips_.size(); }
    // The instance's record, for tests of sharing and clocks; null for a handle not live.
    const AnimationPlayerInstance* instance(u32 handle) const;
    // Debug walk over both handle arrays, the clip lists and the reference counts.
    bool verify() const;

private:
    using ClipList = PodArray<u32>;

    u32 new_shared_evaluation();
    void free_shared_evaluation(u32 handle);
    void split(u32 instance);
    void append_to_clip(const AnimationResource* clip, u32 shared);

    ProxyAllocator allocator_;
    HandleArray<AnimationPlayerInstance> instances_;
    HandleArray<SharedEvaluation> shared_;
    HashMap<const AnimationResource*, ClipList, MurmurMix64> clips_;
    JobDispatcher* jobs_;
    JobDecl job_;
};

} // namespace korvalin
