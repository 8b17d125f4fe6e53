/*
 * Runs layered state machines that choose clips, blend sets or captured poses for a blender and
 * turn passing time into events and transitions. A machine's update steps each layer's clock,
 * collects due events, then changes state through trigger_event and enter_state, which leaves the
 * old state first. Entering and leaving queue their events in pending_events_, which the next
 * update writes out before its own. The set updates in jobs the machines whose updates_locally
 * foresees no such effects, then the others in list order, so that forecast must stay in step with
 * update.
 */
#include "animation/animation_state_machine.h"

#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/bone_node_mapping.h"
#include "animation/bones_resource.h"
#include "animation/expression_program.h"
#include "animation/pose_constraint.h"
#include "animation/state_machine_resource.h"
#include "foundation/log.h"
#include "foundation/math/node_poses.h"
#include "foundation/math/random.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "foundation/threads/job_dispatcher.h"
#include "resource/resource_manager.h"

#include <cfloat>
#include <cstring>

namespace korvalin {

namespace {

constexpr u32 expression_stack_size = 32;
// About twenty batches of at least 32 machines: a machine's local frame is short.
constexpr BatchPolicy machine_batches{20, 32, 1};
// The length of a layer that plays nothing: never reached, yet below the unset mark.
constexpr f32 empty_state_length = 9.9999999e36f;

// transition_at_end and transition_next_marker only store a pending transition, which update
// carries out later; the other modes enter the target at once.
enum TransitionMode : u32 {
    transition_immediate = 0,
    transition_at_end = 1,
    transition_sync_nearest = 2,
    transition_next_marker = 3,
    transition_keep_phase = 4,
    transition_keep_phase_end = 5,
};

// A state's timed events are read through one cursor, next_timed_event. Update raises emit and
// internal events as the clock reaches them, while enter_state and leave_state raise the other two
// kinds.
enum TimedEventKind : u32 {
    timed_emit = 0,
    timed_internal = 1,
    timed_on_exit = 2,
    timed_on_enter = 3,
};

LayerPlayback reset_playback() {
    LayerPlayback p{};
    p.handle = animation_no_source;
    p.length = FLT_MAX;
    p.ratio = 1.0f;
    p.speed = 1.0f;
    return p;
}

// The layer's time after a step of dt; the one expression for the step and for its forecast.
f64 stepped_time(const LayerPlayback& p, f32 average, f32 dt) {
    // With dt 0.1, speed 1 and an average ratio of 2 the time grows by 0.05. An average of zero
    // holds the time and avoids the division.
    return average > 0.0f ? p.time + f64(dt) * f64(p.speed) / f64(average) : p.time;
}

u32 next_seed(u32 seed) {
    // A linear congruential step; the unsigned product wraps, which serves as the modulo 2^32.
    return seed * 1664525u + 1013904223u;
}

// The parent's world undone, assuming it is a rotation and a translation.
Matrix4x4 rigid_inverse(const Matrix4x4& m) {
    Matrix4x4 inverse = Matrix4x4::identity();
    // Vectors are rows with the translation in row 3. The transpose undoes the rotation, and the
    // translation is then negated and turned by that transpose.
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 3; ++c)
            inverse.m[r][c] = m.m[c][r];
    for (u32 c = 0; c < 3; ++c)
        inverse.m[3][c] = -(m.m[3][0] * inverse.m[0][c] + m.m[3][1] * inverse.m[1][c] +
                            m.m[3][2] * inverse.m[2][c]);
    return inverse;
}

// With row vectors a is applied first and b second, so a child's world times its parent's inverse
// gives the child's local matrix.
Matrix4x4 multiply(const Matrix4x4& a, const Matrix4x4& b) {
    Matrix4x4 out{};
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            out.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] +
                          a.m[r][2] * b.m[2][c] + a.m[r][3] * b.m[3][c];
    return out;
}

} // namespace

