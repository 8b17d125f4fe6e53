#include "animation/simple_animation_player.h"

#include "foundation/seam_trace.h"

namespace korvalin {

SimpleAnimationPlayer::SimpleAnimationPlayer(AnimationPlayer* player) : player_(player) {}

SimpleAnimationPlayer::~SimpleAnimationPlayer() = default;

void SimpleAnimationPlayer::play(NodePoses*, const AnimationResource*, const i32*,
                                 SimpleAnimationOptions* options,
                                 const AnimationPlaybackParameters*) {
    seam_trace("SimpleAnimationPlayer::play");
    if (options && options->callback)
        options->callback(options->block);
}

void SimpleAnimationPlayer::stop(NodePoses*, const i32*) {
    seam_trace("SimpleAnimationPlayer::stop");
}

void SimpleAnimationPlayer::stop_all_for_unit(NodePoses*) {
    seam_trace("SimpleAnimationPlayer::stop_all_for_unit");
}

f32 SimpleAnimationPlayer::time(NodePoses*, const i32*) const {
    return 0.0f;
}

f32 SimpleAnimationPlayer::speed(NodePoses*, const i32*) const {
    return 0.0f;
}

bool SimpleAnimationPlayer::is_playing(NodePoses*, const i32*) const {
    return false;
}

bool SimpleAnimationPlayer::has_animations(NodePoses*) const {
    return false;
}

void SimpleAnimationPlayer::update(f32) {
    seam_trace("SimpleAnimationPlayer::update");
}

void SimpleAnimationPlayer::apply() {
    seam_trace("SimpleAnimationPlayer::apply");
}

} // namespace korvalin
