/*
 * Blends playing clips and fixed poses into one pose per blender and writes it to scene graph
 * nodes. Crossfades and set_pose add sources as items on layers sorted by index. Each update then
 * runs advance (fades, clip times, events, suppression), evaluate (layers bottom up, then offsets)
 * and apply for every blender, in that order, since each reads what the one before left. The set
 * runs these in jobs and retires finished items afterwards on the calling thread, because that
 * stops clips in the player its blenders share.
 */
#include "animation/animation_blender.h"

#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/pose_math.h"
#include "foundation/log.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/threads/job_dispatcher.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// About twenty batches of at least ten units: a world with few units blends them in one.
constexpr BatchPolicy blender_batches{20, 10, 1};

// Moves a fade's weight linearly to exactly 1 over the time it has left. Time left below a
// thousandth of the step is the rounding of the steps taken off it, not time: a fade of 0.5 s in
// steps of 0.1 s ends on its fifth step, as it would in exact arithmetic.
void step_fade(f32& weight, f32& time_left, f32 dt) {
    // FLT_MAX marks a fade that is not running, so its weight stays as it is.
    if (time_left == FLT_MAX)
        return;
    f32 a = time_left;
    // Closes the share dt / a of the gap that is left, which comes out linear: from 0 with 0.5 s
    // left, steps of 0.1 s give 0.2, then 0.2 + 0.8 * 0.1 / 0.4 = 0.4.
    weight += (1.0f - weight) * dt / a;
    time_left = a - dt;
    // The negated test also ends a fade whose time is NaN, and one whose step is longer than the
    // time left.
    if (!(a - dt > dt * 1e-3f)) {
        weight = 1.0f;
        time_left = FLT_MAX;
    }
}

// Room for one more element, so that what follows cannot fail half-way.
template <class T> bool reserve_one(PodArray<T>& array) {
    u32 n = array.size();
    if (!array.resize(n + 1))
        return false;
    // Relies on the array keeping its capacity when it shrinks.
    array.resize(n);
    return true;
}

u32 min_u32(u32 a, u32 b) {
    return a < b ? a : b;
}

} // namespace

// The scratch poses take their size from result.count, the size the result really got, and
// AnimationBlenderSet::create refuses a blender where that differs from the bone count. Without
// bones everything has size 0.
AnimationBlender::AnimationBlender(AnimationPlayer* player, const BonesResource* bones,
                                   u64 bones_name, u64 owner)
    : allocator("animation_blender", default_allocator()), player(player), bones(bones),
      bones_name(bones_name), owner(owner), result(allocator, bones ? bones->bone_count : 0),
      clip_event_ids(allocator), bones_lod(bones ? bones->bone_count : 0), layers_(allocator),
      source_scratch_(allocator, result.count), combined_scratch_(allocator, result.count),
      below_scratch_(allocator, result.count) {}

// Stops the clips still playing, so the player must outlive the blender.
AnimationBlender::~AnimationBlender() {
    release_layers();
}

// Keeps the layers sorted by index, the order in which evaluate stacks them: with layers 0 and 5
// present, asking for 2 inserts at position 1. An insertion can move the other layers, so pointers
// to layers or sources must not be held across it. Null when there is no room.
BlendLayer* AnimationBlender::find_or_create_layer(u32 index) {
    u32 at = 0;
    while (at < layers_.size() && layers_[at].index < index)
        ++at;
    if (at < layers_.size() && layers_[at].index == index)
        return &layers_[at];
    BlendLayer* layer = layers_.insert(layers_.begin() + at);
    if (layer)
        layer->index = index;
    return layer;
}

// Ends what a source owns: its playing clips and its copied pose. The mask is not freed, as the
// source only points at it, so the mask must stay alive as long as the source does. The cleared
// fields let a second call find nothing to release.
void AnimationBlender::release_source(BlendSource& source) {
    for (u32 i = 0; i < source.clip_count; ++i)
        player->stop(source.handles[i]);
    source.clip_count = 0;
    allocator.deallocate(source.fixed_positions);
    allocator.deallocate(source.fixed_rotations);
    source.fixed_positions = nullptr;
    source.fixed_rotations = nullptr;
}

