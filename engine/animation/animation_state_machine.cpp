#include "animation/animation_state_machine.h"

#include "foundation/seam_trace.h"

namespace korvalin {

AnimationStateMachine::AnimationStateMachine(const StateMachineResource* resource,
                                             AnimationBlender* blender, u64 owner,
                                             NodePoses* graph, const BonesResource* bones)
    : resource(resource), blender(blender), owner(owner), poses(graph), bones(bones) {}

void AnimationStateMachine::trigger_event(u32, const AnimationEventParameter* parameter) {
    seam_trace(!parameter         ? "AnimationStateMachine::trigger_event"
               : parameter->count ? "AnimationStateMachine::trigger_event count 1"
                                  : "AnimationStateMachine::trigger_event count 0");
}

bool AnimationStateMachine::has_event(u32) const {
    return false;
}

i32 AnimationStateMachine::find_variable(u32) const {
    return -1;
}

i32 AnimationStateMachine::find_constraint_target(u32) const {
    return -1;
}

u32 AnimationStateMachine::get_state(i32*, u32) const {
    return 0;
}

void AnimationStateMachine::set_state(const i32*, u32) {}

void AnimationStateMachine::layer_info(u32, f32 out[2]) const {
    out[0] = 0.0f;
    out[1] = 0.0f;
}

AnimationStateMachineSet::AnimationStateMachineSet(ResourceManager* resources)
    : resources_(resources), machines_(default_allocator()) {}

AnimationStateMachineSet::~AnimationStateMachineSet() {
    for (AnimationStateMachine* machine : machines_)
        delete_object(default_allocator(), machine);
}

AnimationStateMachine* AnimationStateMachineSet::create(const StateMachineResource* resource,
                                                        AnimationBlender* blender, u64 owner,
                                                        NodePoses* graph,
                                                        const BonesResource* bones) {
    seam_trace("AnimationStateMachineSet::create");
    auto* machine = make_object<AnimationStateMachine>(default_allocator(), resource, blender, owner,
                                                       graph, bones);
    if (!machine)
        return nullptr;
    u32 before = machines_.size();
    machines_.push_back(machine);
    if (machines_.size() == before) {
        delete_object(default_allocator(), machine);
        return nullptr;
    }
    return machine;
}

void AnimationStateMachineSet::destroy(AnimationStateMachine* machine) {
    seam_trace("AnimationStateMachineSet::destroy");
    for (u32 i = 0; i < machines_.size(); ++i) {
        if (machines_[i] != machine)
            continue;
        // Later machines keep their order: they update in list order.
        for (u32 j = i + 1; j < machines_.size(); ++j)
            machines_[j - 1] = machines_[j];
        machines_.resize(machines_.size() - 1);
        delete_object(default_allocator(), machine);
        return;
    }
}

void AnimationStateMachineSet::update(f32) {
    seam_trace("AnimationStateMachineSet::update");
}

} // namespace korvalin
