// StateReflectionWriter: a world's side of state reflection: the render handles of its objects
// and the stream its messages go into this frame.
//
// Made with its render world by RenderInterface::create_render_world and destroyed with it. The
// main thread writes; the render side gives handles back under the writer's lock.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class RenderInterface;
class StateReflectionStream;

// Stands in until state reflection is built: whether the world reflects, and its current stream.
class StateReflectionWriter {
public:
    StateReflectionWriter(Allocator&, u32 world_name, bool enabled)
        : world_name_(world_name), enabled_(enabled) {}

    // Reflection stays off when the render interface runs without rendering.
    void attach(RenderInterface* render_interface, bool rendering_enabled) {
        render_interface_ = render_interface;
        enabled_ = enabled_ && rendering_enabled;
    }
    bool is_active() const { return enabled_; }

    StateReflectionStream* stream() const { return stream_; }
    void set_stream(StateReflectionStream* stream) { stream_ = stream; }

    u32 world_name() const { return world_name_; }
    RenderInterface* render_interface() const { return render_interface_; }

private:
    RenderInterface* render_interface_ = nullptr;
    u32 world_name_;
    bool enabled_;
    StateReflectionStream* stream_ = nullptr;
};

} // namespace korvalin