void AnimationBlender::fade_out_items(BlendLayer& layer, f32 time) {
    // With no time to fade over, the items are cut at once instead of being left for
    // retire_finished.
    if (time == 0.0f || std::isnan(time)) {
        for (BlendItem& item : layer.items)
            release_source(item.source);
        layer.items.clear();
        return;
    }
    for (BlendItem& item : layer.items) {
        // A fade-out can only be shortened: an item with 0.2 s left keeps them when 0.5 s is asked
        // for. FLT_MAX exceeds any usual time, so an item not yet fading starts here.
        if (time < item.fade_out_time_left || std::isnan(item.fade_out_time_left))
            item.fade_out_time_left = time;
        // A fade-in still running is hurried along, so that it does not outlast the fade-out.
        if (item.fade_in_time_left != FLT_MAX && item.fade_in_time_left > time)
            item.fade_in_time_left = time;
    }
}

void AnimationBlender::start_item(BlendLayer& layer, const BlendSource& source, f32 time) {
    // The first source of layer 0 is the pose itself: there is nothing below to fade from.
    if (layer.index == 0 && layer.items.empty())
        time = 0.0f;
    BlendItem item{};
    // A zero time starts at full weight with no fade running. A NaN time starts at weight 0, and
    // the first step_fade completes it.
    item.fade_in_weight = time != 0.0f ? 0.0f : 1.0f;
    item.fade_in_time_left = time != 0.0f ? time : FLT_MAX;
    item.fade_out_weight = 0.0f;
    item.fade_out_time_left = FLT_MAX;
    item.source = source;
    // The older items must be faded before the new one is added, or it would be faded out with
    // them. The callers have reserved room, so the push that follows has its place.
    fade_out_items(layer, time);
    layer.items.push_back(item);
}

u32 AnimationBlender::crossfade(const AnimationResource* clip, u32 layer, f32 time, bool loop,
                                u32 blend_mode, const f32* mask, u32 suppression_mask) {
    // A single clip is a blend set of one, with weight and ratio 1.
    f32 one = 1.0f;
    return crossfade_blend_set(1, &clip, &one, &one, layer, time, loop, blend_mode, mask,
                               suppression_mask);
}

u32 AnimationBlender::crossfade_blend_set(u32 count, const AnimationResource* const* clips,
                                          const f32* weights, const f32* ratios, u32 layer_index,
                                          f32 time, bool loop, u32 blend_mode, const f32* mask,
                                          u32 suppression_mask) {
    // The source holds its clips in fixed arrays, so a longer list is cut before anything is
    // copied.
    if (count > blend_source_max_clips) {
        log_info("animation", "A blend of %u clips keeps the first %u", count,
                 blend_source_max_clips);
        count = blend_source_max_clips;
    }
    BlendLayer* layer = find_or_create_layer(layer_index);
    // Room is secured before any clip is played; a clip started without an item to own it would
    // never be stopped by the blender. The returned 0 tells the caller that nothing was started.
    if (!layer || !reserve_one(layer->items))
        return 0;
    BlendSource source{};
    for (u32 i = 0; i < count; ++i) {
        source.clips[i] = clips[i];
        source.weights[i] = weights[i];
        source.ratios[i] = ratios[i];
        // Clips of weight 0 play too, so that they keep in phase, but are not marked for
        // evaluation until set_blend_weights or activate_all_clips does so.
        source.handles[i] =
            player->play(clips[i], loop, &playback_parameters,
                         reinterpret_cast<void*>(uintptr_t(bones_name)), weights[i] > 0.0f);
        // A clip starts with the bone limit now in force; set_bones_lod reaches only clips already
        // playing.
        player->set_bone_count(source.handles[i], bones_lod);
    }
    source.clip_count = count;
    source.id = ++last_source_id;
    source.speed = 1.0f;
    source.blend_mode = blend_mode;
    source.mask = mask;
    source.layer_suppression_mask = suppression_mask;
    start_item(*layer, source, time);
    return source.id;
}

