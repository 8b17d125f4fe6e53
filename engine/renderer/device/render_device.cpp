/*
 * Lends out pooled contexts, keeps a table per swap chain from described targets to the real ones,
 * and merges the sort entries of a batch into one ordered list. Registering a target and adding a
 * swap chain meet in make_copy, so whichever comes second creates the missing copies. Resolving
 * then looks a described target up in the table of the requested or current swap chain. Copies are
 * allocated and released through a resource context, which in the swap-chain functions is
 * borrowed, dispatched and handed back in that order.
 */
#include "renderer/device/render_device.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/device/radix_sort.h"
#include "renderer/resources/render_resource_context.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// Takes the last free element, or makes one and records it; the free list keeps room for every
// element made, so giving one back cannot fail.
template <class T, class... Args>
T* take_pooled(Allocator& allocator, PodArray<T*>& all, PodArray<T*>& free, Args&&... args) {
    // Taking from the back reuses the context released last.
    if (!free.empty()) {
        T* element = free.back();
        free.pop_back();
        return element;
    }
    T* element = make_object<T>(allocator, static_cast<Args&&>(args)...);
    u32 count = all.size();
    if (element)
        all.push_back(element);
    // An unchanged size is the only sign of a failed push_back. Reserving here moves the risk of
    // running out of memory to the taking side: with 5 elements made, at most 5 can come back, and
    // the free list already has room for 5.
    if (all.size() != count)
        free.set_capacity(all.size());
    if (!element || all.size() == count || free.capacity() < all.size())
        show_fatal_error("Out of memory for a render device's context");
    return element;
}

template <class T> void push_or_die(PodArray<T>& array, const T& value) {
    u32 count = array.size();
    array.push_back(value);
    if (array.size() == count)
        show_fatal_error("Out of memory for the render device's swap-chain tables");
}

// Does not look for an existing pair with the same key, so callers check with find first. Sorting
// can move pairs, so an index found earlier no longer holds afterwards.
void insert_sorted(SwapChainAliasTable& table, RenderResource* key, RenderResource* value) {
    push_or_die(table.pairs, {key, value});
    std::sort(table.pairs.begin(), table.pairs.end(),
              [](const SwapChainAliasTable::Pair& a, const SwapChainAliasTable::Pair& b) {
                  return a.key < b.key;
              });
}

// Kinds whose object may be only a description, to be replaced by a real target for each swap
// chain.
bool is_aliased(u32 kind) {
    return kind == render_resource_sized_render_target || kind == render_resource_back_buffer;
}

} // namespace

// Binary search, which depends on the pairs staying sorted by address. With 3 pairs and the last
// key wanted, middle is 1, low becomes 2, and middle 2 matches. An absent key gives 3 here, and an
// empty table gives 0, so callers compare the result with pairs.size() and never with zero.
u32 SwapChainAliasTable::find(const RenderResource* key) const {
    u32 low = 0;
    u32 high = pairs.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (pairs[middle].key < key)
            low = middle + 1;
        else if (key < pairs[middle].key)
            high = middle;
        else
            return middle;
    }
    return pairs.size();
}

RenderDevice::RenderDevice()
    : allocator_("RenderDevice", default_allocator()), handle_pool_(allocator_),
      contexts_(allocator_), free_contexts_(allocator_), resource_contexts_(allocator_),
      free_resource_contexts_(allocator_), alias_tables_(allocator_), registered_(allocator_) {}

// Walks the lists of contexts made, not the free lists, so a context still borrowed is deleted too
// and one handed back is deleted only once.
RenderDevice::~RenderDevice() {
    for (RenderContext* context : contexts_)
        delete_object(allocator_, context);
    for (RenderResourceContext* context : resource_contexts_)
        delete_object(allocator_, context); // waits until it has been executed
    // Copies of swap chains the device did not release: their GPU side goes with the device.
    // Back buffers are the derived device's, which may already be gone.
    for (SwapChainAliasTable& table : alias_tables_) {
        for (SwapChainAliasTable::Pair& pair : table.pairs) {
            if (pair.key != &back_buffer_alias_)
                delete_object(allocator_, static_cast<SizedRenderTarget*>(pair.value));
        }
    }
}

RenderContext* RenderDevice::new_context() {
    ScopedLock hold(context_lock_);
    return take_pooled(allocator_, contexts_, free_contexts_, allocator_);
}

void RenderDevice::release_context(RenderContext* context) {
    // Reset happens before the lock is taken: the context still belongs to the caller, and once on
    // the free list another thread could take it.
    context->reset();
    ScopedLock hold(context_lock_);
    free_contexts_.push_back(context);
}