AnimationStateMachine::AnimationStateMachine(const AnimationStateMachineContext& context,
                                             const StateMachineResource* resource,
                                             AnimationBlender* blender, u64 owner,
                                             NodePoses* graph, const BonesResource* bones)
    : allocator("AnimationStateMachine", default_allocator()), variables(allocator),
      constraint_targets(allocator), resource(resource), blender(blender), owner(owner),
      poses(graph), bones(bones), context_(context), current_(allocator), stack_(allocator),
      pending_events_(allocator), playback_(allocator) {
    seed_ = global_random();
    // Every early return leaves complete_ unset, and AnimationStateMachineSet::create then deletes
    // the machine instead of listing it.
    if (!resource)
        return;
    u32 layers = resource->layers.size();
    u32 targets = resource->constraint_target_positions.size();
    if (!stack_.resize(expression_stack_size) || !current_.resize(layers) ||
        !playback_.resize(layers) || !variables.resize(resource->variable_defaults.size()) ||
        !constraint_targets.resize(targets))
        return;
    // Zeroed once, so that a first program that pushes nothing gives 0.
    std::memset(stack_.data(), 0, expression_stack_size * sizeof(f32));
    for (u32 i = 0; i < layers; ++i) {
        current_[i] = nullptr;
        playback_[i] = reset_playback();
    }
    for (u32 i = 0; i < variables.size(); ++i)
        variables[i] = resource->variable_defaults[i];
    // Targets start where the resource puts them relative to the unit's root.
    const Matrix4x4* root = graph ? graph->world(0) : nullptr;
    for (u32 i = 0; i < targets; ++i) {
        const Vector3& p = resource->constraint_target_positions[i];
        Matrix4x4 target = Matrix4x4::identity();
        // The position goes through the root's world matrix as a row vector; without a graph it is
        // taken as it stands.
        if (root) {
            for (u32 c = 0; c < 3; ++c)
                target.m[3][c] = p.x * root->m[0][c] + p.y * root->m[1][c] +
                                 p.z * root->m[2][c] + root->m[3][c];
        } else {
            target.m[3][0] = p.x;
            target.m[3][1] = p.y;
            target.m[3][2] = p.z;
        }
        constraint_targets[i] = target;
    }
    // The mapping is not free: only machines with constraints have one.
    if (constraint_table_not_empty(resource->constraint_table) && graph && bones)
        mapping_ = make_bone_node_mapping(allocator, *graph, *bones);
    complete_ = true;
    // Entering comes last because it needs what was set up above: variables for the weight and
    // speed programs, the mapping for constraints and the reset layer records. Enter events raised
    // here wait for the first update.
    for (u32 layer = 0; layer < layers; ++layer) {
        u32 initial = resource->layers[layer].initial_state;
        if (initial != state_machine_none)
            enter_state(layer, initial, 0.0f);
    }
}

AnimationStateMachine::~AnimationStateMachine() {
    // The mapping came from allocator, which is still alive here because members are destroyed
    // after this body.
    destroy_bone_node_mapping(mapping_);
}

const AnimationResource* AnimationStateMachine::clip(u64 name) const {
    if (!context_.resources)
        return nullptr;
    // Null covers both a missing resource manager and data that resource_present refuses. Callers
    // then leave the layer without a source or fall back to another clip.
    const auto* data = context_.resources->get<AnimationResource>(name);
    return resource_present(data) ? data : nullptr;
}

const f32* AnimationStateMachine::weight_table(u32 index) const {
    // Null means no mask, which enter_state treats like full weight on bone 0 when it decides on
    // the root mode.
    return index < resource->weight_tables.size() ? resource->weight_tables[index].data()
                                                  : nullptr;
}

f32 AnimationStateMachine::run_program(const StateDefinition& state, u32 program) {
    // The stack keeps its entries between runs: a program that pushes nothing gives the value
    // left by the one before.
    ExpressionStack stack{stack_.data(), 0, expression_stack_size};
    // A program is an offset into the state's word list. Since the stack outlives the run, the
    // order of runs matters: enter_state and update both run a blend set's weights before its
    // speed.
    if (program < state.program_words.size())
        run_expression(state.program_words.data() + program, variables.data(), stack);
    return stack_[0];
}

const AnimationResource* AnimationStateMachine::choose_clip(const StateDefinition& state,
                                                            const AnimationResource* playing,
                                                            f32& ratio) {
    // With nothing playing even mode 0 goes on to pick a clip, which is how a state gets its clip
    // on entry.
    if (state.random_mode == 0 && playing)
        return playing;
    ratio = 1.0f;
    u32 count = state.animations.size();
    if (count == 0)
        return nullptr;
    if (count == 1)
        return clip(state.animations[0]);
    f32 lo = 0.0f;
    f32 hi = 0.0f;
    // If the playing clip is not in the list, lo ends equal to hi and nothing is cut out.
    if (state.random_mode == 2 && playing) {
        // The playing clip's share of the chances is cut out of the draw.
        for (u32 i = 0; i < count; ++i) {
            hi = state.cumulative_weights[i];
            if (clip(state.animations[i]) == playing)
                break;
            lo = hi;
        }
    }
    seed_ = next_seed(seed_);
    f32 r = f32(f64(seed_) / 4294967296.0 * f64(1.0f - (hi - lo)));
    if (lo < r && r <= hi)
        r += hi - lo;
    // The first cumulative weight not below r wins: with 0.2, 0.5 and 1.0, an r of 0.35 picks
    // index 1. The last index stands in when rounding leaves every weight below r.
    u32 chosen = count - 1;
    for (u32 i = 0; i < count; ++i) {
        if (!(state.cumulative_weights[i] < r)) {
            chosen = i;
            break;
        }
    }
    const AnimationResource* picked = clip(state.animations[chosen]);
    // A clip that is not loaded gives way to the last one. If that is missing too, the result is
    // null and ratio stays 1.
    if (!picked)
        picked = clip(state.animations[count - 1]);
    const AnimationResource* first = clip(state.animations[0]);
    // Timed events are compared on the first clip's scale: a pick of 3 s against a first clip of 2
    // s gives 1.5, so an event at 1.0 falls due at 1.5.
    if (picked && first && first->length > 0.0f)
        ratio = picked->length / first->length;
    return picked;
}