// Copies the pose, so the caller's arrays are free once this returns. The copy becomes a source
// without clips, which fades and blends as clip sources do.
u32 AnimationBlender::set_pose(PoseView pose, u32 layer_index, f32 time, const f32* mask,
                               u32 suppression_mask) {
    BlendLayer* layer = find_or_create_layer(layer_index);
    if (!layer || !reserve_one(layer->items))
        return 0;
    u32 n = result.count;
    BlendSource source{};
    // At least one element is asked for even without bones, so that a null pointer can only mean a
    // failed allocation.
    source.fixed_positions =
        static_cast<Vector3*>(allocator.allocate(u64(n ? n : 1) * sizeof(Vector3), 4).pointer);
    source.fixed_rotations = static_cast<Quaternion*>(
        allocator.allocate(u64(n ? n : 1) * sizeof(Quaternion), 4).pointer);
    if (!source.fixed_positions || !source.fixed_rotations) {
        // Frees whichever of the two arrays was had.
        release_source(source);
        return 0;
    }
    // Bones the given pose lacks rest at the identity.
    u32 copied = min_u32(n, pose.bone_count);
    for (u32 i = 0; i < n; ++i) {
        source.fixed_positions[i] = i < copied ? pose.positions[i] : Vector3{0, 0, 0};
        source.fixed_rotations[i] = i < copied ? pose.rotations[i] : Quaternion{0, 0, 0, 1};
    }
    source.id = ++last_source_id;
    source.speed = 1.0f;
    source.blend_mode = blend_mode_normal;
    source.mask = mask;
    source.layer_suppression_mask = suppression_mask;
    start_item(*layer, source, time);
    return source.id;
}

void AnimationBlender::fade_out_layer(u32 layer_index, f32 time) {
    // A layer that does not exist is created empty; has_finished reports it and retire_finished
    // removes it in the next update.
    if (BlendLayer* layer = find_or_create_layer(layer_index))
        fade_out_items(*layer, time);
}

void AnimationBlender::reset() {
    release_layers();
}

void AnimationBlender::release_layers() {
    // Clearing the array does not stop clips or free poses, so each source is released first.
    for (BlendLayer& layer : layers_)
        for (BlendItem& item : layer.items)
            release_source(item.source);
    layers_.clear();
}

// Searches all layers for the id that crossfade or set_pose returned. A source already retired
// gives null, which the methods taking a handle treat as nothing to do. The pointer holds only
// until items or layers are added or removed.
BlendSource* AnimationBlender::find_source(u32 handle) {
    for (BlendLayer& layer : layers_)
        for (BlendItem& item : layer.items)
            if (item.source.id == handle)
                return &item.source;
    return nullptr;
}

const BlendSource* AnimationBlender::find_source(u32 handle) const {
    return const_cast<AnimationBlender*>(this)->find_source(handle);
}

void AnimationBlender::set_crossfade_time(u32 handle, f32 time) {
    if (BlendSource* source = find_source(handle))
        for (u32 i = 0; i < source->clip_count; ++i)
            player->set_time(source->handles[i], f64(source->ratios[i] * time));
}

void AnimationBlender::set_crossfade_speed(u32 handle, f32 speed) {
    if (BlendSource* source = find_source(handle))
        source->speed = speed;
}

void AnimationBlender::set_event_mode(u32 handle, u32 mode) {
    if (BlendSource* source = find_source(handle))
        source->event_mode = mode;
}

// The array given must hold a weight for each clip the source kept, which is fewer than were
// passed in when crossfade_blend_set cut the list.
void AnimationBlender::set_blend_weights(u32 handle, const f32* weights) {
    BlendSource* source = find_source(handle);
    if (!source)
        return;
    for (u32 i = 0; i < source->clip_count; ++i) {
        source->weights[i] = weights[i];
        player->mark_for_evaluation(source->handles[i], weights[i] > 0.0f);
    }
}

void AnimationBlender::activate_all_clips(u32 handle) {
    if (BlendSource* source = find_source(handle))
        for (u32 i = 0; i < source->clip_count; ++i)
            player->mark_for_evaluation(source->handles[i], 1);
}

// The mean ratio by weight: weights 0.25 and 0.75 with ratios 1 and 2 give 1.75. An unknown handle
// gives 1; weights that do not sum above 0 give the plain weighted sum, without the division.
f32 AnimationBlender::average_ratio(u32 handle) const {
    const BlendSource* source = find_source(handle);
    if (!source)
        return 1.0f;
    f32 weights = 0.0f;
    f32 weighted = 0.0f;
    for (u32 i = 0; i < source->clip_count; ++i) {
        weights += source->weights[i];
        weighted += source->weights[i] * source->ratios[i];
    }
    return weights > 0.0f ? weighted / weights : weighted;
}

