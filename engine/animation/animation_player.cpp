#include "animation/animation_player.h"

#include "foundation/seam_trace.h"

namespace korvalin {

AnimationPlayer::AnimationPlayer(JobDispatcher& jobs) : jobs_(&jobs) {}

void AnimationPlayer::update(const AnimationTask* task) {
    seam_trace("AnimationPlayer::update");
    if (task && task->function)
        task->function(task->context[0], task->context[1]);
}

void AnimationPlayer::set_all_evaluate_flags(u8) {
    seam_trace("AnimationPlayer::set_all_evaluate_flags");
}

} // namespace korvalin
