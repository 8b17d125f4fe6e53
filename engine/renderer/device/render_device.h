// RenderDevice: the interface of every render device, and the part of it that does not depend on
// a graphics interface:
// - the pools of render and resource contexts that game and render code borrow to record work;
// - the handle pool from which every GPU resource gets its slot;
// - the per-swap-chain alias tables: the back-buffer alias stands for the current swap chain's
//   back buffer, and a render target sized after the back buffer (kind 2) gets one real copy per
//   swap chain, made when either the target is registered or the swap chain added;
// - the current swap chain;
// - gathering the sort entries of a batch of render contexts and sorting them by key.
//
// Devices draw into windows too: the window-side operations below (swap chains, presents, GPU
// fences, fullscreen and resolution) are what the render thread asks of the device that owns the
// windows' swap chains; a device without windows ignores them. A device that makes a swap chain
// calls add_swap_chain with its back buffer, and release_swap_chain_resources when it destroys it.
// NullRenderDevice is the device of a program that runs without rendering.
//
// Ownership: the render interface owns its device. Contexts belong to the device for its life:
// taken with new_*, handed back with release_*, and reused last-released-first. The device owns
// the per-swap-chain copies it makes; registered resources and back buffers stay their owners'.
// Threads: the pools and the handle pool lock, so contexts may be taken and given back from any
// thread; the alias tables, the registered list and the current swap chain belong to the render
// thread (the main thread reads them only after a flush).
// Failure: a pool that cannot get memory for a context ends the process through the fatal path,
// and so does an alias table or registered list that cannot grow (a lost entry would draw into
// the wrong target). Resolving a resource that has no stand-in on a swap chain gives null, logged
// once.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_handle_pool.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_registry.h"

namespace korvalin {

class RenderResourceContext;
class RenderSettings;
class RenderWindow;
struct GpuFence;
struct RenderDeviceSettings;

// What stands for each described resource on one swap chain, sorted by the key's address: the
// back-buffer alias maps to the swap chain's back buffer, a kind-2 target to its copy.
struct SwapChainAliasTable {
    struct Pair {
        RenderResource* key;
        RenderResource* value;
    };

    explicit SwapChainAliasTable(Allocator& allocator) : pairs(allocator) {}

    // The index of the key's pair, or pairs.size().
    u32 find(const RenderResource* key) const;
    // The swap chain exists: added and not yet released.
    bool live = false;
    PodArray<Pair> pairs;
};

class RenderDevice : public RenderResourceRegistry {
public:
    RenderDevice();
    virtual ~RenderDevice();
    RenderDevice(const RenderDevice&) = delete;
    RenderDevice& operator=(const RenderDevice&) = delete;

    virtual bool initialize(const RenderDeviceSettings* settings) = 0;
    // Why the last initialize answered false.
    virtual const char* initialize_failure() const { return "unknown cause"; }
    virtual void present(i32 swap_chain) = 0;
    virtual RenderContext* new_context();
    virtual void release_context(RenderContext* context);
    // Executes the contexts' resource commands.
    virtual void dispatch_resource_contexts(u32 count, RenderResourceContext* const* contexts) = 0;
    // Sorts the contexts' entries by key and executes their commands.
    virtual void dispatch(u32 count, RenderContext* const* contexts) = 0;
    virtual RenderResourceContext* new_resource_context();
    virtual void release_resource_context(RenderResourceContext* context);
    virtual void swap_chain_changed(i32 swap_chain) { (void)swap_chain; }

    // Window-side operations, on the render thread. Swap-chain indices stay stable while windows
    // come and go.
    virtual u32 create_swap_chain(RenderWindow* window, bool fullscreen) {
        (void)window, (void)fullscreen;
        return 0;
    }
    virtual void destroy_swap_chain(u32 swap_chain) { (void)swap_chain; }
    virtual void resize_swap_chain(RenderWindow* window, u32 width, u32 height) {
        (void)window, (void)width, (void)height;
    }
    virtual void set_fullscreen(RenderWindow* window, bool fullscreen, u32 output) {
        (void)window, (void)fullscreen, (void)output;
    }
    virtual void set_resolution(RenderWindow* window, u32 width, u32 height) {
        (void)window, (void)width, (void)height;
    }
    // One flag for every swap chain, taking effect at the next present.
    virtual void set_vsync(u32 swap_chain, bool vsync) { (void)swap_chain, (void)vsync; }
    // Clears the render targets marked for clearing, on every swap chain.
    virtual void clear_render_targets() {}
    // Reads a render target's pixels back into a buffer from allocator, stored through pixels.
    // Texels of pixel format 0 sit on the GPU red first; with swap_red_blue they come back blue
    // first, the byte order of format-0 texture data and of write_texture's input.
    virtual void read_texture(RenderResource* resource, Allocator* allocator, void** pixels,
                              bool swap_red_blue) {
        (void)resource, (void)allocator, (void)pixels, (void)swap_red_blue;
    }
    virtual void write_texture(RenderResource* resource, const void* pixels) {
        (void)resource, (void)pixels;
    }
    // A fence that the GPU passes once it has done the work submitted before it; null when the
    // device has no GPU. Waiting releases it.
    virtual GpuFence* create_gpu_fence() { return nullptr; }
    virtual void wait_gpu_fence(GpuFence* fence) { (void)fence; }
    // True while presents to the swap chain show nothing (a minimised or covered window).
    virtual bool is_occluded(u32 swap_chain) {
        (void)swap_chain;
        return false;
    }
    // False when the window has no swap chain or its state cannot be read.
    virtual bool fullscreen_state(bool& fullscreen, RenderWindow* window) {
        (void)fullscreen, (void)window;
        return false;
    }
    // Whether the adapter has that output, for the main thread after a flush.
    virtual bool has_output(u32 output) {
        (void)output;
        return true;
    }
    // Completes the capabilities only the device knows, on the main thread after a flush.
    virtual void fill_render_caps(RenderSettings& caps) { (void)caps; }