// Reads the clips marked for evaluation, the last of them deciding. When there is none, or the
// handle is unknown, time and loops keep what the caller put in them, so they should be set
// beforehand.
void AnimationBlender::playback_position(u32 handle, f64& time, u32& loops) const {
    const BlendSource* source = find_source(handle);
    if (!source)
        return;
    for (u32 i = 0; i < source->clip_count; ++i) {
        if (!player->evaluate_flag(source->handles[i]))
            continue;
        AnimationTimeAndLoops at = player->time_and_loops(source->handles[i]);
        time = at.time / source->ratios[i];
        loops = at.loops;
    }
}

bool AnimationBlender::shares_evaluations(u32 handle) const {
    const BlendSource* source = find_source(handle);
    for (u32 i = 0; source && i < source->clip_count; ++i)
        if (player->shares_evaluation(source->handles[i]))
            return true;
    return false;
}

const AnimationResource* AnimationBlender::dominant_clip(u32 handle, f32& ratio) const {
    ratio = 1.0f;
    const BlendSource* source = find_source(handle);
    if (!source || source->clip_count == 0)
        return nullptr;
    u32 best = 0;
    // Starting below any real weight lets clip 0 win when all weights are 0; on a tie the earlier
    // clip stays.
    f32 largest = -FLT_MAX;
    for (u32 i = 0; i < source->clip_count; ++i) {
        if (source->weights[i] > largest) {
            largest = source->weights[i];
            best = i;
        }
    }
    ratio = source->ratios[best];
    return source->clips[best];
}

// Swaps the first clip of a source in place: id, weight, ratio and fades stay, so the handle
// remains good and the blend carries on.
void AnimationBlender::replace_clip(u32 handle, const AnimationResource* clip, bool loop) {
    BlendSource* source = find_source(handle);
    if (!source || source->clip_count == 0)
        return;
    // The place in the old clip must be read before stop gives up its handle; the new clip then
    // continues from the same time and loop count.
    AnimationTimeAndLoops at = player->time_and_loops(source->handles[0]);
    player->stop(source->handles[0]);
    source->clips[0] = clip;
    source->handles[0] = player->play(clip, loop, &playback_parameters,
                                      reinterpret_cast<void*>(uintptr_t(bones_name)), 1);
    player->set_bone_count(source->handles[0], bones_lod);
    player->set_time_and_loops(source->handles[0], at.time, at.loops);
}

// Constraints run in the order they were added, as evaluate walks this array.
void AnimationBlender::add_constraint(u32 handle, const PoseConstraint& constraint) {
    BlendSource* source = find_source(handle);
    if (!source || !constraint.function)
        return;
    if (source->constraint_count == blend_source_max_constraints) {
        log_info("animation", "A source keeps at most %u constraints: one dropped",
                 blend_source_max_constraints);
        return;
    }
    source->constraints[source->constraint_count++] = constraint;
}

// True while any item's weight differs from 1, whether it is fading in or out.
bool AnimationBlender::is_crossfading() const {
    for (const BlendLayer& layer : layers_)
        for (const BlendItem& item : layer.items)
            if (item.weight() != 1.0f)
                return true;
    return false;
}

void AnimationBlender::set_bones_lod(u32 bone_count) {
    // Remembered for clips started later and passed on to those already playing. evaluate and
    // apply also limit themselves to it.
    bones_lod = bone_count;
    for (BlendLayer& layer : layers_)
        for (BlendItem& item : layer.items)
            for (u32 i = 0; i < item.source.clip_count; ++i)
                player->set_bone_count(item.source.handles[i], bone_count);
}

void AnimationBlender::mark_weighted_clips() {
    for (BlendLayer& layer : layers_)
        for (BlendItem& item : layer.items)
            for (u32 i = 0; i < item.source.clip_count; ++i)
                if (item.source.weights[i] > 0.0f)
                    player->mark_for_evaluation(item.source.handles[i], 1);
}

