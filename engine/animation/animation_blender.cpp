#include "animation/animation_blender.h"

#include "animation/bones_resource.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"

namespace korvalin {

AnimationBlender::AnimationBlender(NodePoses* graph, const BonesResource* bones, u64 bones_name,
                                   u64 owner)
    : bones(bones), poses(graph), owner(owner), bones_name(bones_name),
      bones_lod(bones ? bones->bone_count : 0) {}

u32 AnimationBlender::crossfade(const AnimationResource*, u32, f32, bool, u32 blend_mode,
                                const void*, u32) {
    seam_trace(blend_mode == 1 ? "AnimationBlender::crossfade offset"
                               : "AnimationBlender::crossfade normal");
    return 0;
}

void AnimationBlender::set_crossfade_time(u32, f32) {}

void AnimationBlender::set_crossfade_speed(u32, f32) {}

void AnimationBlender::set_bones_lod(u32 bone_count) {
    bones_lod = bone_count;
}

void AnimationBlender::reset() {
    seam_trace("AnimationBlender::reset");
}

AnimationBlenderSet::AnimationBlenderSet(JobDispatcher& jobs, AnimationPlayer* player)
    : jobs_(&jobs), player_(player), blenders_(default_allocator()) {}

AnimationBlenderSet::~AnimationBlenderSet() {
    for (AnimationBlender* blender : blenders_)
        delete_object(default_allocator(), blender);
}

AnimationBlender* AnimationBlenderSet::create(NodePoses* graph, const BonesResource* bones,
                                              u64 bones_name, u64 owner) {
    seam_trace("AnimationBlenderSet::create");
    auto* blender =
        make_object<AnimationBlender>(default_allocator(), graph, bones, bones_name, owner);
    if (!blender)
        return nullptr;
    u32 before = blenders_.size();
    blenders_.push_back(blender);
    if (blenders_.size() == before) {
        delete_object(default_allocator(), blender);
        return nullptr;
    }
    return blender;
}

void AnimationBlenderSet::destroy(AnimationBlender* blender) {
    seam_trace("AnimationBlenderSet::destroy");
    for (u32 i = 0; i < blenders_.size(); ++i) {
        if (blenders_[i] != blender)
            continue;
        blenders_[i] = blenders_.back();
        blenders_.resize(blenders_.size() - 1);
        delete_object(default_allocator(), blender);
        return;
    }
}

void AnimationBlenderSet::emit_events(Array<u8>&) {
    seam_trace("AnimationBlenderSet::emit_events");
}

void AnimationBlenderSet::update(f32) {
    seam_trace("AnimationBlenderSet::update");
}

} // namespace korvalin
