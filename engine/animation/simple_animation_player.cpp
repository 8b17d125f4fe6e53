/*
 * Keeps a dense array of playing records and an ordered map from a (graph, node table) key to an
 * index into that array. play adds or retargets a record and its instance in the AnimationPlayer;
 * update drops finished records, rewinds loops and moves the times on; apply copies the evaluated
 * poses into the nodes. Map and array must agree, so play undoes a half-made insertion and remove
 * repairs the entry of the record it moves.
 */
#include "animation/simple_animation_player.h"

#include "animation/animation_player.h"
#include "animation/animation_resource.h"
#include "animation/pose_math.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace korvalin {

namespace {

// The addresses become integers so that keys sort by graph first, then table. A search from
// (graph, 0) then lands on the graph's first entry.
SimpleAnimationKey key_of(const NodePoses* graph, const i32* node_table) {
    return {u64(uintptr_t(graph)), u64(uintptr_t(node_table))};
}

SimpleAnimationKey key_of(const SimpleAnimation& record) {
    return key_of(record.graph, record.node_table);
}

// A copy of the callback and its block, since remove overwrites or cuts off the record they came
// from before the callback runs.
struct Completion {
    void (*callback)(void* block);
    alignas(8) u8 block[56];
};

} // namespace

SimpleAnimationPlayer::SimpleAnimationPlayer(AnimationPlayer* player)
    : allocator_("simple_animation_player", default_allocator()), player_(player),
      records_(allocator_), map_(allocator_) {}

SimpleAnimationPlayer::~SimpleAnimationPlayer() {
    for (u32 i = records_.size(); i-- > 0;)
        remove(i);
}

const SimpleAnimation* SimpleAnimationPlayer::find(NodePoses* graph, const i32* node_table) const {
    Map::Iterator at = map_.find(key_of(graph, node_table));
    return at != map_.end() ? &records_[at->value] : nullptr;
}

void SimpleAnimationPlayer::play(NodePoses* graph, const AnimationResource* clip,
                                 const i32* node_table, SimpleAnimationOptions* options,
                                 const AnimationPlaybackParameters* parameters) {
    if (!player_ || !graph || !clip || !node_table || !options)
        return;
    SimpleAnimationKey key = key_of(graph, node_table);
    Map::Iterator at = map_.find(key);
    if (at != map_.end()) {
        SimpleAnimation& r = records_[at->value];
        // For a running key an unset from means the present time and an unset to the old end. With
        // current_time 0.8, to 2.0 and nothing set, the clip goes on from 0.8 towards 2.0 at the
        // new speed.
        r.from = options->from != FLT_MAX ? options->from : r.current_time;
        r.to = options->to != FLT_MAX ? options->to : r.to;
        r.start = options->start != FLT_MAX ? options->start : r.from;
        r.speed = options->speed;
        r.loop = options->loop;
        r.callback = options->callback;
        std::memcpy(r.block, options->block, sizeof r.block);
        r.current_time = r.start;
        // A start already past the end in the direction of play is put on the end: start 3.0 with
        // to 2.0 at speed 1 gives 2.0. Without a loop the next update then removes the record.
        if ((r.speed > 0.0f && r.current_time > r.to) || (r.speed < 0.0f && r.current_time < r.to))
            r.current_time = r.to;
        player_->set_time(r.instance, r.current_time);
        return;
    }

    SimpleAnimation r{};
    r.from = options->from != FLT_MAX ? options->from : 0.0f;
    r.to = options->to != FLT_MAX ? options->to : clip->length;
    r.start = options->start != FLT_MAX ? options->start : r.from;
    r.speed = options->speed;
    r.loop = options->loop;
    r.callback = options->callback;
    std::memcpy(r.block, options->block, sizeof r.block);
    r.graph = graph;
    r.clip = clip;
    r.bone_count = clip->bone_count;
    r.node_table = node_table;
    r.current_time = r.start;
    u32 index = records_.size();
    records_.push_back(r);
    if (records_.size() == index)
        return;
    Map::Iterator slot = map_.find_or_insert(key);
    if (slot == map_.end()) {
        // The record goes again: without a map entry it could be neither found nor removed by key.
        records_.pop_back();
        return;
    }
    slot->value = index;
    // Looping is done here, by jumping back to from: the player's instance never loops.
    static const u64 user = IdHash64("SimpleAnimationPlayer TODO").id;
    SimpleAnimation& added = records_[index];
    added.instance =
        player_->play(clip, false, parameters, reinterpret_cast<void*>(uintptr_t(user)), 1);
    if (added.start != 0.0f)
        player_->set_time(added.instance, added.start);
}

// Fills the hole with the last record, so the array stays dense but indices change. Removing 1 of
// 4 moves record 3 to slot 1, rewrites its map entry from 3 to 1 and leaves a size of 3.
void SimpleAnimationPlayer::remove(u32 index) {
    SimpleAnimation& r = records_[index];
    player_->stop(r.instance);
    // Must come before the copy below: r refers to the slot and would then yield the moved
    // record's key.
    map_.erase(map_.find(key_of(r)));
    u32 last = records_.size() - 1;
    if (index != last) {
        records_[index] = records_[last];
        map_.find(key_of(records_[index]))->value = index;
    }
    records_.resize(last);
}