void AnimationBlender::advance(f32 dt) {
    clip_event_ids.clear();
    // Suppression is summed anew each step, so all layers are cleared before the first item adds
    // to it.
    for (BlendLayer& layer : layers_)
        layer.suppression = 0.0f;
    for (u32 position = 0; position < layers_.size(); ++position) {
        for (BlendItem& item : layers_[position].items) {
            step_fade(item.fade_in_weight, item.fade_in_time_left, dt);
            step_fade(item.fade_out_weight, item.fade_out_time_left, dt);

            BlendSource& source = item.source;
            f32 total = 0.0f;
            f32 weighted = 0.0f;
            u32 dominant = 0;
            f32 largest = 0.0f;
            for (u32 m = 0; m < source.clip_count; ++m) {
                total += source.weights[m];
                weighted += source.weights[m] * source.ratios[m];
                if (source.weights[m] > largest) {
                    largest = source.weights[m];
                    dominant = m;
                }
            }
            // A fixed pose has no clips, so this is 0 / 0; the NaN fails the test below and no
            // clip time is moved.
            f32 average = weighted / total;
            // Clips of different lengths keep one phase: each steps by its ratio to the average.
            if (total > 0.0f && average > 0.0f) {
                for (u32 m = 0; m < source.clip_count; ++m) {
                    // With ratios 1 and 2 at equal weight the average is 1.5, so a step of 0.3
                    // moves the clips by 0.2 and 0.4: each advances by 0.2 times its ratio, and
                    // their phases stay together.
                    player->add_time(source.handles[m],
                                     dt * source.speed * source.ratios[m] / average);
                    // Events are taken from every clip, even when they are then dropped. Just the
                    // heaviest clip of a source passes its events on, so that a blend of similar
                    // clips does not report each of them several times.
                    AnimationEvents events = player->take_events(source.handles[m]);
                    if (m != dominant || source.event_mode != 0)
                        continue;
                    for (u32 e = 0; e < events.count; ++e)
                        clip_event_ids.push_back(events.ids[e]);
                }
            }
            // Mode 2 mutes a single step and falls back to 0; other nonzero modes stay muted until
            // set_event_mode is called.
            if (source.event_mode == 2)
                source.event_mode = 0;

            if (source.layer_suppression_mask != 0) {
                // Only layers above this one are suppressed. The bit is the layer index modulo 32,
                // so layers 1 and 33 share bit 1. The weights of several items add up.
                for (u32 later = position + 1; later < layers_.size(); ++later)
                    if (source.layer_suppression_mask & (1u << (layers_[later].index % 32)))
                        layers_[later].suppression += item.weight();
            }
        }
    }
}

// Writes only the bones the source gives and leaves the rest of out as it was, which is why
// evaluate asks gives_every_bone before writing straight to the result.
void AnimationBlender::evaluate_source(const BlendSource& source, PoseView out, u32 count) const {
    if (source.clip_count == 0) {
        if (source.fixed_positions)
            copy_pose(out, {count, source.fixed_rotations, source.fixed_positions}, count);
        return;
    }
    if (source.clip_count == 1) {
        PoseView pose = player->pose(source.handles[0]);
        copy_pose(out, pose, min_u32(count, pose.bone_count));
        return;
    }
    f32 sum = 0.0f;
    for (u32 m = 0; m < source.clip_count; ++m) {
        f32 w = source.weights[m];
        // Skips zero, negative and NaN weights, which also keeps the divisor below above 0.
        if (!(w > 0.0f))
            continue;
        PoseView pose = player->pose(source.handles[m]);
        u32 n = min_u32(count, pose.bone_count);
        // A running mean that needs no normalised weights: for 1, 1 and 2 the first pose is
        // copied, the second blended in at 1/2 and the third at 2/4, leaving shares of 0.25, 0.25
        // and 0.5.
        if (sum == 0.0f)
            copy_pose(out, pose, n);
        else
            blend_poses(out, out, pose, w / (sum + w), nullptr, n);
        sum += w;
    }
}

// A fixed pose was stored with result.count bones, which count never exceeds. A source of several
// clips is answered with false without looking at their bones, which only costs evaluate the way
// through scratch.
bool AnimationBlender::gives_every_bone(const BlendSource& source, u32 count) const {
    if (source.clip_count == 0)
        return source.fixed_positions != nullptr;
    return source.clip_count == 1 && player->pose(source.handles[0]).bone_count >= count;
}

