// AnimationBlender, AnimationBlenderToSceneGraph and AnimationBlenderSet: a unit's layered mix of
// the clips playing on it, the writer that puts the mixed pose into the unit's scene-graph nodes,
// and the World's set that runs both for every unit in the job "animation_blender_job".
//
// Sources (one clip, a weighted set of up to 18 clips, or a fixed pose) sit on layers kept in
// ascending layer index. A source fades in and out over crossfade times; layer 0 averages its
// sources by weight, every later layer is blended over the pose of the layers before it by its
// weight (less its suppression by earlier sources, shaped per bone by a source's mask), and
// "offset" sources are added on top afterwards. Constraints attached to a source run on the
// combined pose after it is blended. The writer applies the root mode to bone 0 and writes bones
// 1 to the bone LOD into their nodes, marking them dirty.
//
// Ownership: the set owns its blenders and writers, from its "animation_blenders" allocator; a
// blender's fixed poses come from its own "animation_blender" allocator, its player instances
// from the World's AnimationPlayer, which outlives the set. Threads: the main thread creates,
// drives and destroys blenders and runs the removal pass; during AnimationBlenderSet::update the
// job's batches run on workers while the main thread waits, each blender and its writer in one
// batch, touching only their own poses, their player instances and their unit's nodes; the events
// of an evaluation two blenders share are taken with an atomic exchange, so each goes to one. The
// removal pass then visits, in list order, only the blenders the job found with finished items.
// Failure: an unknown handle makes an operation do nothing (or give the stated default); a source
// gets at most 18 clips and 4 constraints (extras are dropped with a log) and never a constraint
// without a function; a start that finds no memory gives handle 0 and starts nothing. Masks are
// the callers': one weight per bone of the unit's skeleton.
#pragma once

#include "animation/animation_player.h"
#include "animation/pose_buffer.h"
#include "animation/pose_constraint.h"
#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_decl.h"

#include <cfloat>

namespace korvalin {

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

enum AnimationBlendMode : u32 {
    blend_mode_normal = 0,
    blend_mode_offset = 1,
};

constexpr u32 blend_source_max_clips = 18;
constexpr u32 blend_source_max_constraints = 4;
constexpr u32 animation_event_record_type = 0x15B691B2;

// An event record's payload in the World's animation event stream.
struct AnimationEventPayload {
    u32 event;
    u32 pad;
    u64 unit; // the owner word of the unit the event is for
};

struct BlendSource {
    u32 id;
    f32 speed;
    u32 blend_mode;
    u32 clip_count; // 0 for a fixed pose
    const AnimationResource* clips[blend_source_max_clips];
    u32 handles[blend_source_max_clips];
    f32 weights[blend_source_max_clips];
    f32 ratios[blend_source_max_clips]; // clip length / length of clip 0
    const f32* mask;                    // one weight per bone, or null
    u32 constraint_count;
    PoseConstraint constraints[blend_source_max_constraints];
    u32 layer_suppression_mask;
    Vector3* fixed_positions;
    Quaternion* fixed_rotations;
    u32 event_mode; // 0 raise clip events, 1 never, 2 none in the next advance
};

struct BlendItem {
    f32 fade_in_weight;
    f32 fade_in_time_left; // FLT_MAX: not fading in
    f32 fade_out_weight;
    f32 fade_out_time_left; // FLT_MAX: not fading out
    BlendSource source;

    f32 weight() const { return fade_in_weight - fade_out_weight; }
};

struct BlendLayer {
    explicit BlendLayer(Allocator& allocator) : items(allocator) {}

    u32 index = 0;
    PodArray<BlendItem> items; // in start order
    f32 suppression = 0.0f;
};

class AnimationBlender {
public:
    AnimationBlender(AnimationPlayer* player, const BonesResource* bones, u64 bones_name,
                     u64 owner);
    // Releases as reset does: every player instance is stopped.
    ~AnimationBlender();
    AnimationBlender(const AnimationBlender&) = delete;
    AnimationBlender& operator=(const AnimationBlender&) = delete;

    u32 crossfade(const AnimationResource* clip, u32 layer, f32 time, bool loop, u32 blend_mode,
                  const f32* mask, u32 suppression_mask);
    u32 crossfade_blend_set(u32 count, const AnimationResource* const* clips, const f32* weights,
                            const f32* ratios, u32 layer, f32 time, bool loop, u32 blend_mode,
                            const f32* mask, u32 suppression_mask);
    // A fixed pose (copied) as a "normal" source.
    u32 set_pose(PoseView pose, u32 layer, f32 time, const f32* mask, u32 suppression_mask);
    void fade_out_layer(u32 layer, f32 time);
    // Stops every player instance, frees every fixed pose and drops every layer.
    void reset();