RenderResourceContext* RenderDevice::new_resource_context() {
    ScopedLock hold(resource_context_lock_);
    return take_pooled(allocator_, resource_contexts_, free_resource_contexts_, allocator_,
                       handle_pool_, *this);
}

void RenderDevice::release_resource_context(RenderResourceContext* context) {
    // The context is the caller's until it is on the free list: it may wait for execution here.
    context->reset();
    ScopedLock hold(resource_context_lock_);
    free_resource_contexts_.push_back(context);
}

void RenderDevice::set_current_swap_chain(i32 index) {
    // The hook runs first, so an override still sees the previous index through
    // current_swap_chain().
    swap_chain_changed(index);
    current_swap_chain_ = index;
}

RenderResource* RenderDevice::resolve_resource(RenderResource* resource, i32 swap_chain) {
    if (!resource || !is_aliased(resource->kind))
        return resource;
    // A real per-swap-chain resource stands for itself.
    if (static_cast<RenderTarget*>(resource)->swap_chain >= 0)
        return resource;
    // With no current swap chain the index stays -1 and fails the next test. The sign is tested
    // before the cast because u32(-1) would be a huge index.
    if (swap_chain == -1)
        swap_chain = current_swap_chain_;
    if (swap_chain < 0 || u32(swap_chain) >= alias_tables_.size())
        return missing_alias(resource, swap_chain);
    const SwapChainAliasTable& table = alias_tables_[u32(swap_chain)];
    u32 index = table.find(resource);
    return index == table.pairs.size() ? missing_alias(resource, swap_chain)
                                       : table.pairs[index].value;
}

RenderResource* RenderDevice::missing_alias(RenderResource* resource, i32 swap_chain) {
    // One flag serves the whole device: after the first miss, later ones for other resources or
    // swap chains also return null without a message.
    if (!missing_alias_logged_) {
        missing_alias_logged_ = true;
        log_info("RenderDevice",
                 "No resource stands for a resource of kind %u on swap chain %d: nothing bound",
                 resource->kind, swap_chain);
    }
    return nullptr;
}

void RenderDevice::swap_chain_resources(PodArray<RenderResource*>& out, i32 swap_chain) {
    if (swap_chain < 0 || u32(swap_chain) >= alias_tables_.size())
        return;
    for (const SwapChainAliasTable::Pair& pair : alias_tables_[u32(swap_chain)].pairs) {
        // Compares the value's own index, as the key is the shared description and carries no swap
        // chain.
        if (static_cast<RenderTarget*>(pair.value)->swap_chain == swap_chain)
            push_or_die(out, pair.value);
    }
}

void RenderDevice::shared_resources(PodArray<RenderResource*>& out) {
    for (RenderResource* resource : registered_) {
        if (static_cast<RenderTarget*>(resource)->swap_chain == -1)
            push_or_die(out, resource);
    }
}

void RenderDevice::add_swap_chain(i32 index, BackBufferTarget* back_buffer) {
    if (index < 0)
        return;
    u32 count = u32(index) + 1;
    // Tables are indexed directly by swap chain. Adding index 2 first makes three tables, of which
    // 0 and 1 stay not live and get no copies.
    if (alias_tables_.size() < count && !alias_tables_.resize(count))
        show_fatal_error("Out of memory for the render device's swap-chain tables");
    SwapChainAliasTable& table = alias_tables_[u32(index)];
    table.live = true;
    back_buffer->swap_chain = index;
    // The back buffer is paired before any copy is made, so targets that depend on the alias find
    // it in the table. An index added again just gets its new back buffer.
    u32 alias = table.find(&back_buffer_alias_);
    if (alias == table.pairs.size())
        insert_sorted(table, &back_buffer_alias_, back_buffer);
    else
        table.pairs[alias].value = back_buffer;

    RenderResourceContext* context = new_resource_context();
    for (u32 i = 0; i < registered_.size(); ++i)
        make_copy(registered_[i], u32(index), *context, 0);
    dispatch_resource_contexts(1, &context);
    release_resource_context(context);
}

void RenderDevice::release_swap_chain_resources(i32 index) {
    if (index < 0 || u32(index) >= alias_tables_.size())
        return;
    RenderResourceContext* context = new_resource_context();
    // Every copy in the table, also of a dependency that was never registered itself.
    SwapChainAliasTable& table = alias_tables_[u32(index)];
    for (SwapChainAliasTable::Pair& pair : table.pairs) {
        if (pair.key != &back_buffer_alias_)
            release_copy(pair.value, *context);
    }
    table.pairs.clear();
    // The emptied table keeps its slot, so the other swap chains' indices do not shift; clearing
    // live stops later registrations from making copies here.
    table.live = false;
    dispatch_resource_contexts(1, &context);
    release_resource_context(context);
}