void AnimationBlender::evaluate() {
    has_pose = 0;
    u32 count = min_u32(bones_lod, result.count);
    PoseView result_view = result.view();
    PoseView source = source_scratch_.view();
    PoseView combined = combined_scratch_.view();
    PoseView below = below_scratch_.view();
    // Position, not index, decides what counts as the bottom: the lowest layer present has nothing
    // to blend over, even when its index is not 0.
    for (u32 position = 0; position < layers_.size(); ++position) {
        const BlendLayer& layer = layers_[position];
        f32 s = 0.0f;
        // The full sum is needed before the first item is blended, because every item of the layer
        // uses the same strength e.
        for (const BlendItem& item : layer.items)
            if (item.source.blend_mode == blend_mode_normal)
                s += item.weight();
        // How strongly the layer covers what lies below: a weight sum of 1 under a suppression of
        // 0.25 gives 0.75.
        f32 e = (1.0f - layer.suppression) * s;
        f32 total = 0.0f;
        for (const BlendItem& item : layer.items) {
            f32 w = item.weight();
            if (item.source.blend_mode != blend_mode_normal || w == 0.0f || std::isnan(w))
                continue;
            has_pose = 1;
            // The first item that counts is copied and later ones are mixed in by their share of
            // the running total: after an item of 0.3, one of 0.7 blends at 0.7.
            bool blended = total != 0.0f && w >= 0.0f;
            // The bottom layer's first source without constraints is the result as it stands,
            // when it gives every bone (bones a source lacks keep what the scratch held).
            if (position == 0 && !blended && item.source.constraint_count == 0 &&
                gives_every_bone(item.source, count)) {
                evaluate_source(item.source, result_view, count);
                total += w;
                continue;
            }
            evaluate_source(item.source, source, count);
            copy_pose(combined, source, count);
            // Each item is laid over the layers below on its own, before the items are mixed with
            // each other, so that each can have its own mask. A masked item is blended even at
            // full strength, since the mask may hold bones back.
            if (position > 0) {
                if (item.source.mask)
                    blend_poses(combined, below, combined, e, item.source.mask, count);
                else if (e < 1.0f)
                    blend_poses(combined, below, combined, e, nullptr, count);
            }
            // Each constraint is given the source's own pose and the combined one, which carries
            // the changes of the constraints before it.
            for (u32 c = 0; c < item.source.constraint_count; ++c) {
                const PoseConstraint& constraint = item.source.constraints[c];
                constraint.function(constraint.words, source, combined, e);
            }
            if (blended)
                blend_poses(result_view, result_view, combined, w / (total + w), nullptr, count);
            else
                copy_pose(result_view, combined, count);
            total += w;
        }
        // Only a later layer blends over what lies below it.
        if (position + 1 < layers_.size())
            copy_pose(below, result_view, count);
    }

    // Offsets are added after all normal layers are done; added earlier, they could be overwritten
    // when a higher layer copies its first item into the result.
    for (const BlendLayer& layer : layers_) {
        f32 f = 1.0f - layer.suppression;
        for (const BlendItem& item : layer.items) {
            f32 c = item.weight() * f;
            // An offset is scaled by its layer's suppression as well. It does not set has_pose, so
            // a blender with offsets alone is not written to the graph.
            if (item.source.blend_mode != blend_mode_offset || !(c > 0.0f))
                continue;
            evaluate_source(item.source, source, count);
            add_pose(result_view, source, c, item.source.mask, count);
        }
    }

    // Bone 0 is handed out as the root's movement; with no pose it is the identity, so a reader
    // sees no movement.
    if (has_pose && count > 0) {
        root_delta_rotation = result.rotations[0];
        root_delta_position = result.positions[0];
    } else {
        root_delta_rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        root_delta_position = {0.0f, 0.0f, 0.0f};
    }
}

// update visits only the blenders this reports, so its tests must match those of retire_finished:
// a condition added there alone would leave items behind.
bool AnimationBlender::has_finished() const {
    for (const BlendLayer& layer : layers_) {
        if (layer.items.empty())
            return true;
        for (const BlendItem& item : layer.items)
            if (item.fade_out_weight == 1.0f || std::isnan(item.fade_out_weight))
                return true;
    }
    return false;
}

// Closes the gaps in place and keeps the items in order, on which the blending in evaluate
// depends.
void AnimationBlender::retire_finished() {
    for (u32 position = 0; position < layers_.size();) {
        BlendLayer& layer = layers_[position];
        u32 kept = 0;
        for (u32 i = 0; i < layer.items.size(); ++i) {
            BlendItem& item = layer.items[i];
            if (item.fade_out_weight == 1.0f || std::isnan(item.fade_out_weight)) {
                release_source(item.source);
                continue;
            }
            if (kept != i)
                layer.items[kept] = item;
            ++kept;
        }
        // Cuts off the tail without releasing it: those sources were either released above or
        // copied further down, and the copy now owns their clips and poses.
        layer.items.resize(kept);
        // After an erase the next layer stands at the same position, so only a layer that stays
        // moves the loop on.
        if (kept == 0)
            layers_.erase(layers_.begin() + position);
        else
            ++position;
    }
}

