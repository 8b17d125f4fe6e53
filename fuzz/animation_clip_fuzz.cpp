// Feeds arbitrary bytes to the "animation" clip check. A clip it accepts is played as the player's
// jobs play it, from a block of exactly the input's size: forward steps across the end with and
// without looping, a jump back, marker queries, and a decode to the end record. Every read and
// write must stay inside the clip, the evaluation and the pose. The same bytes go to the "bones"
// check, and the names of a skeleton it accepts are walked as the Unit table walks them.
#include "animation/animation_evaluation.h"
#include "animation/animation_resource.h"
#include "animation/bones_resource.h"
#include "animation/pose_buffer.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"

#include <cstring>
#include <limits>
#include <memory>

using namespace korvalin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    // The loader's blocks are 16-byte aligned; sanitizers see the exact size.
    auto* block = static_cast<u8*>(std::aligned_alloc(16, (size + 15) & ~size_t(15)));
    if (size != 0)
        std::memcpy(block, data, size);
    if (!BonesResource::check(block, size)) {
        const auto& bones = *reinterpret_cast<const BonesResource*>(block);
        const char* name = bones.names();
        for (u32 i = 0; i < bones.bone_count; ++i)
            name += std::strlen(name) + 1;
        check(name <= reinterpret_cast<const char*>(block) + size);
    }
    if (AnimationResource::check(block, size)) {
        std::free(block);
        return 0;
    }
    const auto& clip = *reinterpret_cast<const AnimationResource*>(block);
    const u8* stream = reinterpret_cast<const u8*>(clip.markers().end);
    check(stream <= block + size);
    for (f32 t : {-1.0f, 0.0f, 0.5f, clip.length})
        for (bool looping : {false, true}) {
            clip.next_marker(t, looping);
            clip.next_marker_with_id(7, t, looping);
            clip.nearest_marker(t, looping);
        }

    Allocator& allocator = default_allocator();
    AnimationEvaluation* evaluation = AnimationEvaluation::create(allocator, clip.bone_count);
    PoseBuffer pose(allocator, clip.bone_count);
    check(evaluation && pose.count == clip.bone_count);
    for (u8 looping = 0; looping < 2; ++looping) {
        AnimationPlayerJobItem item{0.0,
                                    clip.length,
                                    clip.bone_count,
                                    evaluation->start(stream),
                                    stream,
                                    pose.rotations,
                                    pose.positions,
                                    evaluation,
                                    0.0f,
                                    0,
                                    looping};
        f64 step = clip.length > 0.0f && clip.length < 100.0f ? clip.length / 7.0 : 0.1;
        for (u32 frame = 0; frame < 24; ++frame) {
            item.target_time += frame == 12 ? 5 * step : step;
            item.jump = frame == 18;
            item.jump_time = f32(step);
            if (item.jump)
                item.target_time = step * 2;
            AnimationPlayerJobResult result;
            evaluate_player_item(item, result);
            check(result.cursor >= stream && result.cursor + 2 <= block + size);
            item.cursor = result.cursor;
            item.target_time = result.time;
        }
    }
    // The largest float, not a round number below it: a record's time may be any finite value.
    const u8* end = evaluation->advance(evaluation->start(stream), std::numeric_limits<f32>::max());
    check(animation_record_kind(clip_u16(end)) == animation_record_end);
    check(evaluation->event_count <= animation_max_events);
    AnimationEvaluation::destroy(allocator, evaluation);
    std::free(block);
    return 0;
}