    void set_crossfade_time(u32 handle, f32 time);
    void set_crossfade_speed(u32 handle, f32 speed);
    void set_event_mode(u32 handle, u32 mode);
    void set_blend_weights(u32 handle, const f32* weights);
    void activate_all_clips(u32 handle);
    // 1 for an unknown handle.
    f32 average_ratio(u32 handle) const;
    // Nothing written when no clip of the source is flagged for evaluation.
    void playback_position(u32 handle, f64& time, u32& loops) const;
    // Whether a clip of the source shares its player evaluation with another instance.
    bool shares_evaluations(u32 handle) const;
    // Null and ratio 1 for a fixed pose or an unknown handle.
    const AnimationResource* dominant_clip(u32 handle, f32& ratio) const;
    void replace_clip(u32 handle, const AnimationResource* clip, bool loop);
    void add_constraint(u32 handle, const PoseConstraint& constraint);
    bool is_crossfading() const;
    void set_bones_lod(u32 bone_count);
    // Flags every clip with a positive weight, of every source, for the player's next evaluation.
    void mark_weighted_clips();

    // The frame's steps: fades, clocks and events (advance), the blend into result (evaluate),
    // and, after the writer has run, the removal of finished items (retire_finished, on the main
    // thread, as it stops player instances). Weights are taken at advance; update_weights has
    // nothing left to do.
    void advance(f32 dt);
    void evaluate();
    // Whether retire_finished has anything to do: an item faded out or a layer left empty.
    bool has_finished() const;
    void retire_finished();
    void update_weights() {}

    // The source of the handle; null when unknown.
    BlendSource* find_source(u32 handle);
    const BlendSource* find_source(u32 handle) const;
    const Array<BlendLayer>& blend_layers() const { return layers_; }
    u32 bone_count() const { return result.count; }

    ProxyAllocator allocator;
    AnimationPlayer* player;
    const BonesResource* bones;
    u64 bones_name;
    u64 owner;
    u8 has_pose = 0;
    PoseBuffer result;
    u32 root_mode = root_mode_ignore;
    // Bone 0 of the last result: what the root moved by; identity and zero when nothing blended.
    Quaternion root_delta_rotation{0, 0, 0, 1};
    Vector3 root_delta_position{0, 0, 0};
    u32 last_source_id = 0;
    PodArray<u32> clip_event_ids;
    AnimationPlaybackParameters playback_parameters{0.0f, 0.0f, 1.0f};
    u32 bones_lod;
    // Set by the state machine that drives the blender in each of its updates; read and cleared
    // by AnimationBlenderSet::mark_undriven_clips in the same frame.
    u8 driven = 0;

private:
    BlendLayer* find_or_create_layer(u32 index);
    void fade_out_items(BlendLayer& layer, f32 time);
    void release_source(BlendSource& source);
    void release_layers();
    void start_item(BlendLayer& layer, const BlendSource& source, f32 time);
    void evaluate_source(const BlendSource& source, PoseView out, u32 count) const;
    // Whether evaluate_source writes all count bones of its output.
    bool gives_every_bone(const BlendSource& source, u32 count) const;

    Array<BlendLayer> layers_;
    PoseBuffer source_scratch_;
    PoseBuffer combined_scratch_;
    PoseBuffer below_scratch_;
};

// Writes a blender's result into its unit's scene graph.
class AnimationBlenderToSceneGraph {
public:
    AnimationBlenderToSceneGraph(AnimationBlender* blender, NodePoses* graph);

    // Writes the nodes' locals through the graph's view and marks them dirty; nothing when the
    // last evaluation blended nothing or there is no graph.
    void apply();

    ProxyAllocator allocator;
    AnimationBlender* blender;
    NodePoses* graph;
    PodArray<i32> node_index; // per bone; -1 when the graph has no node of its name
};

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
    // Appends the blenders' collected clip events to the stream as records {16,
    // animation_event_record_type, AnimationEventPayload} and empties their lists.
    void emit_events(Array<u8>& stream);
    // Flags the weighted clips of every blender no state machine drove this frame, as a machine
    // flags the clips it drives: the World resets every flag after the player's update, so
    // without this a blender driven by script alone would never be evaluated again while any
    // machine lives in the World. Clears every blender's driven flag.
    void mark_undriven_clips();
    // Every blender's frame in "animation_blender_job", then the removal pass here.
    void update(f32 dt);

    u32 blender_count() const { return blenders_.size(); }
    AnimationBlenderToSceneGraph* writer(u32 i) { return writers_[i]; }

private:
    ProxyAllocator allocator_;
    AnimationPlayer* player_;
    PodArray<AnimationBlender*> blenders_;
    PodArray<AnimationBlenderToSceneGraph*> writers_;
    JobDispatcher* jobs_;
    JobDecl job_;
};

void animation_blender_job(const JobDecl* slice);

} // namespace korvalin