// Looks up each bone's node once, so that apply need not search; -1 stands for a bone without a
// node or for no graph. When the table cannot be had its size falls short, which create detects.
AnimationBlenderToSceneGraph::AnimationBlenderToSceneGraph(AnimationBlender* blender,
                                                           NodePoses* graph)
    : allocator("animation_blender_to_scene_graph", default_allocator()), blender(blender),
      graph(graph), node_index(allocator) {
    u32 bones = blender->bones ? blender->bones->bone_count : 0;
    if (!node_index.resize(bones))
        return;
    for (u32 i = 0; i < bones; ++i)
        node_index[i] = graph ? graph->find(blender->bones->bone(i)) : -1;
}

void AnimationBlenderToSceneGraph::apply() {
    if (!blender->has_pose || !graph)
        return;
    const PoseBuffer& result = blender->result;
    // The smallest of the three sizes bounds both the pose and the node table.
    u32 lod = min_u32(min_u32(blender->bones_lod, result.count), node_index.size());
    // A graph rebuilt with fewer nodes since the table was made: only the nodes it has.
    auto node_of = [&](u32 bone) {
        i32 n = node_index[bone];
        return n >= 0 && u32(n) < graph->node_count ? n : -1;
    };
    i32 root = lod > 0 ? node_of(0) : -1;
    // The root bone is a movement added to the node's present transform, while the other bones
    // replace theirs. Calling apply twice for one evaluation would therefore move the root twice.
    if (root >= 0 && blender->root_mode != root_mode_ignore) {
        NodeTransform& local = graph->locals[root];
        NodeTransform delta = local_from_rotation(result.rotations[0], result.positions[0]);
        // The full product is formed for every mode, so the position mode still gets its step
        // turned by the node's own transform, and each mode then keeps the parts it wants.
        NodeTransform moved = NodeTransform::multiply(delta, local);
        switch (blender->root_mode) {
        case root_mode_delta_transform:
            local = moved;
            break;
        case root_mode_delta_position:
            local.position = moved.position;
            local.scale = moved.scale;
            break;
        default: // root_mode_delta_rotation
            std::memcpy(local.rotation, moved.rotation, sizeof local.rotation);
            local.scale = moved.scale;
            break;
        }
        graph->mark_dirty(u32(root));
    }
    for (u32 bone = 1; bone < lod; ++bone) {
        i32 n = node_of(bone);
        if (n < 0)
            continue;
        NodeTransform& local = graph->locals[n];
        // Replaces rotation and position and leaves the node's scale alone.
        Matrix3x3 rotation = Matrix3x3::from_quaternion(result.rotations[bone]);
        std::memcpy(local.rotation, rotation.m, sizeof local.rotation);
        local.position = result.positions[bone];
        graph->mark_dirty(u32(n));
    }
}

AnimationBlenderSet::AnimationBlenderSet(JobDispatcher& jobs, AnimationPlayer* player)
    : allocator_("animation_blenders", default_allocator()), player_(player), blenders_(allocator_),
      writers_(allocator_), jobs_(&jobs) {
    job_.init("animation_blender_job");
    job_.set_function(animation_blender_job);
}

AnimationBlenderSet::~AnimationBlenderSet() {
    for (u32 i = 0; i < blenders_.size(); ++i) {
        // The writer points at its blender, so it goes first.
        delete_object(allocator_, writers_[i]);
        delete_object(allocator_, blenders_[i]);
    }
}

// Makes a blender together with its writer, stored under the same index in two arrays. The result
// is null, with nothing left behind, when any part could not be had.
AnimationBlender* AnimationBlenderSet::create(NodePoses* graph, const BonesResource* bones,
                                              u64 bones_name, u64 owner) {
    auto* blender = make_object<AnimationBlender>(allocator_, player_, bones, bones_name, owner);
    auto* writer =
        blender ? make_object<AnimationBlenderToSceneGraph>(allocator_, blender, graph) : nullptr;
    u32 bones_count = bones ? bones->bone_count : 0;
    // The constructors cannot report failure, so the sizes they reached are compared with the bone
    // count. Room in both arrays is secured before either push, so the two cannot end up with
    // different lengths.
    bool whole = writer && blender->result.count == bones_count &&
                 writer->node_index.size() == bones_count && reserve_one(blenders_) &&
                 reserve_one(writers_);
    if (!whole) {
        delete_object(allocator_, writer);
        delete_object(allocator_, blender);
        return nullptr;
    }
    blenders_.push_back(blender);
    writers_.push_back(writer);
    return blender;
}

