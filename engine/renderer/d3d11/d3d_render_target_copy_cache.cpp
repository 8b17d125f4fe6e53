/*
 * Gives shaders a second texture to read while the target itself is bound for output, since
 * Direct3D does not let one resource be both at once. A request finds or makes the copy under the
 * lock; the calling executor then records the GPU copy on its own context, outside the lock and
 * within its budget. What a shader sees is therefore as old as the last refresh.
 */
#include "renderer/d3d11/d3d_render_target_copy_cache.h"

#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_texture_creator.h"

#include <cstring>

namespace korvalin {

namespace {

bool same_shape(const RenderTarget& a, const RenderTarget& b) {
    return a.width == b.width && a.height == b.height && a.pixel_format == b.pixel_format &&
           a.image_type == b.image_type && a.layers == b.layers && a.mip_levels == b.mip_levels &&
           a.reserved == b.reserved && a.sample_count == b.sample_count &&
           a.sample_quality == b.sample_quality;
}

// Null for a target backed by a structured buffer, which has neither; copy_for_read then skips the
// copy.
d3d11::Resource* resource_of(const RenderTargetEntry& entry) {
    if (entry.texture)
        return entry.texture.get();
    return entry.volume.get();
}

} // namespace

D3DRenderTargetCopyCache::Copy*
D3DRenderTargetCopyCache::find_or_make(const RenderTarget& description) {
    // Held through creation too, so two executors asking for the same shape cannot both miss and
    // make it twice.
    lock_.lock();
    for (Copy* copy : copies_) {
        if (same_shape(copy->description, description)) {
            lock_.unlock();
            return copy;
        }
    }
    Copy* copy = make_object<Copy>(*allocator_, *allocator_);
    u32 count = copies_.size();
    if (copy)
        copies_.push_back(copy);
    // An unchanged count means that the allocation or the push failed; a copy outside the list
    // would never be released.
    if (copies_.size() == count) {
        if (copy)
            delete_object(*allocator_, copy);
        lock_.unlock();
        return nullptr;
    }
    // The copy takes every field of the target's kind; a sized target's dependency is not
    // followed again, as the size it had is the one copied.
    RenderTarget& target = copy->description;
    RenderResource::init(target, description.kind);
    std::memcpy(static_cast<void*>(&target), &description,
                description.kind == render_resource_sized_render_target ? sizeof(SizedRenderTarget)
                                                                        : sizeof(RenderTarget));
    target.kind = render_resource_render_target;
    textures_->create_render_target(copy->entry, target);
    target.kind = description.kind;
    lock_.unlock();
    return copy;
}

RenderTargetEntry* D3DRenderTargetCopyCache::copy_for_read(D3DRenderContextExecutor& executor,
                                                           const RenderTarget& description,
                                                           RenderTargetEntry& bound) {
    Copy* copy = find_or_make(description);
    if (!copy)
        return nullptr;
    i32& budget = executor.target_copy_budget;
    if (budget == 0)
        return &copy->entry;
    u32 dimension = copy->entry.view_dimension;
    d3d11::Resource* to = resource_of(copy->entry);
    d3d11::Resource* from = resource_of(bound);
    if ((dimension == 2 || dimension == 4 || dimension == 8) && to && from &&
        !copy->description.multisampled)
        executor.context().copy_resource(to, from);
    // -1 means no limit and stays -1. A budget of 2 lets two calls through, and the third gets its
    // copy as it last was.
    if (budget != -1)
        --budget;
    return &copy->entry;
}

void D3DRenderTargetCopyCache::clear() {
    lock_.lock();
    for (Copy* copy : copies_) {
        textures_->release_render_target(copy->entry);
        delete_object(*allocator_, copy);
    }
    copies_.clear();
    lock_.unlock();
}

} // namespace korvalin
