// Viewport and RenderViewport: a region of an output target into which one world is rendered,
// and its render-side twin.
//
// A Viewport is the script's object (it starts with its ScriptTypeTag). Its world makes it from a
// template and registers it with the render world, and destroys it; the template must outlive it.
// Main thread only. Its rectangle reaches the twin as a reflection message with the world's next
// update. The twin, RenderViewport, is made by the game side in the stream's object allocator and
// owned by the render world; render thread only after construction. It owns its own copy of the
// template's resource set, allocated when its resources are created and released before it goes.
// Nothing fails but memory, which is fatal.
#pragma once

#include "foundation/containers/btree.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/script_data_store.h"
#include "renderer/core/render_object.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/device/render_context.h"
#include "renderer/device/viewport_template.h"
#include "script/script_handle.h"

namespace korvalin {

// The one message of a viewport's twin (kind viewport_message_rect, update buffer 0): this body
// after the ReflectionMessageHead (state_reflection_stream.h).
enum ViewportMessage : u32 {
    viewport_message_rect = 0,
};
struct ViewportSetRect {
    f32 x, y, width, height;
};
static_assert(sizeof(ViewportSetRect) == 16);

// Per-viewport values of the resource generators, by IdHash32 name.
using VariableBindings = BTreeMap<u32, u64>;

class Viewport {
public:
    // Handle -1 until registered; an empty script data store.
    Viewport(ViewportTemplate& viewport_template, Allocator& world_allocator);
    ~Viewport() { retire_script_handle(script_handle); }
    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    // Registers the twin with the render world of writer (nothing when already registered).
    void register_with(StateReflectionWriter& writer);
    // Stores the rectangle and writes it into the world's current stream (viewport_message_rect).
    void set_rect(f32 x, f32 y, f32 width, f32 height);

    u32 tag = 0; // written last, so a half-built viewport is never taken for one
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ReflectionLink link;
    ProxyAllocator allocator;
    ViewportView view;
    ViewportTemplate* viewport_template;
    ScriptDataStore script_data;
};

class RenderViewport final : public RenderObject {
public:
    RenderViewport(const Viewport& viewport, Allocator& object_allocator);
    ~RenderViewport() override;

    // Allocate, or release, the viewport's own render targets in the context (nothing without).
    void create_resources(RenderResourceContext* context) override;
    void release_resources(RenderResourceContext* context) override;
    // viewport_message_rect: a new rectangle; other kinds are ignored.
    void handle_message(u32 kind, const void* payload) override;
    // The rectangle with the depth range 0 to 1.
    RenderViewportRect rect() const;
    // The camera aspect: (width / height) times the output aspect.
    f32 aspect(f32 output_aspect) const;

    const ViewportView& view() const { return view_; }
    const RenderResourceSet& resources() const { return resources_; }
    VariableBindings& variable_bindings() { return bindings_; }
    // The bindings for a generator run with this environment's value block (either may be null)
    // under this generation of the generators: emptied first when any of the three differs from
    // the last run's, as bindings point into the block and the generators' data.
    VariableBindings& bindings_for(const void* environment, const void* values, u32 generation);

private:
    ViewportView view_;
    RenderResourceSet resources_;
    VariableBindings bindings_;
    const void* bound_environment_ = nullptr;
    const void* bound_values_ = nullptr;
    u32 bound_generation_ = 0;
};

} // namespace korvalin
