#include "renderer/render_worlds.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/make_or_die.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/world/render_world.h"

namespace korvalin {

RenderWorlds::RenderWorlds(RenderInterface& renderer, Allocator& allocator)
    : renderer_(renderer), allocator_(allocator), worlds_(allocator) {}

RenderWorlds::~RenderWorlds() {
    // Worlds still registered go with the interface rather than leak.
    for (Entry& entry : worlds_)
        destroy(entry.render_world, entry.writer);
}

void RenderWorlds::create_render_world(RenderWorld*& render_world, StateReflectionWriter*& writer,
                                       u32 world_name, bool rendering) {
    const RenderServices& services = renderer_.services();
    render_world =
        make_or_die<RenderWorld>("the renderer", allocator_, allocator_, renderer_.shader_manager(),
                                 services.jobs, services.resources, world_name);
    writer = make_or_die<StateReflectionWriter>("the renderer", allocator_, allocator_, world_name,
                                                rendering);
    writer->attach(&renderer_, renderer_.shader_manager(), renderer_.rendering_enabled());
    writer->set_stream(render_world->take_stream());
    render_world->set_writer(writer);
}

RenderWorlds::Entry* RenderWorlds::find(RenderWorldId world) {
    if (world == RenderWorldId::none)
        return nullptr;
    for (Entry& entry : worlds_) {
        if (entry.id == world)
            return &entry;
    }
    return nullptr;
}

RenderWorldId RenderWorlds::register_world(RenderWorld* render_world) {
    if (!render_world)
        return RenderWorldId::none;
    RenderWorldId id;
    {
        ScopedLock hold(lock_);
        id = RenderWorldId(++last_id_);
        StateReflectionWriter* writer = render_world->writer();
        u32 count = worlds_.size();
        worlds_.push_back({id, render_world, writer, writer && writer->is_active()});
        if (worlds_.size() == count)
            show_fatal_error("Out of memory for the renderer's world list");
    }
    if (renderer_.rendering_enabled())
        renderer_.post_command(render_op_register_world, RegisterWorldPayload{render_world});
    return id;
}

void RenderWorlds::unregister_world(RenderWorldId world) {
    update_render_world(world, 0.0f, 0.0f);
    Entry removed;
    {
        ScopedLock hold(lock_);
        Entry* entry = find(world);
        if (!entry)
            return;
        removed = *entry;
        *entry = worlds_.back();
        worlds_.pop_back();
    }
    if (!renderer_.rendering_enabled()) {
        destroy(removed.render_world, removed.writer);
        return;
    }
    u32 pending = pending_releases_.fetch_add(1, std::memory_order_relaxed) + 1;
    renderer_.post_command(render_op_unregister_world,
                           UnregisterWorldPayload{removed.render_world, removed.writer});
    // The render thread frees it once it has run what was posted before, which may read it; a
    // caller that releases worlds faster than that waits here, so their memory stays bounded
    // whatever happens within one frame.
    if (pending >= max_pending_releases)
        renderer_.flush();
}

void RenderWorlds::destroy(RenderWorld* render_world, StateReflectionWriter* writer) {
    // The render world frees every stream of its pool, the writer's current one included.
    delete_object(allocator_, render_world);
    delete_object(allocator_, writer);
}

void RenderWorlds::update_render_world(RenderWorldId world, f32 render_time, f32 render_delta) {
    UpdateWorldPayload update{};
    {
        ScopedLock hold(lock_);
        Entry* entry = find(world);
        if (!entry || !entry->writer)
            return;
        entry->writer->before_handover();
        update = {entry->writer,
                  entry->render_world,
                  entry->writer->stream(),
                  render_time,
                  render_delta,
                  u8(renderer_.rendering_enabled() && entry->active),
                  {}};
        entry->writer->set_stream(entry->render_world->take_stream());
    }
    // Posted without the lock: a full ring waits for the render thread, which takes that lock at
    // the end of a frame.
    if (update.active)
        renderer_.post_command(render_op_update_world, update);
    else
        update.render_world->give_back_stream(update.stream);
}

void RenderWorlds::render_world(RenderWorldId world, u32 camera, u32 viewport,
                                u32 shading_environment, u32 swap_chain) {
    if (!renderer_.rendering_enabled())
        return;
    RenderWorld* render_world = nullptr;
    {
        ScopedLock hold(lock_);
        Entry* entry = find(world);
        if (!entry || !entry->active)
            return;
        render_world = entry->render_world;
    }
    const f32* aspect_ratio = renderer_.services().aspect_ratio;
    renderer_.post_command(render_op_render_world,
                           RenderWorldPayload{render_world, camera, viewport, shading_environment,
                                              i32(swap_chain), aspect_ratio ? *aspect_ratio : -1.0f,
                                              0});
}

void RenderWorlds::rebind_materials(ShaderManager& shaders) {
    ScopedLock hold(lock_);
    for (const Entry& entry : worlds_) {
        if (entry.render_world)
            entry.render_world->rebind_materials(shaders);
    }
}

void RenderWorlds::execute_register(const RegisterWorldPayload& registered) {
    RenderDevice& device = *renderer_.device();
    RenderResourceContext* context = device.new_resource_context();
    registered.render_world->create_debug_lines(context);
    device.dispatch_resource_contexts(1, &context);
    device.release_resource_context(context);
}

void RenderWorlds::execute_unregister(const UnregisterWorldPayload& unregistered) {
    RenderDevice& device = *renderer_.device();
    RenderWorld* world = unregistered.render_world;
    RenderResourceContext* context = device.new_resource_context();
    world->destroy_debug_lines(context);
    // Objects the world still holds give their GPU resources back with it.
    world->release_objects(context);
    device.dispatch_resource_contexts(1, &context);
    device.release_resource_context(context);
    destroy(world, unregistered.writer);
    pending_releases_.fetch_sub(1, std::memory_order_relaxed);
    // The device gives GPU memory back once the GPU has passed the work submitted after its
    // release, which a frame's present submits. Worlds released by the dozen within one frame
    // make the GPU catch up instead of holding theirs until then.
    if (++released_in_frame_ >= max_pending_releases) {
        device.wait_gpu_fence(device.create_gpu_fence());
        released_in_frame_ = 0;
    }
}

void RenderWorlds::execute_update(const UpdateWorldPayload& update) {
    if (!update.active) {
        update.render_world->give_back_stream(update.stream);
        return;
    }
    RenderDevice& device = *renderer_.device();
    // One resource and one render context for each update buffer in use, and one more.
    u32 count = update.stream->update_buffers_in_use() + 1;
    PodArray<RenderResourceContext*> resource_contexts(allocator_);
    PodArray<RenderContext*> render_contexts(allocator_);
    u32 capacity = count < 4 ? 4 : count;
    resource_contexts.set_capacity(capacity);
    render_contexts.set_capacity(capacity);
    if (!resource_contexts.resize(count) || !render_contexts.resize(count))
        show_fatal_error("Out of memory for a world's render contexts");
    u32 default_pass = renderer_.shader_manager()->pass_index(IdHash32("default").id, false);
    for (u32 i = 0; i < count; ++i) {
        resource_contexts[i] = device.new_resource_context();
        render_contexts[i] = device.new_context();
        render_contexts[i]->set_pass_slot(default_pass);
    }
    update.render_world->update(update.render_time, update.render_delta, update.stream,
                                resource_contexts.data(), render_contexts.data());
    device.dispatch_resource_contexts(count, resource_contexts.data());
    device.dispatch(count, render_contexts.data());
    for (u32 i = 0; i < count; ++i) {
        device.release_resource_context(resource_contexts[i]);
        device.release_context(render_contexts[i]);
    }
    // The contexts read the twins this stream destroyed until now: a world made and released
    // before it was ever updated, or updated for many frames before it is rendered, has its
    // creates, its updates and its destroys applied in one go.
    update.render_world->free_retired();
    update.render_world->give_back_stream(update.stream);
}

void RenderWorlds::end_frame() {
    released_in_frame_ = 0;
    ScopedLock hold(lock_);
    for (Entry& entry : worlds_)
        entry.render_world->end_frame();
}

} // namespace korvalin
