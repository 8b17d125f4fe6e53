// SimpleAnimationPlayer: clips played straight onto a unit's scene-graph nodes, without a state
// machine or a blender, keyed by (scene graph, node table); at most one per key.
//
// Owned by its World, built with the World's AnimationPlayer; main thread only. Nothing fails.
#pragma once

#include "foundation/types.h"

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

// Stands in until animation is built: there is no clip to play, so a play ends at once and calls
// its callback; no key ever has an animation. The operations are virtual so that tests can stand
// a player with instances in its place.
class SimpleAnimationPlayer {
public:
    explicit SimpleAnimationPlayer(AnimationPlayer* player);
    virtual ~SimpleAnimationPlayer();

    virtual void play(NodePoses* graph, const AnimationResource* clip, const i32* node_table,
                      SimpleAnimationOptions* options,
                      const AnimationPlaybackParameters* parameters);
    virtual void stop(NodePoses* graph, const i32* node_table);
    void stop_all_for_unit(NodePoses* graph);
    virtual f32 time(NodePoses* graph, const i32* node_table) const;
    virtual f32 speed(NodePoses* graph, const i32* node_table) const;
    // Whether the key has an instance.
    virtual bool is_playing(NodePoses* graph, const i32* node_table) const;
    bool has_animations(NodePoses* graph) const;

    void update(f32 dt);
    void apply();

private:
    AnimationPlayer* player_;
};

} // namespace korvalin