void AnimationBlenderSet::destroy(AnimationBlender* blender) {
    for (u32 i = 0; i < blenders_.size(); ++i) {
        if (blenders_[i] != blender)
            continue;
        delete_object(allocator_, writers_[i]);
        delete_object(allocator_, blender);
        // The last pair fills the gap, in both arrays alike, or blenders and writers would no
        // longer match. The order of the blenders changes.
        blenders_[i] = blenders_.back();
        writers_[i] = writers_.back();
        blenders_.resize(blenders_.size() - 1);
        writers_.resize(writers_.size() - 1);
        return;
    }
}

// Appends each event as a header of payload size and type, followed by the payload. It has to run
// between updates, because advance clears the ids of the step before.
void AnimationBlenderSet::emit_events(Array<u8>& stream) {
    for (AnimationBlender* blender : blenders_) {
        for (u32 id : blender->clip_event_ids) {
            u32 header[2] = {sizeof(AnimationEventPayload), animation_event_record_type};
            AnimationEventPayload payload{id, 0, blender->owner};
            u32 at = stream.size();
            // Without room the remaining events of this blender are dropped, and the stream keeps
            // only whole records.
            if (!stream.resize(at + sizeof header + sizeof payload))
                break;
            // Copied as bytes, since a place in the byte stream need not be aligned for the
            // record.
            std::memcpy(stream.data() + at, header, sizeof header);
            std::memcpy(stream.data() + at + sizeof header, &payload, sizeof payload);
        }
        blender->clip_event_ids.clear();
    }
}

// Blenders flagged as driven keep their clips' marks as they are. The flag counts for one call and
// must be set again before the next.
void AnimationBlenderSet::mark_undriven_clips() {
    for (AnimationBlender* blender : blenders_) {
        if (!blender->driven)
            blender->mark_weighted_clips();
        blender->driven = 0;
    }
}

void AnimationBlenderSet::update(f32 dt) {
    if (blenders_.empty())
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u8> finished(temp);
    bool told = finished.resize(blenders_.size());
    // Works on a copy, so the pointers to locals set below do not stay behind in job_.
    JobDecl declaration = job_;
    declaration.set_argument(0, blenders_.data(), sizeof(AnimationBlender*), 0);
    declaration.set_argument(1, writers_.data(), sizeof(AnimationBlenderToSceneGraph*), 0);
    // An element size of 0 gives every batch the same dt instead of one per blender.
    declaration.set_argument(2, &dt, 0, 0);
    // Without room for the answers the job gives none and every blender is visited.
    declaration.set_argument(3, told ? finished.data() : nullptr, told ? sizeof(u8) : 0, 0);
    declaration.set_count(blenders_.size());
    jobs_->run(declaration, blender_batches);
    // Retiring waits until the job is over, as it stops clips in the shared player and frees
    // memory.
    for (u32 i = 0; i < blenders_.size(); ++i)
        if (!told || finished[i])
            blenders_[i]->retire_finished();
}

// Handles one batch in whole passes, each finished for the batch before the next starts. The
// finished flags come last, from the fade weights that advance has just stepped.
void animation_blender_job(const JobDecl* slice) {
    AnimationBlender* const* blenders = slice->argument<AnimationBlender*>(0);
    AnimationBlenderToSceneGraph* const* writers =
        slice->argument<AnimationBlenderToSceneGraph*>(1);
    f32 dt = *slice->argument<f32>(2);
    for (u32 i = 0; i < slice->count; ++i)
        blenders[i]->advance(dt);
    for (u32 i = 0; i < slice->count; ++i)
        blenders[i]->evaluate();
    for (u32 i = 0; i < slice->count; ++i)
        writers[i]->apply();
    if (u8* finished = slice->argument<u8>(3))
        for (u32 i = 0; i < slice->count; ++i)
            finished[i] = blenders[i]->has_finished() ? 1 : 0;
}

} // namespace korvalin
