// Clips for the animation tests: the data writer's text form, held in a 16-byte aligned block as
// the loader keeps it, with an evaluation over it.
#pragma once

#include "animation/animation_evaluation.h"
#include "animation/animation_resource.h"
#include "foundation/memory/memory_globals.h"
#include "tools/data_writer/animation_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace korvalin::test {

struct Clip {
    explicit Clip(const std::string& text) : Clip(text, data_writer::write_animation(text)) {}
    Clip(const std::string& text, std::string written) : bytes(std::move(written)) {
        storage.reset(new Line[bytes.size() / sizeof(Line) + 1]);
        std::memcpy(storage.get(), bytes.data(), bytes.size());
        EXPECT_EQ(AnimationResource::check(storage.get(), bytes.size()), nullptr) << text;
    }

    const AnimationResource& resource() const {
        return *reinterpret_cast<const AnimationResource*>(storage.get());
    }
    const u8* stream() const { return reinterpret_cast<const u8*>(resource().markers().end); }

    struct alignas(16) Line {
        u8 bytes[16];
    };
    std::string bytes;
    std::unique_ptr<Line[]> storage;
};

// An evaluation of a clip, started.
struct Evaluation {
    explicit Evaluation(const Clip& clip)
        : clip(&clip),
          evaluation(AnimationEvaluation::create(default_allocator(), clip.resource().bone_count)),
          cursor(evaluation->start(clip.stream())) {}
    ~Evaluation() { AnimationEvaluation::destroy(default_allocator(), evaluation); }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

    void advance(f32 t) { cursor = evaluation->advance(cursor, t); }
    AnimationEvaluation* operator->() { return evaluation; }

    const Clip* clip;
    AnimationEvaluation* evaluation;
    const u8* cursor;
};

} // namespace korvalin::test