// Appends one record: payload size and type in 8 bytes, then the payload with the owner. When the
// stream cannot grow, the event is dropped and the stream keeps its earlier records.
void AnimationStateMachine::append_event(Array<u8>& stream, u32 event) const {
    u32 at = stream.size();
    if (!stream.resize(at + 8 + sizeof(AnimationEventPayload)))
        return;
    u32 header[2] = {sizeof(AnimationEventPayload), animation_event_record_type};
    AnimationEventPayload payload{event, 0, owner};
    std::memcpy(stream.data() + at, header, sizeof header);
    std::memcpy(stream.data() + at + 8, &payload, sizeof payload);
}

void AnimationStateMachine::capture_pose(PoseView pose) const {
    for (u32 bone = 0; bone < pose.bone_count; ++bone) {
        // Bones that map to no node or to node 0 keep this identity.
        pose.rotations[bone] = {0, 0, 0, 1};
        pose.positions[bone] = {0, 0, 0};
        i32 node = poses && bones && bone < bones->bone_count ? poses->find(bones->bone(bone)) : -1;
        if (node <= 0)
            continue;
        Matrix4x4 m = poses->worlds[node];
        NodeLink link = poses->links[node];
        // A child node's world matrix is made relative to its parent, as the pose holds local
        // transforms; a node that is not linked as a child keeps its world matrix.
        if (link.kind == node_child && link.parent < poses->node_count)
            m = multiply(m, rigid_inverse(poses->worlds[link.parent]));
        pose.rotations[bone] = Quaternion::from_matrix(m);
        pose.positions[bone] = {m.m[3][0], m.m[3][1], m.m[3][2]};
    }
}

// Reads the old state and its event cursor, so enter_state must call it before it replaces either.
void AnimationStateMachine::leave_state(u32 layer) {
    const StateDefinition* state = current_[layer];
    if (!state)
        return;
    LayerPlayback& p = playback_[layer];
    if (state->kind == state_kind_physics && state->actor_set != state_machine_none) {
        if (context_.actors)
            context_.actors->destroy_state_actors(owner, resource->actor_sets[state->actor_set]);
        // The layer holds the pose the nodes had when the actors let go, for the next state's
        // crossfade to start from.
        PoseBuffer pose(allocator, blender->bone_count());
        capture_pose(pose.view());
        blender->set_pose(pose.view(), layer, 0.0f, weight_table(state->mask),
                          state->layer_suppression_mask);
    }
    // Raises the exit events from the cursor on. Update never moves the cursor past an exit event,
    // so they are still ahead unless a seek jumped them. Moving the cursor to the end afterwards
    // keeps a second call from raising them again.
    for (u32 i = p.next_timed_event; i < state->timed_events.size(); ++i) {
        if (state->timed_events[i].kind == timed_on_exit)
            append_event(pending_events_, state->timed_events[i].event);
    }
    p.next_timed_event = state->timed_events.size();
}

