// RenderWorld: the render thread's copy of one game world: its render objects by handle, its
// culling sets, the pool of state-reflection streams and the jobs that apply a frame's stream.
//
// The render interface makes it with the world's writer (create_render_world), hands it over to
// the render thread (register_world) and has the render thread destroy it (unregister_world).
// The stream pool is locked: the main thread takes streams while the render thread gives them
// back; everything else runs on the render thread.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"

namespace korvalin {

class JobDispatcher;
class RenderContext;
class RenderResourceContext;
class ResourceManager;
class ShaderManager;
class StateReflectionStream;
class StateReflectionWriter;
struct ViewportRenderRequest;

// Stands in until render worlds are built: the stream pool and the writer; a frame's stream is
// taken and given back without being applied, and nothing is drawn.
class RenderWorld {
public:
    RenderWorld(Allocator& parent, ShaderManager* shader_manager, JobDispatcher* jobs,
                ResourceManager* resources, u32 world_name);
    virtual ~RenderWorld();
    RenderWorld(const RenderWorld&) = delete;
    RenderWorld& operator=(const RenderWorld&) = delete;

    // A free stream of the pool, or a new one.
    StateReflectionStream* take_stream();
    // Resets the stream and returns it to the pool.
    void give_back_stream(StateReflectionStream* stream);

    void set_writer(StateReflectionWriter* writer) { writer_ = writer; }
    StateReflectionWriter* writer() const { return writer_; }
    u32 world_name() const { return world_name_; }

    // Applies one frame's stream with one resource and one render context per update buffer in
    // use, plus one.
    void update(f32 render_time, f32 render_delta, StateReflectionStream* stream,
                RenderResourceContext** resource_contexts, RenderContext** render_contexts);
    void create_debug_lines(RenderResourceContext*) {}
    void destroy_debug_lines(RenderResourceContext*) {}
    void end_frame() {}
    void render(const ViewportRenderRequest&) {}

    f32 render_time() const { return render_time_; }
    f32 render_delta() const { return render_delta_; }

private:
    ProxyAllocator allocator_;
    StateReflectionWriter* writer_ = nullptr;
    u32 world_name_;
    f32 render_time_ = 0.0f;
    f32 render_delta_ = 0.0f;
    PodArray<StateReflectionStream*> streams_;
    PodArray<StateReflectionStream*> free_streams_;
    Mutex pool_lock_;
};

} // namespace korvalin