    // Calls swap_chain_changed, then makes index the current swap chain (-1: none).
    void set_current_swap_chain(i32 index);
    i32 current_swap_chain() const { return current_swap_chain_; }
    // The resource to use on a swap chain (-1: the current one). Kinds other than 2 and 3 come
    // back unchanged, and so does a real per-swap-chain resource; a described kind-2 target or the
    // back-buffer alias gives what stands for it there, or null (logged once) when nothing does.
    RenderResource* resolve_resource(RenderResource* resource, i32 swap_chain) final;
    // Appends the real resources of that swap chain (its back buffer and its copies).
    void swap_chain_resources(PodArray<RenderResource*>& out, i32 swap_chain);
    // Appends every registered resource described for all swap chains.
    void shared_resources(PodArray<RenderResource*>& out);

    // After making a swap chain: binds its back buffer to the index, pairs it with the alias and
    // makes the copies of every registered kind-2 target there, in a resource context of its own
    // that is executed at once.
    void add_swap_chain(i32 index, BackBufferTarget* back_buffer);
    // Before destroying a swap chain: releases its copies the same way and empties its table.
    void release_swap_chain_resources(i32 index);

    // For render targets described for every swap chain, from the resource context that allocates
    // or releases them: whether the caller must still write its own create or destroy command.
    // A kind-2 target answers false: its copies are made or released here, in that context.
    bool register_resource(RenderResource* resource, RenderResourceContext& context) final;
    bool unregister_resource(RenderResource* resource, RenderResourceContext& context) final;

    // Empties out, appends the entries of each context in order and sorts them by key; equal keys
    // keep that order. Returns the sort passes run.
    u32 gather_sort_entries(PodArray<SortEntry>& out, u32 count, RenderContext* const* contexts);

    RenderHandlePool& handle_pool() { return handle_pool_; }
    // Stands for the current swap chain's back buffer; never gets a handle.
    BackBufferTarget* back_buffer_alias() { return &back_buffer_alias_; }

protected:
    Allocator& allocator() { return allocator_; }

private:
    // Makes r's copy for swap chain s (kind 2 only), its dependency's first.
    void make_copy(RenderResource* resource, u32 swap_chain, RenderResourceContext& context,
                   u32 depth);
    void remove_copy(RenderResource* resource, u32 swap_chain, RenderResourceContext& context);
    void release_copy(RenderResource* copy, RenderResourceContext& context);
    RenderResource* missing_alias(RenderResource* resource, i32 swap_chain);

    ProxyAllocator allocator_;
    RenderHandlePool handle_pool_;
    BackBufferTarget back_buffer_alias_;
    PodArray<RenderContext*> contexts_;
    PodArray<RenderContext*> free_contexts_;
    Mutex context_lock_;
    PodArray<RenderResourceContext*> resource_contexts_;
    PodArray<RenderResourceContext*> free_resource_contexts_;
    Mutex resource_context_lock_;
    Array<SwapChainAliasTable> alias_tables_;
    i32 current_swap_chain_ = -1;
    PodArray<RenderResource*> registered_;
    bool missing_alias_logged_ = false;
};

// The device of a program that runs without rendering: it initialises, presents and executes
// nothing, and gives out no resource contexts, so resource loads record nothing.
class NullRenderDevice final : public RenderDevice {
public:
    bool initialize(const RenderDeviceSettings*) override { return true; }
    void present(i32) override {}
    void dispatch_resource_contexts(u32, RenderResourceContext* const*) override {}
    void dispatch(u32, RenderContext* const*) override {}
    RenderResourceContext* new_resource_context() override { return nullptr; }
    void release_resource_context(RenderResourceContext*) override {}
};

} // namespace korvalin
