// AnimationPlayer: a World's player of animation clip instances. Once a frame update evaluates
// the flagged shared evaluations in jobs while the caller's task runs on the calling thread.
//
// Owned by its World; main thread only. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class JobDispatcher;

// Work the main thread does while the player's jobs run; a null function is not called.
struct AnimationTask {
    void (*function)(void* first, void* second);
    void* context[2];
};

// Stands in until animation is built: no instance ever plays, so update runs the task at once.
class AnimationPlayer {
public:
    explicit AnimationPlayer(JobDispatcher& jobs);

    void update(const AnimationTask* task);
    // Every shared evaluation's evaluate flag; the World sets the default for the next frame.
    void set_all_evaluate_flags(u8 flag);

    u32 instance_count() const { return 0; }

private:
    JobDispatcher* jobs_;
};

} // namespace korvalin