void AnimationStateMachine::enter_state(u32 layer, u32 index, f32 blend) {
    const LayerDefinition& definition = resource->layers[layer];
    // An index past the layer's states leaves the current state playing and raises no exit events.
    if (index >= definition.states.size())
        return;
    leave_state(layer);
    const StateDefinition& state = definition.states[index];
    current_[layer] = &state;
    LayerPlayback& p = playback_[layer];
    // The reset also drops a transition still waiting on this layer and lets the end event fire
    // again.
    p = reset_playback();
    const f32* mask = weight_table(state.mask);
    bool loop = state.loop != 0;
    // The blender has one root mode for all layers, so only a layer with full weight on bone 0 may
    // set it; a layer masked to other bones leaves it alone.
    auto take_root_mode = [&] {
        if (!mask || mask[0] == 1.0f)
            blender->root_mode = state.root_mode;
    };
    // Turns a handle of 0 into animation_no_source, the value dominant_marker and align_to_marker
    // test before they ask for a clip.
    auto started = [](u32 handle) { return handle != 0 ? handle : animation_no_source; };

    switch (state.kind) {
    case state_kind_clip:
    case state_kind_driven_clip: {
        const AnimationResource* c = state.kind == state_kind_clip
                                         ? choose_clip(state, nullptr, p.ratio)
                                         : (state.animations.empty() ? nullptr : clip(state.animations[0]));
        // Without its clip the state still becomes current, but it has no source and keeps the
        // reset length of FLT_MAX, so it never reaches its end.
        if (!c)
            break;
        p.length = c->length;
        p.handle = started(blender->crossfade(c, layer, blend, loop, state.blend_mode, mask,
                                              state.layer_suppression_mask));
        take_root_mode();
        if (state.kind == state_kind_driven_clip)
            blender->set_event_mode(p.handle, 1);
        break;
    }
    case state_kind_none:
        blender->fade_out_layer(layer, blend);
        p.length = empty_state_length;
        break;
    case state_kind_blend_set: {
        // The resource must give at most state_machine_max_clips clips and one weight program for
        // each, as the local arrays and the loop rely on it.
        u32 count = state.animations.size();
        const AnimationResource* clips[state_machine_max_clips];
        f32 weights[state_machine_max_clips];
        f32 ratios[state_machine_max_clips];
        bool all = count > 0;
        for (u32 i = 0; i < count; ++i) {
            clips[i] = clip(state.animations[i]);
            all = all && clips[i];
            // Negative weights pass unchanged here; every update clamps them.
            weights[i] = run_program(state, state.weight_programs[i]);
        }
        // One missing clip stops the whole set. An empty set is caught here as well, which the
        // reads of clips[0] below depend on.
        if (!all) {
            log_info("animation", "A blend set whose clips are not all loaded plays nothing");
            break;
        }
        // Ratios are lengths relative to the first clip: clips of 2 s and 3 s give 1 and 1.5. The
        // layer's own length is the first clip's.
        for (u32 i = 0; i < count; ++i)
            ratios[i] = clips[0]->length > 0.0f ? clips[i]->length / clips[0]->length : 1.0f;
        p.length = clips[0]->length;
        p.handle = started(blender->crossfade_blend_set(count, clips, weights, ratios, layer, blend,
                                                        loop, state.blend_mode, mask,
                                                        state.layer_suppression_mask));
        take_root_mode();
        break;
    }
    case state_kind_physics: {
        if (state.actor_set != state_machine_none && context_.actors)
            context_.actors->create_state_actors(owner, resource->actor_sets[state.actor_set]);
        // The pose is taken from the nodes as they stand, so it is set without a crossfade and
        // blend plays no part.
        PoseBuffer pose(allocator, blender->bone_count());
        capture_pose(pose.view());
        blender->set_pose(pose.view(), layer, 0.0f, mask, state.layer_suppression_mask);
        break;
    }
    default:
        break;
    }

    // Run for every kind of state, after any weight programs. The comparison is written so that
    // NaN gives 0, as a negative speed does.
    f32 speed = run_program(state, state.speed_program);
    p.speed = speed >= 0.0f ? speed : 0.0f;
    blender->set_crossfade_speed(p.handle, p.speed);
    // Constraints hang on the new source, so they can be added only once the crossfade has given
    // its handle.
    for (u32 constraint : state.constraints)
        blender->add_constraint(p.handle, make_pose_constraint(resource->constraint_table,
                                                               constraint, mapping_, this));
    // Only the leading run of enter events is raised on entering.
    while (p.next_timed_event < state.timed_events.size() &&
           state.timed_events[p.next_timed_event].kind == timed_on_enter) {
        append_event(pending_events_, state.timed_events[p.next_timed_event].event);
        ++p.next_timed_event;
    }
}

void AnimationStateMachine::seek(u32 layer, f32 t) {
    // Zero, negative and NaN times leave the state at its start, so aligning to a marker at time 0
    // changes nothing.
    if (!(t > 0.0f))
        return;
    LayerPlayback& p = playback_[layer];
    p.time = t;
    blender->set_crossfade_time(p.handle, t);
    // The jump passes clip events that were never played: none are raised for it.
    blender->set_event_mode(p.handle, 2);
    const StateDefinition* state = current_[layer];
    // Passes events of every kind at or before the jump without raising them: with ratio 1.5 and t
    // = 3.0, those up to 2.0.
    while (p.next_timed_event < state->timed_events.size() &&
           !(state->timed_events[p.next_timed_event].time > t / p.ratio))
        ++p.next_timed_event;
}

