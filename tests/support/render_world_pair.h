// RenderWorldPair: a render world with its game-side writer, paired as the render interface pairs
// them, with the render object types registered, and a frame exchange that applies the written
// stream on the calling thread. Header-only; build and use it on one thread.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/world/render_world.h"

#include <vector>

namespace korvalin::test {

struct RenderWorldPair {
    explicit RenderWorldPair(bool enabled = true, JobDispatcher* jobs = nullptr,
                             ShaderManager* shaders = nullptr)
        : world(default_allocator(), shaders, jobs, nullptr, 1),
          writer(default_allocator(), 1, enabled) {
        types.register_types();
        writer.attach(nullptr, nullptr, true);
        writer.set_stream(world.take_stream());
        world.set_writer(&writer);
    }

    // Hands the written stream (after the writer's handover hook) to the world, which applies it, and gives the writer a new one.
    // Objects create and release their GPU resources in resource_context, when one is given.
    // render_delta is the frame's step for what advances on the render side. The objects the
    // stream destroyed are freed before it returns, as though the contexts had been dispatched.
    void apply(RenderResourceContext* resource_context = nullptr, f32 render_delta = 0.0f) {
        writer.before_handover();
        StateReflectionStream* stream = writer.stream();
        update_bytes = stream->update_buffer(0).size();
        writer.set_stream(world.take_stream());
        std::vector<RenderResourceContext*> resource_contexts(stream->update_buffers_in_use() + 1,
                                                              resource_context);
        std::vector<RenderContext*> render_contexts(resource_contexts.size());
        world.update(0.0f, render_delta, stream, resource_contexts.data(), render_contexts.data());
        world.free_retired();
        world.give_back_stream(stream);
    }

    RenderObjectManager types{default_allocator()};
    RenderWorld world;
    StateReflectionWriter writer;
    u32 update_bytes = 0; // in the main thread's update buffer of the last stream applied
};

} // namespace korvalin::test
