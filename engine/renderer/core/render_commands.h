// The commands of the render interface's ring: their opcodes and payload layouts. The game side
// posts them (the render interface and its managers) and the render thread executes them
// (render_thread.cpp); each record is {u32 opcode, u32 size} followed by one of these payloads.
// Opcodes from first_callback_opcode up name render-thread callbacks registered at run time.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class Event;
class RenderResourceContext;
class RenderContext;
class RenderWindow;
class RenderWorld;
class StateReflectionStream;
class StateReflectionWriter;
class String;
struct BinaryConfigValue;
struct RenderDeviceSettings;
struct RenderResource;

enum RenderOpcode : u32 {
    render_op_stop = 0,
    render_op_initialize_device = 1,
    render_op_add_window = 2,
    render_op_remove_window = 3,
    render_op_resize_window = 4,
    render_op_register_world = 5,
    render_op_unregister_world = 6,
    render_op_render_world = 7,
    render_op_update_world = 8,
    render_op_present = 9,
    render_op_begin_frame = 10,
    render_op_end_frame = 11,
    render_op_dispatch_resource_contexts = 12,
    render_op_reserved_13 = 13,
    render_op_fence = 14,
    render_op_set_render_setting = 15,
    render_op_read_texture = 16,
    render_op_run_lookup_table = 17,
    render_op_write_texture = 18,
    render_op_shutdown = 19,
    render_op_dispatch_render_contexts = 20,
    render_op_release_render_contexts = 21,
    render_op_set_fullscreen = 22,
    render_op_set_resolution = 23,
    render_op_reserved_24 = 24,
    render_op_set_vsync = 25,
    first_callback_opcode = 26,
};

// Records of the opcodes that read nothing (stop, shutdown) and the frame markers.
struct NoPayload {
    u64 unused = 0;
};
struct FrameMarkPayload {
    u32 zero = 0;
};

struct InitializeDevicePayload {
    const RenderDeviceSettings* settings;
};

struct AddWindowPayload {
    RenderWindow* window;
    i32* result;
    u8 fullscreen;
    u8 padding[7];
};

struct RemoveWindowPayload {
    RenderWindow* window;
    i32 swap_chain;
    u32 padding;
};

// Also set_resolution.
struct WindowSizePayload {
    RenderWindow* window;
    i32 width;
    i32 height;
};

struct RegisterWorldPayload {
    RenderWorld* render_world;
};

struct UnregisterWorldPayload {
    RenderWorld* render_world;
    StateReflectionWriter* writer;
};

struct RenderWorldPayload {
    RenderWorld* render_world;
    u32 camera;
    u32 viewport;
    u32 shading_environment;
    i32 swap_chain;
    f32 aspect_ratio;
    u32 padding;
};

struct UpdateWorldPayload {
    StateReflectionWriter* writer;
    RenderWorld* render_world;
    StateReflectionStream* stream;
    f32 render_time;
    f32 render_delta;
    u8 active;
    u8 padding[7];
};

struct PresentPayload {
    i32 swap_chain;
};

// Also release_render_contexts, with RenderContext pointers.
constexpr u32 max_dispatched_contexts = 8;
template <class Context> struct DispatchContextsPayload {
    Context* contexts[max_dispatched_contexts];
    u32 count;
    u32 padding;
};

struct FencePayload {
    Event* event;
};

// The name and value are owned by the record until the render thread frees them.
struct SetRenderSettingPayload {
    String* name;
    String* value;
    const BinaryConfigValue* typed_value;
    u32 store; // non-zero: the render settings; zero: the render caps
    u32 padding;
};

struct ReadTexturePayload {
    RenderResource* resource;
    Allocator* allocator;
    void** pixels;
};

struct RunLookupTablePayload {
    u32 generator;
};

struct WriteTexturePayload {
    RenderResource* resource;
    const void* pixels;
};

struct SetFullscreenPayload {
    u8 fullscreen;
    u8 padding[3];
    i32 output;
    RenderWindow* window;
};

struct SetVsyncPayload {
    u32 swap_chain;
    u8 vsync;
    u8 padding[3];
};

static_assert(sizeof(NoPayload) == 8 && sizeof(FrameMarkPayload) == 4);
static_assert(sizeof(AddWindowPayload) == 24 && sizeof(RemoveWindowPayload) == 16);
static_assert(sizeof(WindowSizePayload) == 16 && sizeof(RegisterWorldPayload) == 8);
static_assert(sizeof(RenderWorldPayload) == 32 && sizeof(UpdateWorldPayload) == 40);
static_assert(sizeof(DispatchContextsPayload<RenderContext>) == 72);
static_assert(sizeof(SetRenderSettingPayload) == 32 && sizeof(ReadTexturePayload) == 24);
static_assert(sizeof(SetFullscreenPayload) == 16 && sizeof(SetVsyncPayload) == 8);

} // namespace korvalin