bool AnimationStateMachine::dominant_marker(u32 layer, bool nearest, bool loop, f32& ratio,
                                            const AnimationResource*& clip_out, f32& marker_time,
                                            u32& marker_id) const {
    const LayerPlayback& p = playback_[layer];
    if (p.handle == animation_no_source)
        return false;
    clip_out = blender->dominant_clip(p.handle, ratio);
    if (!clip_out)
        return false;
    // Layer time multiplied by ratio is the clip's own time, the scale its markers use. The marker
    // time goes out on that scale, so trigger_event divides it by ratio again.
    f32 t = f32(p.time) * ratio;
    AnimationMarker m = nearest ? clip_out->nearest_marker(t, loop) : clip_out->next_marker(t, loop);
    marker_time = m.time;
    // An id of 0 means no marker, yet the result is still true; the caller has to test the id.
    marker_id = m.id;
    return true;
}

// Starts a newly entered state at the marker that was found in the state it replaces, so that both
// clips are at the same marked point during the crossfade.
void AnimationStateMachine::align_to_marker(u32 layer, u32 marker, bool loop) {
    const LayerPlayback& p = playback_[layer];
    if (marker == 0 || p.handle == animation_no_source)
        return;
    f32 ratio = 1.0f;
    const AnimationResource* c = blender->dominant_clip(p.handle, ratio);
    if (!c)
        return;
    AnimationMarker m = c->next_marker_with_id(marker, 0.0f, loop);
    // A failed search gives id 0, which cannot equal the nonzero marker asked for.
    if (m.id != marker)
        return;
    // Back to layer time: a marker at 0.6 in a clip with ratio 1.5 means a jump to 0.4.
    seek(layer, m.time / ratio);
}

void AnimationStateMachine::trigger_event(u32 event, const AnimationEventParameter* parameter) {
    // The event goes to every layer, and each takes at most one transition: the first in its
    // state's list that has the event and meets its marker condition.
    for (u32 layer = 0; layer < current_.size(); ++layer) {
        const StateDefinition* state = current_[layer];
        if (!state)
            continue;
        for (const StateTransition& transition : state->transitions) {
            if (transition.event != event)
                continue;
            bool nearest = transition.mode == transition_sync_nearest;
            bool loop = state->loop != 0;
            f32 ratio = 1.0f;
            const AnimationResource* dominant = nullptr;
            f32 marker_time = 0.0f;
            u32 marker_id = 0;
            bool has_marker =
                dominant_marker(layer, nearest, loop, ratio, dominant, marker_time, marker_id) &&
                marker_id != 0;
            // A transition with a sync marker applies only while that marker is the next one, or
            // the nearest for transition_sync_nearest. Otherwise later transitions for the same
            // event get their turn.
            if (transition.sync_marker != 0 &&
                (!has_marker || marker_id != transition.sync_marker))
                continue;

            LayerPlayback& p = playback_[layer];
            u32 target = transition.target;
            f32 blend = transition.blend_time;
            switch (transition.mode) {
            case transition_immediate:
                enter_state(layer, target, blend);
                break;
            case transition_at_end:
                // Timed so that the crossfade ends with the clip: length 2.0, blend 0.3 and time
                // 0.5 give a delay of 1.2. Once the clock is inside the blend window the delay is
                // negative, and update enters the target at its next check.
                p.pending_delay = f64(p.length) - f64(blend) - p.time;
                p.pending_target = target;
                p.pending_blend = blend;
                p.pending_marker = 0;
                p.pending = 1;
                break;
            case transition_sync_nearest:
                enter_state(layer, target, blend);
                if (has_marker)
                    align_to_marker(layer, marker_id, loop);
                break;
            case transition_next_marker: {
                // Without a marker ahead there is nothing to wait for.
                if (!has_marker)
                    break;
                f64 t = f64(marker_time) / f64(ratio);
                // A marker behind the clock belongs to the next cycle: with length 2.0, time 1.8
                // and a marker at 0.3, the delay is 2.3 - 1.8 = 0.5.
                if (t < p.time)
                    t += p.length;
                p.pending_delay = t - p.time;
                p.pending_target = target;
                p.pending_blend = blend;
                p.pending_marker = marker_id;
                p.pending = 1;
                break;
            }
            case transition_keep_phase:
            case transition_keep_phase_end: {
                // Must be read before enter_state, which resets the record p refers to. Time 0.5
                // of 2.0 gives 0.25, and a new state 3.0 long then starts at 0.75.
                f64 fraction = p.time / f64(p.length);
                // A parameter with variable 0 carries the fraction itself and replaces the
                // measured one.
                if (parameter && parameter->count > 0 && parameter->variable == 0)
                    fraction = parameter->value;
                enter_state(layer, target, blend);
                seek(layer, f32(f64(playback_[layer].length) * fraction));
                break;
            }
            default:
                break;
            }
            // The walk must end here: the layer may now be in another state, while state and its
            // transitions still belong to the one left.
            break;
        }
    }
}

