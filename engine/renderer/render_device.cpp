/*
 * Lends render contexts and resource contexts from two pools, each made of two arrays behind its
 * own lock: one lists the contexts made, the other those now free. Taking uses a free context
 * before making a new one, and a release cleans or waits for the context before it goes back. The
 * destructor walks the full lists, so contexts still lent out are deleted too.
 */
#include "renderer/render_device.h"

#include "foundation/fatal_error.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/render_context.h"
#include "renderer/resources/render_resource_context.h"

namespace korvalin {

namespace {

// Takes the last free element, or makes one and records it; the free list keeps room for every
// element made, so giving one back cannot fail.
template <class T, class... Args>
T* take_pooled(Allocator& allocator, PodArray<T*>& all, PodArray<T*>& free, Args&&... args) {
    if (!free.empty()) {
        T* element = free.back();
        free.pop_back();
        return element;
    }
    T* element = make_object<T>(allocator, static_cast<Args&&>(args)...);
    u32 count = all.size();
    if (element)
        all.push_back(element);
    if (all.size() != count)
        free.set_capacity(all.size());
    // An unchanged count means push_back got no memory; the capacity test catches the same failure
    // in the free list.
    if (!element || all.size() == count || free.capacity() < all.size())
        show_fatal_error("Out of memory for a render device's context");
    return element;
}

} // namespace

RenderDevice::RenderDevice()
    : allocator_("RenderDevice", default_allocator()), contexts_(allocator_),
      free_contexts_(allocator_), resource_contexts_(allocator_),
      free_resource_contexts_(allocator_) {
    back_buffer_alias_.kind = render_resource_back_buffer;
}

RenderDevice::~RenderDevice() {
    for (RenderContext* context : contexts_)
        delete_object(allocator_, context);
    for (RenderResourceContext* context : resource_contexts_) {
        // Pending work is waited for before the context's memory goes.
        context->wait();
        delete_object(allocator_, context);
    }
}

RenderContext* RenderDevice::new_context() {
    ScopedLock hold(context_lock_);
    return take_pooled(allocator_, contexts_, free_contexts_, allocator_);
}

void RenderDevice::release_context(RenderContext* context) {
    // Resets before taking the lock, while the caller is still the sole holder; once pushed,
    // another thread may take the context.
    context->reset();
    ScopedLock hold(context_lock_);
    free_contexts_.push_back(context);
}

RenderResourceContext* RenderDevice::new_resource_context() {
    ScopedLock hold(resource_context_lock_);
    return take_pooled(allocator_, resource_contexts_, free_resource_contexts_);
}

void RenderDevice::release_resource_context(RenderResourceContext* context) {
    context->wait();
    ScopedLock hold(resource_context_lock_);
    free_resource_contexts_.push_back(context);
}

void RenderDevice::set_current_swap_chain(i32 index) {
    // The hook runs first, so an override still reads the old index from current_swap_chain().
    swap_chain_changed(index);
    current_swap_chain_ = index;
}

RenderResource* RenderDevice::resolve_resource(RenderResource* resource, i32) {
    // One back buffer stands for every swap chain until per-swap-chain copies exist.
    return resource;
}

} // namespace korvalin
