// D3DResourceManager: the Direct3D objects behind render resource handles. A handle's slot maps
// to an entry of its kind's pool; the manager makes and releases entries by executing resource
// contexts, and clears render targets after each present.
//
// Render targets (kinds 1 to 3, one pool) are made here; the other kinds' pools are not built yet,
// and their commands are passed over.
//
// Owned by the render device and made by it. Render thread only: no lock. Failure: nothing is
// reported; a creation the layer refuses leaves an entry without objects (drawn as nothing), and
// memory that cannot be had for a pool or the slot map ends the process, since a lost entry would
// leave a handle pointing at another resource.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/d3d11/d3d_texture_creator.h"

namespace korvalin {

class D3DRenderDevice;
class RenderResourceContext;
struct RenderResource;

class D3DResourceManager {
public:
    D3DResourceManager(D3DRenderDevice& device, Allocator& backing);
    ~D3DResourceManager();
    D3DResourceManager(const D3DResourceManager&) = delete;
    D3DResourceManager& operator=(const D3DResourceManager&) = delete;

    // The device that objects are made on from now on (null: none).
    void set_device(d3d11::Device* device) { d3d_device_ = device; }

    // Makes the entry of the description's handle. Sized render targets and back buffers write
    // the size they get into the description.
    void create(RenderResource& description);
    // Releases the entry of that handle; a handle of -1 or a slot without an entry does nothing.
    void destroy(u32 kind, u32 handle);
    // In list order.
    void recreate_resources(const PodArray<RenderResource*>& resources);
    void release_resources(const PodArray<RenderResource*>& resources);
    // Executes the context's resource commands.
    void execute(RenderResourceContext& context);
    // After a present: the render targets of that swap chain (-1: of every swap chain, and those
    // shared by all) that are multisampled or ask to be cleared, cleared to their clear colour.
    void clear_render_targets(d3d11::DeviceContext& context, i32 swap_chain);

    // The entry of a render target (kinds 1 to 3) that has one; null otherwise.
    RenderTargetEntry* render_target(const RenderResource* resource);

private:
    // The pool index of a slot, or -1.
    u32 pool_index(u32 handle) const;

    ProxyAllocator allocator_;
    D3DRenderDevice* device_;
    d3d11::Device* d3d_device_ = nullptr;
    PodArray<u32> slot_map_;
    Array<RenderTargetEntry> render_targets_;
    PodArray<u32> free_render_targets_;
    D3DTextureCreator texture_creator_;
};

} // namespace korvalin