void AnimationStateMachine::update(f32 dt, Array<u8>& stream) {
    // These come from entries and exits since the last update. The ones queued further down stay
    // in the list until the next update.
    for (u32 i = 0; i < pending_events_.size(); ++i)
        stream.push_back(pending_events_[i]);
    pending_events_.clear();
    // The machine flags the clips it drives below; the blender's own flagging stands aside.
    blender->driven = 1;

    for (u32 layer = 0; layer < current_.size(); ++layer) {
        const StateDefinition* state = current_[layer];
        if (!state)
            continue;
        LayerPlayback& p = playback_[layer];
        // Taken now because a transition below may change the layer's state; state also keeps
        // pointing at the one that was current here, while p follows the layer's record.
        bool loop_at_start = state->loop != 0;
        bool driven = state->kind == state_kind_driven_clip;

        // The clips in use are flagged for evaluation every frame; nothing else keeps them on.
        if (state->kind == state_kind_blend_set) {
            f32 weights[state_machine_max_clips];
            for (u32 i = 0; i < state->weight_programs.size(); ++i) {
                f32 w = run_program(*state, state->weight_programs[i]);
                // Negative weights and NaN both become 0.
                weights[i] = w > 0.0f ? w : 0.0f;
            }
            blender->set_blend_weights(p.handle, weights);
        } else {
            blender->activate_all_clips(p.handle);
        }
        if (driven) {
            // The variable gives the clip's time directly. It is held between 0 and the clip's
            // length, and NaN ends up at 0.
            f32 v = variables[state->time_variable];
            f32 t = v > p.length ? p.length : (v >= 0.0f ? v : 0.0f);
            blender->set_crossfade_time(p.handle, t);
        }
        p.time = stepped_time(p, blender->average_ratio(p.handle), dt);

        bool has_internal = false;
        u32 internal = 0;
        const auto& events = state->timed_events;
        // Stops at the first event that is not due, so the list must be in time order.
        while (p.next_timed_event < events.size()) {
            const TimedEvent& e = events[p.next_timed_event];
            if (p.time / f64(p.ratio) < f64(e.time))
                break;
            // An exit event stays ahead of the cursor for leave_state, and it also holds back any
            // events listed after it.
            if (e.kind == timed_on_exit)
                break;
            // An internal event may change the state, so one is taken per update; a second one
            // that is due waits for the next update.
            if (e.kind == timed_internal && !driven) {
                if (has_internal)
                    break;
                has_internal = true;
                internal = e.event;
            } else if (e.kind == timed_emit && !driven) {
                append_event(stream, e.event);
            }
            // Enter events are passed here without being raised, as are the internal and emit
            // events of a driven clip.
            ++p.next_timed_event;
        }
        // Raised once per entry, since only a reset clears end_fired: with length 2.0 and a lead
        // time of 0.25 it comes when time passes 1.75. An internal event taken above puts it off
        // to the next update.
        if (!p.end_fired && !has_internal && f64(p.length - state->end_lead_time) < p.time) {
            p.end_fired = 1;
            has_internal = true;
            internal = state->end_event;
        }
        // The blender keeps the loop count. While the count is unchanged the clock simply runs on
        // past the length. A changed count starts a new cycle at the blender's time, and the
        // rewound events are looked at in the next update.
        if (p.time > f64(p.length)) {
            f64 time = p.time;
            u32 loops = p.loop_count;
            blender->playback_position(p.handle, time, loops);
            if (loops != p.loop_count) {
                p.loop_count = loops;
                p.next_timed_event = 0;
                p.time = time;
                // A random state may change its clip only at the start of a cycle. Length and
                // ratio belong to the clip: the end tests read the one and the event test divides
                // by the other.
                if (state->kind == state_kind_clip && state->animations.size() > 1 &&
                    state->random_mode != 0) {
                    f32 ratio = 1.0f;
                    const AnimationResource* playing = blender->dominant_clip(p.handle, ratio);
                    if (const AnimationResource* c = choose_clip(*state, playing, p.ratio)) {
                        p.length = c->length;
                        blender->replace_clip(p.handle, c, loop_at_start);
                    }
                }
            }
        }
        // A driven clip gets speed 0, because its variable places it and the blender must not move
        // it on.
        f32 speed = driven ? 0.0f : run_program(*state, state->speed_program);
        p.speed = speed >= 0.0f ? speed : 0.0f;
        blender->set_crossfade_speed(p.handle, p.speed);

        // Left until the clock, loops and speed are settled, since an entry resets the record. The
        // event reaches all layers, so a layer further down the loop is updated in the state it
        // has just entered.
        if (has_internal)
            trigger_event(internal, nullptr);
        if (p.pending) {
            // The layer's speed scales the wait, so a positive delay does not shrink at speed 0. A
            // transition stored by the trigger just above is already counted down in this update.
            p.pending_delay -= f64(dt) * f64(p.speed);
            if (p.pending_delay < 0.0) {
                // Copied because enter_state clears the record before the marker is used.
                u32 marker = p.pending_marker;
                enter_state(layer, p.pending_target, p.pending_blend);
                align_to_marker(layer, marker, loop_at_start);
            }
        }
    }
    // The ids the blender collected from its clips follow the machine's own events in the stream.
    for (u32 id : blender->clip_event_ids)
        append_event(stream, id);
    blender->clip_event_ids.clear();
}