bool RenderDevice::register_resource(RenderResource* resource, RenderResourceContext& context) {
    for (RenderResource* registered : registered_) {
        // A second registration answers false, so the caller writes no second create command.
        if (registered == resource)
            return false;
    }
    push_or_die(registered_, resource);
    if (resource->kind != render_resource_sized_render_target)
        return true;
    for (u32 s = 0; s < alias_tables_.size(); ++s) {
        if (alias_tables_[s].live)
            make_copy(resource, s, context, 0);
    }
    return false;
}

bool RenderDevice::unregister_resource(RenderResource* resource, RenderResourceContext& context) {
    u32 index = 0;
    while (index < registered_.size() && registered_[index] != resource)
        ++index;
    if (index == registered_.size())
        return false;
    registered_.erase(&registered_[index]);
    if (resource->kind != render_resource_sized_render_target)
        return true;
    // Tables that are not live need no test, since they hold no copy to find.
    for (u32 s = 0; s < alias_tables_.size(); ++s)
        remove_copy(resource, s, context);
    return false;
}

void RenderDevice::make_copy(RenderResource* resource, u32 swap_chain,
                             RenderResourceContext& context, u32 depth) {
    if (resource->kind != render_resource_sized_render_target || depth > max_size_chain)
        return;
    // A copy may already exist because another target depended on this one and was handled
    // earlier.
    if (alias_tables_[swap_chain].find(resource) != alias_tables_[swap_chain].pairs.size())
        return;
    auto* described = static_cast<SizedRenderTarget*>(resource);
    // The dependency's copy has to be in the table before this one's size is resolved. The depth
    // limit bounds the recursion through long chains.
    if (RenderResource* dependency = described->dependency) {
        const SwapChainAliasTable& table = alias_tables_[swap_chain];
        if (table.find(dependency) == table.pairs.size())
            make_copy(dependency, swap_chain, context, depth + 1);
    }
    auto* copy = make_object<SizedRenderTarget>(allocator_, *described);
    if (!copy)
        show_fatal_error("Out of memory for a render target's swap-chain copy");
    // The index is set before sizing and allocation, and it marks the copy as real, so
    // resolve_resource returns it unchanged.
    copy->swap_chain = i32(swap_chain);
    RenderResource::resolve_size(*copy, *this);
    context.allocate(copy);
    insert_sorted(alias_tables_[swap_chain], resource, copy);
}

void RenderDevice::remove_copy(RenderResource* resource, u32 swap_chain,
                               RenderResourceContext& context) {
    SwapChainAliasTable& table = alias_tables_[swap_chain];
    u32 index = table.find(resource);
    if (index == table.pairs.size())
        return;
    RenderResource* copy = table.pairs[index].value;
    // The value is read out first, as erasing invalidates the pair. The remaining pairs must stay
    // in address order for find.
    table.pairs.erase(&table.pairs[index]);
    release_copy(copy, context);
}

void RenderDevice::release_copy(RenderResource* copy, RenderResourceContext& context) {
    // The release is recorded while the copy still exists; the object is deleted straight after,
    // before the context is dispatched.
    context.release(copy);
    delete_object(allocator_, static_cast<SizedRenderTarget*>(copy));
}

// Contexts with 3, 0 and 2 entries give a total of 5, with the first block at 0 and the third at
// 3. The entries are copied, but their stream pointers still lead to the contexts' command
// buffers, so the contexts must not be reset until the commands have been executed.
u32 RenderDevice::gather_sort_entries(PodArray<SortEntry>& out, u32 count,
                                      RenderContext* const* contexts) {
    out.clear();
    u32 total = 0;
    for (u32 i = 0; i < count; ++i)
        total += contexts[i]->entries().size();
    if (total > out.capacity())
        out.set_capacity(total);
    if (!out.resize(total))
        show_fatal_error("Out of memory for %u render entries", total);
    SortEntry* at = out.data();
    for (u32 i = 0; i < count; ++i) {
        const PodArray<SortEntry>& entries = contexts[i]->entries();
        if (entries.empty())
            continue;
        std::memcpy(at, entries.data(), entries.size() * sizeof(SortEntry));
        at += entries.size();
    }
    return radix_sort_by_key(out);
}

} // namespace korvalin
