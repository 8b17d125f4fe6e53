// RenderWorlds: the render interface's list of worlds. It makes a world's render side with its
// writer, keeps each registered world under a RenderWorldId, hands each world's stream to the
// render thread and asks for its renders; on the render thread it applies those streams and ends
// every world's frame.
//
// Ownership: made and destroyed by the render interface, whose allocator it and the worlds' render
// sides use. A world's render side and writer belong to this list from create_render_world until
// the render thread has executed the world's unregistering; worlds still registered when the
// interface goes are destroyed with it. Only the render thread frees a render side, after the
// commands posted before its release, which may read it, and the device frees its GPU memory only
// once the GPU has passed the work submitted after it, which a frame's present submits. Each holds
// megabytes, so a script that makes and releases worlds in a loop within one frame would hold all
// of them: the releasing thread waits for the render thread once max_pending_releases are
// pending, and the render thread waits for the GPU once it has freed as many within one frame.
//
// Threads: the game-side operations on the main thread; the execute_ ones and end_frame on the
// render thread. The list is under a lock both sides take; nothing is posted while it is held, as a
// full ring makes the poster wait for the render thread, which takes that lock at the end of a
// frame.
//
// Failure: nothing fails; an id the list lacks (none, unregistered, never handed out) changes
// nothing. Running out of memory ends the process through the fatal path.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/threads/mutex.h"
#include "renderer/render_world_id.h"

#include <atomic>

namespace korvalin {

class Allocator;
class RenderInterface;
class RenderWorld;
class ShaderManager;
class StateReflectionWriter;
struct RegisterWorldPayload;
struct UnregisterWorldPayload;
struct UpdateWorldPayload;

class RenderWorlds {
public:
    static constexpr u32 max_pending_releases = 8;

    RenderWorlds(RenderInterface& renderer, Allocator& allocator);
    ~RenderWorlds();
    RenderWorlds(const RenderWorlds&) = delete;
    RenderWorlds& operator=(const RenderWorlds&) = delete;

    // A world's render side with its writer, attached to each other; rendering false makes a
    // writer whose streams are dropped.
    void create_render_world(RenderWorld*& render_world, StateReflectionWriter*& writer,
                             u32 world_name, bool rendering);
    // Lists the render world (made by create_render_world) under a new id; none for a null one.
    RenderWorldId register_world(RenderWorld* render_world);
    // Hands the world's last stream over, then releases its render side; waits for the render
    // thread when that makes max_pending_releases releases it has not run yet.
    void unregister_world(RenderWorldId world);
    // Hands the world's stream over to the render side and gives the writer a fresh one; the
    // stream of an inactive world is dropped.
    void update_render_world(RenderWorldId world, f32 render_time, f32 render_delta);
    // Renders the world's viewport with the camera and shading environment (render handles) into
    // the swap chain; nothing for an inactive world or without rendering.
    void render_world(RenderWorldId world, u32 camera, u32 viewport, u32 shading_environment,
                      u32 swap_chain);

    // Main thread, with the render thread idle: every world's materials bind their shaders
    // again after the shader libraries were reloaded.
    void rebind_materials(ShaderManager& shaders);

    // Render thread.
    void execute_register(const RegisterWorldPayload& registered);
    void execute_unregister(const UnregisterWorldPayload& unregistered);
    void execute_update(const UpdateWorldPayload& update);
    void end_frame();

private:
    struct Entry {
        RenderWorldId id;
        RenderWorld* render_world;
        StateReflectionWriter* writer;
        bool active;
    };

    // Under the lock.
    Entry* find(RenderWorldId world);
    void destroy(RenderWorld* render_world, StateReflectionWriter* writer);

    RenderInterface& renderer_;
    Allocator& allocator_;
    PodArray<Entry> worlds_;
    u32 last_id_ = 0;
    Mutex lock_;
    // Counted before the release is posted and after the render thread has freed it, so it never
    // reads less than what is pending. Relaxed: the flush that waits for them orders the rest.
    std::atomic<u32> pending_releases_{0};
    // Render thread: worlds freed since the last frame ended.
    u32 released_in_frame_ = 0;
};

} // namespace korvalin
