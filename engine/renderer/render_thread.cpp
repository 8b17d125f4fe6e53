// The "renderer" thread: it takes the ring's records one at a time, in the order they were
// written, and executes them; while the ring is empty it runs the job pool's tasks.
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/threads/job_dispatcher.h"
#include "renderer/core/viewport_render_request.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/render_resources.h"
#include "renderer/render_worlds.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/world/render_world.h"

namespace korvalin {

namespace {

// The payload lies directly behind the command header. Nothing checks its type, so each case must
// name the payload its opcode was written with, and the reference is good only until the next
// record is read into the scratch buffer.
template <class Payload> const Payload& payload_of(const RenderCommand* command) {
    return *reinterpret_cast<const Payload*>(command + 1);
}

} // namespace

// Data is the RenderInterface itself. Stopping is a command like the others, so the loop ends only
// after everything written to the ring before it has been executed.
void RenderInterface::render_thread_main(void* data) {
    auto* self = static_cast<RenderInterface*>(data);
    CommandRing& ring = *self->ring_;
    while (!self->stop_) {
        if (!ring.read(self->scratch_)) {
            // A short spin comes before the sleep, so a record that follows closely is picked up
            // without waiting on the event. Both ways lead back to read, so waking without a
            // record does no harm.
            if (ring.spin_for_work(CommandRing::reader_spins))
                continue;
            if (self->services_.jobs)
                self->services_.jobs->pool().wait_event_helping(&ring.work());
            else
                ring.work().wait();
            continue;
        }
        self->execute_command(self->scratch_);
    }
    // Reached only when this thread has finished reading; records written behind the stop command
    // are not executed.
    ring.reset();
}

void RenderInterface::execute_command(const RenderCommand* command) {
    switch (command->opcode) {
    case render_op_stop:
        stop_ = true;
        break;
    case render_op_initialize_device:
        // Nothing can be drawn without a device: start-up ends here, saying why.
        if (!device_->initialize(payload_of<InitializeDevicePayload>(command).settings))
            show_fatal_error("%s", device_->initialize_failure());
        break;
    case render_op_add_window: {
        // The result is written through the sender's pointer, so that memory must stay alive until
        // this command has run.
        const auto& add = payload_of<AddWindowPayload>(command);
        *add.result = i32(device_->create_swap_chain(add.window, add.fullscreen != 0));
        break;
    }
    case render_op_remove_window:
        device_->destroy_swap_chain(u32(payload_of<RemoveWindowPayload>(command).swap_chain));
        break;
    case render_op_resize_window: {
        const auto& size = payload_of<WindowSizePayload>(command);
        device_->resize_swap_chain(size.window, u32(size.width), u32(size.height));
        break;
    }
    case render_op_register_world:
        worlds_->execute_register(payload_of<RegisterWorldPayload>(command));
        break;
    case render_op_unregister_world:
        worlds_->execute_unregister(payload_of<UnregisterWorldPayload>(command));
        break;
    case render_op_render_world: {
        const auto& render = payload_of<RenderWorldPayload>(command);
        // Set before anything is drawn, because the viewport's output target is resolved against
        // the current swap chain. It is set even when the occlusion test then skips the render.
        device_->set_current_swap_chain(render.swap_chain);
        if (device_->is_occluded(u32(render.swap_chain)))
            break;
        ViewportRenderRequest request;
        request.device = device_;
        request.camera = render.camera;
        request.viewport = render.viewport;
        request.shading_environment = render.shading_environment;
        request.resource_set = &resources_->resource_set();
        request.layer_configs = &resources_->layer_configs();
        request.resource_generators = &resources_->resource_generators();
        request.shader_manager = shader_manager_;
        request.aspect_ratio = render.aspect_ratio;
        render.render_world->render(request);
        break;
    }
    case render_op_update_world:
        worlds_->execute_update(payload_of<UpdateWorldPayload>(command));
        break;
    case render_op_present:
        device_->present(payload_of<PresentPayload>(command).swap_chain);
        // Follows the present, so the new fence stands behind the work of the frame just shown.
        gpu_fence_step();
        break;
    case render_op_begin_frame:
        break;
    case render_op_end_frame:
        worlds_->end_frame();
        device_->clear_render_targets();
        break;
    case render_op_dispatch_resource_contexts: {
        const auto& dispatch = payload_of<DispatchContextsPayload<RenderResourceContext>>(command);
        device_->dispatch_resource_contexts(dispatch.count, dispatch.contexts);
        // One context asking for it is enough to make the whole batch wait, and the wait happens
        // once however many ask.
        bool catch_up = false;
        for (u32 i = 0; i < dispatch.count; ++i)
            catch_up = catch_up || dispatch.contexts[i]->gpu_catch_up();
        // Before the contexts read as executed: their owner may make what replaces what they
        // destroyed as soon as they do.
        if (catch_up)
            device_->wait_gpu_fence(device_->create_gpu_fence());
        // Last on purpose: once a context reads as executed its owner may go on, so neither the
        // dispatch nor the wait may come after this.
        for (u32 i = 0; i < dispatch.count; ++i)
            dispatch.contexts[i]->mark_executed();
        break;
    }
    case render_op_fence:
        // Commands run in ring order, so the event tells its waiter that everything written before
        // the fence has been executed, though not that the GPU has finished it.
        payload_of<FencePayload>(command).event->set();
        break;
    case render_op_set_render_setting:
        config_->apply_render_setting(payload_of<SetRenderSettingPayload>(command));
        break;
    case render_op_read_texture: {
        const auto& read = payload_of<ReadTexturePayload>(command);
        // Nothing standing for the resource on the current swap chain: nothing to read.
        if (RenderResource* resource = device_->resolve_resource(read.resource, -1))
            device_->read_texture(resource, read.allocator, read.pixels, true);
        break;
    }
    case render_op_run_lookup_table:
        config_->run_lookup_table(payload_of<RunLookupTablePayload>(command).generator);
        break;
    case render_op_write_texture: {
        const auto& write = payload_of<WriteTexturePayload>(command);
        // A resource that resolves to nothing is passed over silently, as when reading.
        if (RenderResource* resource = device_->resolve_resource(write.resource, -1))
            device_->write_texture(resource, write.pixels);
        break;
    }
    case render_op_dispatch_render_contexts: {
        const auto& dispatch = payload_of<DispatchContextsPayload<RenderContext>>(command);
        device_->dispatch(dispatch.count, dispatch.contexts);
        break;
    }
    case render_op_release_render_contexts: {
        const auto& release = payload_of<DispatchContextsPayload<RenderContext>>(command);
        for (u32 i = 0; i < release.count; ++i)
            device_->release_context(release.contexts[i]);
        break;
    }
    case render_op_set_fullscreen: {
        const auto& set = payload_of<SetFullscreenPayload>(command);
        device_->set_fullscreen(set.window, set.fullscreen != 0, u32(set.output));
        break;
    }
    case render_op_set_resolution: {
        const auto& size = payload_of<WindowSizePayload>(command);
        device_->set_resolution(size.window, u32(size.width), u32(size.height));
        break;
    }
    case render_op_set_vsync: {
        const auto& set = payload_of<SetVsyncPayload>(command);
        device_->set_vsync(set.swap_chain, set.vsync != 0);
        break;
    }
    // These opcodes are listed so that they do nothing; left out, they would fall to the default
    // case and be looked up as callbacks.
    case render_op_shutdown:
    case render_op_reserved_13:
    case render_op_reserved_24:
        break;
    default:
        // Opcodes without a case of their own belong to registered callbacks, which get the bytes
        // behind the header untyped.
        call_render_callback(command->opcode, command + 1);
        break;
    }
}

// Keeps the fences of recent presents in a ring and waits for the oldest. With three slots and the
// index at 2, the new fence goes into slot 2, the index wraps to 0, and the fence left there two
// steps earlier is waited for. A single slot waits for its own new fence at once; no slots means
// no limit.
void RenderInterface::gpu_fence_step() {
    u32 count = gpu_fences_.size();
    if (count == 0)
        return;
    gpu_fences_[gpu_fence_index_] = device_->create_gpu_fence();
    gpu_fence_index_ = (gpu_fence_index_ + 1) % count;
    // The slot about to be filled holds the fence of count presents ago: the GPU may lag that
    // far and no farther.
    if (GpuFence* oldest = gpu_fences_[gpu_fence_index_]) {
        device_->wait_gpu_fence(oldest);
        // Emptied so that the same fence is not waited for again.
        gpu_fences_[gpu_fence_index_] = nullptr;
    }
}

// The callback is copied under the lock and called after the lock is released, so a slow callback
// does not hold up threads that need the table, and one that needs the lock itself does not block
// on it.
void RenderInterface::call_render_callback(u32 opcode, const void* payload) {
    RenderCallback callback{};
    {
        ScopedLock hold(callback_lock_);
        // An opcode below the first callback opcode wraps to a huge index here; the range test on
        // the opcode itself turns it away.
        u32 index = opcode - first_callback_opcode;
        if (opcode >= first_callback_opcode && index < callbacks_.size())
            callback = callbacks_[index];
    }
    if (!callback.function) {
        log_info("RenderInterface", "No render callback for opcode %u: command skipped", opcode);
        return;
    }
    callback.function(callback.data, opcode, payload);
}

} // namespace korvalin