// Foretells, without changing anything, whether update would append events, change state or pass a
// clip's end. Each effect added to update needs its condition here too, or a job would write to
// the stream that all machines share.
bool AnimationStateMachine::updates_locally(f32 dt) const {
    // Update would write both lists to the stream.
    if (!pending_events_.empty() || !blender->clip_event_ids.empty())
        return false;
    for (u32 layer = 0; layer < current_.size(); ++layer) {
        const StateDefinition* state = current_[layer];
        if (!state)
            continue;
        const LayerPlayback& p = playback_[layer];
        // Blend-set weights come from programs whose runs share one stack: not foreseen here.
        // Evaluations shared with other units would let a machine updated out of order see
        // their flags raised early.
        if (state->kind == state_kind_blend_set || p.pending ||
            blender->shares_evaluations(p.handle))
            return false;
        bool driven = state->kind == state_kind_driven_clip;
        f64 time = stepped_time(p, blender->average_ratio(p.handle), dt);
        const auto& events = state->timed_events;
        // Repeats update's event walk on a copy of the cursor and stops at the same events.
        // Passing an enter event, or any event of a driven clip, raises nothing and so does not
        // rule out a local update.
        for (u32 i = p.next_timed_event; i < events.size(); ++i) {
            const TimedEvent& e = events[i];
            if (time / f64(p.ratio) < f64(e.time) || e.kind == timed_on_exit)
                break;
            if (!driven && (e.kind == timed_internal || e.kind == timed_emit))
                return false;
        }
        // The end event, and a cycle's end that asks the blender for its loops.
        if ((!p.end_fired && f64(p.length - state->end_lead_time) < time) ||
            time > f64(p.length))
            return false;
    }
    return true;
}

bool AnimationStateMachine::has_event(u32 event) const {
    return resource->has_event(event);
}

i32 AnimationStateMachine::find_variable(u32 name) const {
    // The result indexes variables; of two equal names the first wins.
    for (u32 i = 0; i < resource->variable_names.size(); ++i)
        if (resource->variable_names[i] == name)
            return i32(i);
    return -1;
}

i32 AnimationStateMachine::find_constraint_target(u32 name) const {
    for (u32 i = 0; i < resource->constraint_target_names.size(); ++i)
        if (resource->constraint_target_names[i] == name)
            return i32(i);
    return -1;
}

u32 AnimationStateMachine::get_state(i32* out, u32 capacity) const {
    u32 count = capacity < current_.size() ? capacity : current_.size();
    for (u32 layer = 0; layer < count; ++layer) {
        const StateDefinition* state = current_[layer];
        // current_ points into this layer's own states, so the pointer difference is the state's
        // index, the form set_state takes.
        out[layer] = state ? i32(state - resource->layers[layer].states.data()) : -1;
    }
    return count;
}

void AnimationStateMachine::set_state(const i32* values, u32 count) {
    for (u32 layer = 0; layer < count && layer < current_.size(); ++layer) {
        // A negative value leaves the layer as it is and does not stop it. Other values enter the
        // state afresh, at time 0 and without a blend, even when it is already current.
        if (values[layer] >= 0)
            enter_state(layer, u32(values[layer]), 0.0f);
    }
}

