// StateReflectionWriter: a world's side of state reflection: the render handles of its objects and
// the stream its messages go into this frame. ReflectionLink is what every game-side owner of a
// render object keeps: its handle and the writer's current-stream field, so that its updates
// always go into the stream that is current when they are written.
//
// Handles are dense from 0. A handle is reused, last in first out, only after the render side has
// applied the destroy message of its previous owner and given the handle back, so a handle in a
// destroy still in flight is never reassigned.
//
// Made with its render world by RenderWorlds::create_render_world and destroyed with it. The
// main thread allocates handles and writes messages; the render thread gives handles back. The
// lock guards only the counter and the free list. Failure: none reported; a disabled writer still
// hands out handles, so game code needs no special case.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/threads/mutex.h"

namespace korvalin {

class RenderInterface;
class ShaderManager;
class StateReflectionStream;

struct ReflectionLink {
    u32 handle = 0xFFFFFFFFu; // not registered
    StateReflectionStream** stream = nullptr;
};

class StateReflectionWriter {
public:
    StateReflectionWriter(Allocator& allocator, u32 world_name, bool enabled)
        : world_name_(world_name), enabled_(enabled), free_handles_(allocator) {}

    // Reflection stays off when the render interface runs without rendering. The shader manager
    // is the render interface's, handed over so that the render world, which stands below the
    // interface, can bind materials with it.
    void attach(RenderInterface* render_interface, ShaderManager* shaders, bool rendering_enabled) {
        render_interface_ = render_interface;
        shaders_ = shaders;
        enabled_ = enabled_ && rendering_enabled;
    }
    // Whether the world's objects get render-side twins and messages.
    bool is_active() const { return enabled_; }

    StateReflectionStream* stream() const { return stream_; }
    void set_stream(StateReflectionStream* stream) { stream_ = stream; }
    // The field a link points to.
    StateReflectionStream** stream_slot() { return &stream_; }

    // Run on the main thread right before the current stream is handed over, for the one owner
    // that gathers its changes over a frame and posts them at its end (the world's guis). Null
    // clears it.
    using HandoverHook = void (*)(void* user);
    void set_handover_hook(HandoverHook hook, void* user) {
        handover_hook_ = hook;
        handover_user_ = user;
    }
    void before_handover() {
        if (handover_hook_)
            handover_hook_(handover_user_);
    }

    // The last handle given back, else the next new one.
    u32 allocate_handle();
    // From the render side, once the handle's destroy has been applied.
    void free_handle(u32 handle);

    u32 world_name() const { return world_name_; }
    RenderInterface* render_interface() const { return render_interface_; }
    ShaderManager* shader_manager() const { return shaders_; }

private:
    RenderInterface* render_interface_ = nullptr;
    ShaderManager* shaders_ = nullptr;
    u32 world_name_;
    bool enabled_;
    StateReflectionStream* stream_ = nullptr;
    HandoverHook handover_hook_ = nullptr;
    void* handover_user_ = nullptr;
    u32 next_handle_ = 0;
    PodArray<u32> free_handles_;
    Mutex lock_;
};

} // namespace korvalin
