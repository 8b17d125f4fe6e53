/*
 * Runs the calling side of the renderer: it builds the managers, the device and the render thread,
 * then turns calls into commands posted to that thread through a ring. A call that needs the
 * render thread to have caught up before it goes on flushes, which inserts a fence and waits until
 * the render thread reaches it. Without rendering there is no ring and no thread, so methods
 * return early or give defaults. Teardown order matters: the shader manager goes while the render
 * thread still takes commands, the device only after that thread has ended.
 */
#include "renderer/render_interface.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/string.h"
#include "foundation/threads/thread_registry.h"
#include "platform/window/window_layer.h"
#include "renderer/core/make_or_die.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_object_manager.h"
#include "renderer/core/render_settings.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_manager.h"
#include "resource/resource_manager.h"

namespace korvalin {

// Posts a resize of the window's swap chain while it is attached; the destructor detaches it
// first, so late resizes post nothing.
class RenderInterface::ResizeListener final : public WindowResizeListener {
public:
    explicit ResizeListener(RenderInterface* owner) : owner_(owner) {}
    void detach() { owner_ = nullptr; }

    void on_window_resized(RenderWindow& window, i32 width, i32 height) override {
        if (owner_)
            owner_->post_command(render_op_resize_window,
                                 WindowSizePayload{&window, width, height});
    }

private:
    RenderInterface* owner_;
};

namespace {

// The resource manager's and shader manager's hooks.
RenderResourceContext* open_resource_context(void* user) {
    return static_cast<RenderInterface*>(user)->resources().new_resource_context();
}

void submit_resource_context(void* user, RenderResourceContext* context) {
    static_cast<RenderInterface*>(user)->resources().dispatch_resource_contexts(1, &context);
}

void release_resource_context(void* user, RenderResourceContext* context) {
    static_cast<RenderInterface*>(user)->resources().wait_for_resource_context(context);
}

// The shader manager has one closing hook, so this submits and waits in a single call; the
// resource manager gets the two steps as separate hooks.
void close_shader_resource_context(void* user, RenderResourceContext* context) {
    RenderResources& resources = static_cast<RenderInterface*>(user)->resources();
    resources.dispatch_resource_contexts(1, &context);
    resources.wait_for_resource_context(context);
}

} // namespace

RenderInterface::RenderInterface(const RenderServices& services)
    : allocator_("RenderInterface", default_allocator()), services_(services), windows_(allocator_),
      display_adapters_(allocator_), gpu_fences_(allocator_),
      rendering_enabled_(services.rendering_enabled), fences_(allocator_),
      owner_thread_(os::current_thread_id()), callbacks_(allocator_) {
    // The worlds, the resources and the configuration receive a reference to an interface still
    // being built: the device, ring and thread do not exist yet.
    worlds_ = make_or_die<RenderWorlds>("the renderer", allocator_, *this, allocator_);
    resources_ = make_or_die<RenderResources>("the renderer", allocator_, *this, allocator_);
    object_manager_ = make_or_die<RenderObjectManager>("the renderer", allocator_, allocator_);
    object_manager_->register_types();
    shader_manager_ = make_or_die<ShaderManager>("the renderer", allocator_, allocator_);
    config_ = make_or_die<RenderConfig>("the renderer", allocator_, *this, allocator_);
    if (rendering_enabled_) {
        resize_listener_ = make_or_die<ResizeListener>("the renderer", allocator_, this);
        // The caller's factory has the first say; when it is absent or gives null, the Direct3D 11
        // device is made instead.
        if (services_.make_device)
            device_ = services_.make_device(services_.make_device_user, allocator_, services_.jobs);
        if (!device_)
            device_ = make_or_die<D3DRenderDevice>("the renderer", allocator_, services_.jobs);
        enumerate_display_adapters(display_adapters_);
        // back_buffer_size later looks the alias up under this same name.
        resources_->resource_set().set(IdHash32("back_buffer").id, device_->back_buffer_alias());
        auto* scratch = allocator_.allocate(CommandRing::max_record_size, 16).pointer;
        if (!scratch)
            show_fatal_error("Out of memory for the renderer");
        scratch_ = static_cast<RenderCommand*>(scratch);
        ring_ = make_or_die<CommandRing>("the renderer", allocator_, allocator_, ring_capacity,
                                         "render interface ring buffer");
        // The new thread may run at once with this object, so the device, the scratch record and
        // the ring are made before it.
        if (services_.threads)
            thread_id_ = services_.threads->create_thread("renderer", render_thread_main, this, 0);
        // An id of 0 covers both a missing thread registry and a thread that did not start.
        if (thread_id_ == 0)
            show_fatal_error("Could not start the renderer thread");
    } else {
        device_ = make_or_die<NullRenderDevice>("the renderer", allocator_);
    }
    if (services_.resources)
        services_.resources->set_render_callbacks(
            this, open_resource_context, submit_resource_context, release_resource_context);
    shader_manager_->set_resource_context_callbacks(this, open_resource_context,
                                                    close_shader_resource_context);
}

RenderInterface::~RenderInterface() {
    if (rendering_enabled_) {
        // The shutdown command is flushed while the other members still exist; the thread itself
        // keeps running until the stop command below.
        post_command(render_op_shutdown, NoPayload{});
        flush();
        resize_listener_->detach();
    }
    // Deleted before the stop, while the hooks it was given can still reach the resources and a
    // running render thread.
    delete_object(allocator_, shader_manager_);
    if (services_.resources)
        services_.resources->set_render_callbacks(nullptr, nullptr, nullptr, nullptr);
    if (rendering_enabled_) {
        // The handle is looked up before the stop is posted, while the thread is still running.
        ThreadHandle thread = services_.threads->thread_handle(thread_id_);
        post_command(render_op_stop, NoPayload{});
        ring_->idle().wait();
        // The thread may touch the scratch record and the ring until it ends, so both are freed
        // only after the join.
        ThreadRegistry::join(thread);
        allocator_.deallocate(scratch_);
        delete_object(allocator_, ring_);
    }
    delete_object(allocator_, device_);
    delete_object(allocator_, object_manager_);
    delete_object(allocator_, resize_listener_);
    // Fences that were inserted but never waited for still sit in their slots and are freed here.
    for (Event* fence : fences_)
        delete_object(allocator_, fence);
    delete_object(allocator_, worlds_);
    delete_object(allocator_, resources_);
    delete_object(allocator_, config_);
}

// Keeps a copy of the settings for add_window, which reads the adapter and output from it; null
// leaves the copy as it was. The command carries the caller's pointer, so the flush makes sure it
// is no longer needed on return.
void RenderInterface::initialize_device(const RenderDeviceSettings* settings) {
    if (settings)
        device_settings_ = *settings;
    if (!rendering_enabled_)
        return;
    post_command(render_op_initialize_device, InitializeDevicePayload{settings});
    flush();
}

u32 RenderInterface::add_window(RenderWindow* window, bool fullscreen) {
    if (!rendering_enabled_ || !window)
        return 0;
    if (fullscreen) {
        window->take_focus();
        // The window side of a fullscreen swap chain, on the thread that owns the windows.
        window::set_fullscreen(window->handle(), true, u32(device_settings_.adapter_index),
                               u32(device_settings_.fullscreen_output));
    }
    windows_.push_back(window);
    // Windows are the main thread's: their listener is set here rather than on the render thread.
    window->set_resize_listener(resize_listener_);
    // The command carries the address of this local, so the flush must come before the value is
    // read and before the function returns.
    i32 swap_chain = 0;
    post_command(render_op_add_window, AddWindowPayload{window, &swap_chain, fullscreen, {}});
    flush();
    return u32(swap_chain);
}

void RenderInterface::remove_window(RenderWindow* window, u32 swap_chain) {
    if (!rendering_enabled_ || !window)
        return;
    // Taken off the list before the flush below, whose wait pumps the messages of the windows
    // still listed.
    for (u32 i = 0; i < windows_.size(); ++i) {
        if (windows_[i] == window) {
            windows_.erase(&windows_[i]);
            break;
        }
    }
    // The window may outlive the interface: it must not keep calling the listener.
    window->set_resize_listener(nullptr);
    post_command(render_op_remove_window, RemoveWindowPayload{window, i32(swap_chain), 0});
    flush();
}

// The return value tells whether the state could be read; the state itself comes through the
// reference. The flush lets earlier window commands take effect before the device is asked.
bool RenderInterface::is_fullscreen(bool& fullscreen, RenderWindow* window) {
    fullscreen = false;
    if (!rendering_enabled_ || !window)
        return false;
    flush();
    return device_->fullscreen_state(fullscreen, window);
}

void RenderInterface::back_buffer_size(u32 swap_chain, u32& width, u32& height) {
    width = 0;
    height = 0;
    if (rendering_enabled_) {
        flush();
        RenderResource* alias = resources_->resource_set().find(IdHash32("back_buffer").id);
        RenderResource* back_buffer =
            alias ? device_->resolve_resource(alias, i32(swap_chain)) : nullptr;
        // Only these kinds may be cast to RenderTarget; for any other, or for a missing alias, the
        // size stays 0 and the defaults below apply.
        if (back_buffer && (back_buffer->kind == render_resource_back_buffer ||
                            back_buffer->kind == render_resource_render_target ||
                            back_buffer->kind == render_resource_sized_render_target)) {
            width = static_cast<RenderTarget*>(back_buffer)->width;
            height = static_cast<RenderTarget*>(back_buffer)->height;
        }
    }
    // Each dimension falls back by itself: 0 by 600 becomes 1280 by 600.
    if (width == 0)
        width = 1280;
    if (height == 0)
        height = 720;
}

void RenderInterface::begin_frame() {
    if (rendering_enabled_)
        post_command(render_op_begin_frame, FrameMarkPayload{});
}

void RenderInterface::end_frame() {
    if (rendering_enabled_)
        post_command(render_op_end_frame, FrameMarkPayload{});
}

void RenderInterface::present(u32 swap_chain) {
    if (rendering_enabled_)
        post_command(render_op_present, PresentPayload{i32(swap_chain)});
}

// Returns a slot number for wait_for_fence. Without rendering it gives 0, which is also a real
// slot number, but wait_for_fence then returns at once.
i32 RenderInterface::insert_fence() {
    if (!rendering_enabled_)
        return 0;
    Event* event = make_or_die<Event>("the renderer", allocator_, false, false, "render fence");
    u32 slot;
    {
        ScopedLock hold(fence_lock_);
        // Takes the first empty slot, so numbers are reused: with slots 0 and 2 held and 1 empty,
        // the new fence gets 1.
        for (slot = 0; slot < fences_.size() && fences_[slot]; ++slot) {
        }
        if (slot == fences_.size()) {
            fences_.push_back(nullptr);
            if (fences_.size() == slot)
                show_fatal_error("Out of memory for a render fence");
        }
        // The slot is filled before the command is posted, and the lock is released first, so
        // posting does not hold up other threads' fences.
        fences_[slot] = event;
    }
    post_command(render_op_fence, FencePayload{event});
    return i32(slot);
}

// A slot number is good for one wait. The event is taken out under the lock, so a second wait
// finds the slot empty, or finds another caller's fence if the slot was reused meanwhile. An index
// out of range is ignored.
void RenderInterface::wait_for_fence(i32 slot) {
    if (!rendering_enabled_)
        return;
    Event* event = nullptr;
    {
        ScopedLock hold(fence_lock_);
        if (slot < 0 || u32(slot) >= fences_.size())
            return;
        event = fences_[slot];
        fences_[slot] = nullptr;
    }
    if (!event)
        return;
    // Waits outside the lock so that other threads can insert and wait for fences; the event now
    // belongs to this call alone.
    wait_pumping(*event);
    delete_object(allocator_, event);
}

// Returns once the render thread has run what this thread posted before. It must not be called on
// the render thread, which would wait for a command it has yet to run itself.
void RenderInterface::flush() {
    wait_for_fence(insert_fence());
}

void RenderInterface::set_max_frame_stacking(i32 frames) {
    if (!rendering_enabled_)
        return;
    // The flush lets the render thread finish earlier commands before this thread replaces the
    // fence array.
    flush();
    for (GpuFence*& fence : gpu_fences_) {
        // The device's wait also releases the fence, so the slot must not keep the pointer.
        if (fence)
            device_->wait_gpu_fence(fence);
        fence = nullptr;
    }
    gpu_fence_index_ = 0;
    if (frames > max_frame_stacking)
        frames = max_frame_stacking;
    // One slot more than the frames allowed: 2 gives 3 slots and 0 gives 1, while a negative
    // number gives none.
    u32 count = frames < 0 ? 0 : u32(frames) + 1;
    gpu_fences_.clear();
    gpu_fences_.resize(count);
    if (gpu_fences_.size() != count)
        show_fatal_error("Out of memory for %u GPU fences", count);
    // Null marks a slot with no GPU fence to wait for.
    for (GpuFence*& fence : gpu_fences_)
        fence = nullptr;
}

// Functions are known by address: registering one again returns its first opcode and keeps its
// first data. The third distinct function gets first_callback_opcode + 2.
u32 RenderInterface::register_render_callback(RenderCallbackFunction function, void* data) {
    ScopedLock hold(callback_lock_);
    for (u32 i = 0; i < callbacks_.size(); ++i) {
        if (callbacks_[i].function == function)
            return first_callback_opcode + i;
    }
    callbacks_.push_back({function, data});
    // If push_back got no memory, the last entry is not the new function.
    if (callbacks_.empty() || callbacks_.back().function != function)
        show_fatal_error("Out of memory for a render callback");
    return first_callback_opcode + callbacks_.size() - 1;
}

// Windows deliver messages on the thread that owns them, and a swap-chain call on the render
// thread can send them some. If the owner simply blocked, both threads could wait for each other,
// so it pumps between short waits; other threads block plainly.
void RenderInterface::wait_pumping(Event& event) {
    if (os::current_thread_id() != owner_thread_ || windows_.empty()) {
        event.wait();
        return;
    }
    while (!event.wait_timeout(1)) {
        // Handlers run inside this loop and may post commands, such as a resize. They must not add
        // or remove windows, since the loop is walking the list.
        for (RenderWindow* window : windows_)
            window->pump_messages();
    }
}

// The same scheme for a resource context's completion instead of an event; the context is not
// released here.
void RenderInterface::wait_pumping(RenderResourceContext& context) {
    if (os::current_thread_id() != owner_thread_ || windows_.empty()) {
        context.wait();
        return;
    }
    while (!context.wait_timeout(1)) {
        for (RenderWindow* window : windows_)
            window->pump_messages();
    }
}

} // namespace korvalin