void AnimationStateMachine::layer_info(u32 layer, f32 out[2]) const {
    if (layer >= playback_.size()) {
        out[0] = out[1] = 0.0f;
        return;
    }
    // A layer without a clip reports one of the two huge lengths here, not 0.
    out[0] = playback_[layer].length;
    out[1] = f32(playback_[layer].time);
}

AnimationStateMachineSet::AnimationStateMachineSet(const AnimationStateMachineContext& context)
    : allocator_("animation_blenders", default_allocator()), event_stream(allocator_),
      context_(context), machines_(allocator_) {
    // This declaration serves as a template: update copies it and fills in the frame's arguments.
    job_.init("animation_state_machine_job");
    job_.set_function(animation_state_machine_job);
}

AnimationStateMachineSet::~AnimationStateMachineSet() {
    // The machines were made from allocator_, so they must go before it is destroyed as a member.
    for (AnimationStateMachine* machine : machines_)
        delete_object(allocator_, machine);
}

AnimationStateMachine* AnimationStateMachineSet::create(const StateMachineResource* resource,
                                                        AnimationBlender* blender, u64 owner,
                                                        NodePoses* graph,
                                                        const BonesResource* bones) {
    if (!resource || !blender || !bones)
        return nullptr;
    // Masks and constraints read one weight per bone: a table for another skeleton would read
    // past its end.
    for (const PodArray<f32>& table : resource->weight_tables) {
        if (table.size() < bones->bone_count) {
            log_info("animation",
                     "No state machine: a weight table has %u weights for a unit of %u bones",
                     table.size(), bones->bone_count);
            return nullptr;
        }
    }
    auto* machine = make_object<AnimationStateMachine>(allocator_, context_, resource, blender,
                                                       owner, graph, bones);
    if (!machine)
        return nullptr;
    // The list's size tells whether the machine was taken, so one test covers both an incomplete
    // machine and a push that failed.
    u32 before = machines_.size();
    if (machine->complete())
        machines_.push_back(machine);
    if (machines_.size() == before) {
        delete_object(allocator_, machine);
        return nullptr;
    }
    return machine;
}

// A pointer that is not in the list is left alone, not deleted.
void AnimationStateMachineSet::destroy(AnimationStateMachine* machine) {
    for (u32 i = 0; i < machines_.size(); ++i) {
        if (machines_[i] != machine)
            continue;
        // Later machines keep their order: they update in list order.
        for (u32 j = i + 1; j < machines_.size(); ++j)
            machines_[j - 1] = machines_[j];
        machines_.resize(machines_.size() - 1);
        delete_object(allocator_, machine);
        return;
    }
}

void AnimationStateMachineSet::update(f32 dt, JobDispatcher& jobs) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u8> stepped(temp);
    // Without memory for the flags every machine is updated here in list order, with the same
    // outcome but no work in jobs.
    if (machines_.empty() || !stepped.resize(machines_.size())) {
        for (AnimationStateMachine* machine : machines_)
            machine->update(dt, event_stream);
        return;
    }
    // A local frame appends nothing: the job's machines get the stream only to have one.
    JobDecl declaration = job_;
    // The first two arguments advance by one item's size, so a slice indexes both from 0. A stride
    // of 0 gives every slice the same dt and stream.
    declaration.set_argument(0, machines_.data(), sizeof(AnimationStateMachine*), 0);
    declaration.set_argument(1, stepped.data(), sizeof(u8), 0);
    declaration.set_argument(2, &dt, 0, 0);
    declaration.set_argument(3, &event_stream, 0, 0);
    declaration.set_count(machines_.size());
    // All slices must be done when this returns: the loop below reads the flags they write, and
    // the job holds the address of dt.
    jobs.run(declaration, machine_batches);
    // What the others do (events, entries, clip changes) touches nothing a local frame reads or
    // writes, so they keep their order among themselves and their outcome.
    for (u32 i = 0; i < machines_.size(); ++i)
        if (!stepped[i])
            machines_[i]->update(dt, event_stream);
}

void animation_state_machine_job(const JobDecl* slice) {
    AnimationStateMachine* const* machines = slice->argument<AnimationStateMachine*>(0);
    u8* stepped = slice->argument<u8>(1);
    f32 dt = *slice->argument<f32>(2);
    Array<u8>& stream = *slice->argument<Array<u8>>(3);
    for (u32 i = 0; i < slice->count; ++i) {
        // Each flag is a byte of its own, written only for the slice's own machine, so slices need
        // no lock. The forecast must come before the update, which moves the clock that the
        // forecast reads.
        stepped[i] = machines[i]->updates_locally(dt) ? 1 : 0;
        if (stepped[i])
            machines[i]->update(dt, stream);
    }
}

} // namespace korvalin
