#include "renderer/d3d11/d3d_resource_manager.h"

#include "foundation/fatal_error.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/resources/render_resource_context.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 no_index = 0xFFFFFFFFu;

bool is_render_target(u32 kind) {
    return kind == render_resource_render_target || kind == render_resource_sized_render_target ||
           kind == render_resource_back_buffer;
}

// Reads a render-target description copied into a create command.
template <class Target> void create_from_payload(D3DResourceManager& manager,
                                                 const CommandRecord& record) {
    if (record.payload_size < sizeof(Target))
        return;
    Target target;
    std::memcpy(static_cast<void*>(&target), record.payload, sizeof(Target));
    manager.create(target);
}

} // namespace

D3DResourceManager::D3DResourceManager(D3DRenderDevice& device, Allocator& backing)
    : allocator_("D3DResourceManager", backing), device_(&device), slot_map_(allocator_),
      render_targets_(allocator_), free_render_targets_(allocator_),
      texture_creator_(device, &d3d_device_) {}

D3DResourceManager::~D3DResourceManager() {
    for (RenderTargetEntry& entry : render_targets_) {
        if (entry.created)
            texture_creator_.release_render_target(entry);
    }
}

u32 D3DResourceManager::pool_index(u32 handle) const {
    if (handle == no_render_handle)
        return no_index;
    u32 slot = handle & render_handle_slot_mask;
    return slot < slot_map_.size() ? slot_map_[slot] : no_index;
}

void D3DResourceManager::create(RenderResource& description) {
    if (!is_render_target(description.kind) || description.handle == no_render_handle)
        return;
    u32 slot = description.handle & render_handle_slot_mask;
    if (slot >= slot_map_.size()) {
        u32 old_size = slot_map_.size();
        if (!slot_map_.resize(slot + 1))
            show_fatal_error("Out of memory for the render resources' slot map");
        for (u32 i = old_size; i <= slot; ++i)
            slot_map_[i] = no_index;
    }
    u32 index;
    if (!free_render_targets_.empty()) {
        index = free_render_targets_.back();
        free_render_targets_.pop_back();
    } else {
        index = render_targets_.size();
        if (!render_targets_.resize(index + 1))
            show_fatal_error("Out of memory for the render targets' pool");
    }
    slot_map_[slot] = index;

    RenderTargetEntry& entry = render_targets_[index];
    if (description.kind == render_resource_back_buffer)
        texture_creator_.create_back_buffer_target(entry,
                                                   static_cast<BackBufferTarget&>(description));
    else
        texture_creator_.create_render_target(entry, static_cast<RenderTarget&>(description));
    // A new target starts black and transparent rather than with whatever memory held.
    if (!entry.views.empty() && entry.views[0] && d3d_device_) {
        const float black[4] = {0, 0, 0, 0};
        d3d_device_->immediate().clear_render_target_view(entry.views[0].get(), black);
    }
}

void D3DResourceManager::destroy(u32 kind, u32 handle) {
    u32 index = pool_index(handle);
    if (index == no_index)
        return;
    if (is_render_target(kind)) {
        texture_creator_.release_render_target(render_targets_[index]);
        free_render_targets_.push_back(index);
    }
    slot_map_[handle & render_handle_slot_mask] = no_index;
}

void D3DResourceManager::recreate_resources(const PodArray<RenderResource*>& resources) {
    for (RenderResource* resource : resources)
        create(*resource);
}

void D3DResourceManager::release_resources(const PodArray<RenderResource*>& resources) {
    for (RenderResource* resource : resources)
        destroy(resource->kind, resource->handle);
}

void D3DResourceManager::execute(RenderResourceContext& context) {
    CommandBuffer& commands = context.commands();
    commands.rewind();
    CommandRecord record;
    while (commands.next_record(record)) {
        if (record.kind >= resource_command_count)
            continue;
        if (record.kind % 2 == 1) {
            DestroyResourcePayload destroyed;
            if (record.payload_size < sizeof(destroyed))
                continue;
            std::memcpy(&destroyed, record.payload, sizeof(destroyed));
            destroy(destroyed.kind, destroyed.handle);
            continue;
        }
        if (record.kind != resource_command_create_render_target)
            continue;
        u32 kind;
        std::memcpy(&kind, record.payload, sizeof(kind));
        if (kind == render_resource_sized_render_target)
            create_from_payload<SizedRenderTarget>(*this, record);
        else if (kind == render_resource_render_target)
            create_from_payload<RenderTarget>(*this, record);
    }
}

void D3DResourceManager::clear_render_targets(d3d11::DeviceContext& context, i32 swap_chain) {
    PodArray<RenderResource*> resources(allocator_);
    if (swap_chain >= 0) {
        device_->swap_chain_resources(resources, swap_chain);
    } else {
        device_->shared_resources(resources);
        for (u32 s = 0; s < device_->swap_chain_count(); ++s)
            device_->swap_chain_resources(resources, i32(s));
    }
    for (RenderResource* resource : resources) {
        RenderTargetEntry* entry = render_target(resource);
        if (!entry || entry->views.empty() || !entry->views[0])
            continue;
        const auto& target = *static_cast<const RenderTarget*>(resource);
        if (target.multisampled || target.hint_needs_clearing)
            context.clear_render_target_view(entry->views[0].get(), target.clear_colour);
    }
}

RenderTargetEntry* D3DResourceManager::render_target(const RenderResource* resource) {
    if (!resource || !is_render_target(resource->kind))
        return nullptr;
    u32 index = pool_index(resource->handle);
    return index == no_index ? nullptr : &render_targets_[index];
}

} // namespace korvalin