void SimpleAnimationPlayer::stop(NodePoses* graph, const i32* node_table) {
    Map::Iterator at = map_.find(key_of(graph, node_table));
    if (at != map_.end())
        remove(at->value);
}

void SimpleAnimationPlayer::stop_all_for_unit(NodePoses* graph) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<u32> indices(temp);
    u64 wanted = u64(uintptr_t(graph));
    // Indices are gathered first because remove changes the map this loop is walking.
    for (Map::Iterator at = map_.lower_bound({wanted, 0}); at != map_.end() && at->key.graph == wanted;
         at.next())
        indices.push_back(at->value);
    // Highest first: moving the last record into a freed slot never moves one still to go.
    std::sort(indices.begin(), indices.end(), [](u32 a, u32 b) { return a > b; });
    for (u32 index : indices)
        remove(index);
}

f32 SimpleAnimationPlayer::time(NodePoses* graph, const i32* node_table) const {
    const SimpleAnimation* r = find(graph, node_table);
    return r ? r->current_time : 0.0f;
}

f32 SimpleAnimationPlayer::speed(NodePoses* graph, const i32* node_table) const {
    const SimpleAnimation* r = find(graph, node_table);
    return r ? r->speed : 0.0f;
}

bool SimpleAnimationPlayer::is_playing(NodePoses* graph, const i32* node_table) const {
    return find(graph, node_table) != nullptr;
}

bool SimpleAnimationPlayer::has_animations(NodePoses* graph) const {
    u64 wanted = u64(uintptr_t(graph));
    Map::Iterator at = map_.lower_bound({wanted, 0});
    return at != map_.end() && at->key.graph == wanted;
}

void SimpleAnimationPlayer::update(f32 dt) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Completion> completions(temp);
    // An animation that stayed its one frame at its end goes; the record moved into its slot is
    // examined next.
    for (u32 i = 0; i < records_.size();) {
        SimpleAnimation& r = records_[i];
        // Exact comparison works because the advance below assigns r.to itself when a step would
        // overshoot.
        if (r.current_time != r.to || r.loop) {
            ++i;
            continue;
        }
        if (r.callback) {
            Completion c{r.callback, {}};
            std::memcpy(c.block, r.block, sizeof c.block);
            completions.push_back(c);
        }
        remove(i);
    }
    for (SimpleAnimation& r : records_) {
        if (r.loop && ((r.speed > 0.0f && r.current_time >= r.to) ||
                       (r.speed < 0.0f && r.current_time <= r.to))) {
            // The overshoot is dropped: with from 0.5 and to 2.0, a time of 2.1 becomes 0.5, not
            // 0.6.
            r.current_time = r.from;
            player_->set_time(r.instance, r.from);
        }
    }
    for (SimpleAnimation& r : records_) {
        f32 step = r.speed * dt;
        f32 next = r.current_time + step;
        if (r.speed < 0.0f) {
            // Backwards by jumps: the clip's evaluation restarts every frame.
            if (next >= r.to || r.loop) {
                // A backward loop may run below to until the next update rewinds it, but not below
                // 0. With to 0 the clamp gives 0, which still meets the <= test above.
                r.current_time = next > 0.0f ? next : 0.0f;
                player_->set_time(r.instance, r.current_time);
            } else {
                player_->set_time(r.instance, r.to);
                r.current_time = r.to;
            }
        } else if (next <= r.to || r.loop) {
            player_->add_time(r.instance, step);
            r.current_time = next;
        } else {
            // Shortens the last step to land on the end: at 1.9 with to 2.0, a step of 0.2 adds
            // 0.1. The record then stays for one evaluation and the next update removes it.
            player_->add_time(r.instance, r.to - r.current_time);
            r.current_time = r.to;
        }
        player_->mark_for_evaluation(r.instance, 1);
    }
    // Last: a callback may play or stop animations of this player.
    for (Completion& c : completions)
        c.callback(c.block);
}

void SimpleAnimationPlayer::apply() {
    for (const SimpleAnimation& r : records_) {
        PoseView pose = player_->pose(r.instance);
        // The smaller count keeps the loop inside both the node table, which has one entry per
        // bone of the clip, and the pose arrays.
        u32 count = r.bone_count < pose.bone_count ? r.bone_count : pose.bone_count;
        for (u32 bone = 0; bone < count; ++bone) {
            i32 node = r.node_table[bone];
            // The unit's root is never written: its motion is the unit's own.
            if (node <= 0 || u32(node) >= r.graph->node_count)
                continue;
            r.graph->set_local(u32(node),
                               local_from_rotation(pose.rotations[bone], pose.positions[bone]));
        }
    }
}

} // namespace korvalin
