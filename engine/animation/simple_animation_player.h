// SimpleAnimationPlayer: clips played straight onto a unit's scene-graph nodes, without a state
// machine or a blender, keyed by (scene graph, node table); at most one per key. The World's
// AnimationPlayer evaluates the clip; this player keeps the range, the speed (backwards too) and
// the loop, and writes the pose into the nodes the table names.
//
// Owned by its World, built with the World's AnimationPlayer; poses go into the nodes' locals
// through each graph's view, marked dirty for the world's next scene update. Records come from its
// "simple_animation_player" allocator. Main thread only: update before the AnimationPlayer runs,
// apply after. The node table must hold one node index per bone of the clip (the unit loader
// checks this) and the clip must be one the clip loader accepted.
// Failure: a play without a clip, graph, table or memory plays nothing; a key with no animation
// gives time and speed 0. The operations are virtual so that tests can stand a player in.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/btree.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class AnimationPlayer;
struct AnimationResource;
struct NodePoses;
struct AnimationPlaybackParameters;

// A play request. FLT_MAX in from, to or start means unset. The completion callback is called
// with its block once when the animation ends without looping.
struct SimpleAnimationOptions {
    f32 from;
    f32 to;
    f32 start;
    f32 speed;
    u8 loop;
    void (*callback)(void* block);
    alignas(8) u8 block[56];
};

struct SimpleAnimation {
    f32 from;
    f32 to; // the lower end when playing backwards
    f32 start;
    f32 speed;
    u8 loop;
    void (*callback)(void* block);
    alignas(8) u8 block[56];
    NodePoses* graph;
    const AnimationResource* clip;
    u32 bone_count;
    const i32* node_table;
    u32 instance;
    f32 current_time;
};

struct SimpleAnimationKey {
    u64 graph;
    u64 node_table;

    friend bool operator<(const SimpleAnimationKey& a, const SimpleAnimationKey& b) {
        return a.graph != b.graph ? a.graph < b.graph : a.node_table < b.node_table;
    }
};

class SimpleAnimationPlayer {
public:
    explicit SimpleAnimationPlayer(AnimationPlayer* player);
    // Stops every animation, last first; no callback is called.
    virtual ~SimpleAnimationPlayer();
    SimpleAnimationPlayer(const SimpleAnimationPlayer&) = delete;
    SimpleAnimationPlayer& operator=(const SimpleAnimationPlayer&) = delete;

    // A key already playing is updated in place and keeps its clip, whatever clip is passed.
    virtual void play(NodePoses* graph, const AnimationResource* clip, const i32* node_table,
                      SimpleAnimationOptions* options,
                      const AnimationPlaybackParameters* parameters);
    // No callback is called.
    virtual void stop(NodePoses* graph, const i32* node_table);
    void stop_all_for_unit(NodePoses* graph);
    virtual f32 time(NodePoses* graph, const i32* node_table) const;
    virtual f32 speed(NodePoses* graph, const i32* node_table) const;
    // Whether the key has an animation.
    virtual bool is_playing(NodePoses* graph, const i32* node_table) const;
    bool has_animations(NodePoses* graph) const;

    // Removes the animations that ended (calling their callbacks last), loops and advances the
    // rest.
    void update(f32 dt);
    // Writes the evaluated poses into the nodes.
    void apply();

    u32 animation_count() const { return records_.size(); }

private:
    using Map = BTreeMap<SimpleAnimationKey, u32>;

    const SimpleAnimation* find(NodePoses* graph, const i32* node_table) const;
    void remove(u32 index);

    ProxyAllocator allocator_;
    AnimationPlayer* player_;
    PodArray<SimpleAnimation> records_;
    Map map_;
};

} // namespace korvalin
