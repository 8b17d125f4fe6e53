// D3DResourceManager: the Direct3D objects behind render resource handles. A handle's slot maps
// to an entry of its kind's pool; the manager makes and releases entries by executing resource
// contexts, updates and copies them for executors, and clears render targets after each present.
// The Direct3D work of each kind is done by the parts it owns: the texture creator (textures and
// render targets), the constant-buffer manager, the render-target copy cache, the geometry
// creator (streams, typed buffers, vertex declarations) and shader programs.
//
// Pools only grow and reuse the index freed last first; growing moves the entries, so a pointer
// to an entry lasts only until the next creation.
//
// Owned by the render device and made by it. Render thread only: no lock. Failure: a creation the
// layer refuses leaves an entry without objects (drawn as nothing); a command naming a slot it
// does not own (-1, beyond the map, unmapped, or an entry of another kind) does nothing and is
// logged; memory that cannot be had for a pool or the slot map ends the process, since a lost
// entry would leave a handle pointing at another resource.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "renderer/d3d11/d3d_constant_buffer_manager.h"
#include "renderer/d3d11/d3d_geometry_creator.h"
#include "renderer/d3d11/d3d_render_target_copy_cache.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/d3d11/d3d_texture_creator.h"

namespace korvalin {

class D3DRenderContextExecutor;
class D3DRenderDevice;
class RenderResourceContext;
struct RenderResource;

// The pools behind the resource kinds; render-target kinds 1 to 3 share one.
enum class D3DPool : u8 {
    none,
    shader_program,
    render_target,
    texture,
    vertex_stream,
    index_stream,
    constant_buffer,
    typed_buffer,
    vertex_declaration,
};
D3DPool pool_of_kind(u32 kind);

class D3DResourceManager {
public:
    static constexpr u32 no_index = 0xFFFFFFFFu;

    D3DResourceManager(D3DRenderDevice& device, Allocator& backing);
    ~D3DResourceManager();
    D3DResourceManager(const D3DResourceManager&) = delete;
    D3DResourceManager& operator=(const D3DResourceManager&) = delete;

    // The device that objects are made on from now on (null: none).
    void set_device(d3d11::Device* device) { d3d_device_ = device; }

    // Makes the entry of the description's handle, with its initial data where the kind takes
    // some (textures: their own data pointers; streams and typed buffers: data). Sized render
    // targets and back buffers write the size they get into the description. A slot that is still
    // live has its old entry released first (logged).
    void create(RenderResource& description, const void* data = nullptr);
    // Releases the entry of that handle; a handle of -1 or a slot without an entry does nothing.
    void destroy(u32 kind, u32 handle);
    // In list order.
    void recreate_resources(const PodArray<RenderResource*>& resources);
    void release_resources(const PodArray<RenderResource*>& resources);
    // Executes the context's resource commands; opcodes it does not know are passed over.
    void execute(RenderResourceContext& context);

    // Textures and constant buffers through the executor's context; streams and typed buffers
    // through the device's immediate context. Other kinds do nothing.
    void update(D3DRenderContextExecutor& executor, const RenderResource& description,
                const void* data);
    // Subresource 0 of the source into subresource 0 of the destination, within the box when one
    // is given. The destination's handle kind picks the pool (0 textures, 1 render targets); both
    // handles must name entries of it.
    void copy(D3DRenderContextExecutor& executor, u32 destination, u32 source,
              const d3d11::Box* box);
    // A shader-readable copy of a bound render target, or null.
    RenderTargetEntry* target_copy_for_read(D3DRenderContextExecutor& executor,
                                            const RenderTarget& description,
                                            RenderTargetEntry& bound);
    // After a present: the render targets of that swap chain (-1: of every swap chain, and those
    // shared by all). A depth target is cleared to depth 1 and stencil 0 always; another target
    // that is multisampled or asks to be cleared gets its clear colour, or its unordered-access
    // view 1.0 when it has no render-target view.
    void clear_render_targets(d3d11::DeviceContext& context, i32 swap_chain);

    // The entry behind a handle in a pool, or null (with no log).
    RenderTargetEntry* render_target(const RenderResource* resource);
    TextureEntry* texture(u32 handle);
    ConstantBufferEntry* constant_buffer(u32 handle);
    StreamEntry* stream(u32 handle);
    TypedBufferEntry* typed_buffer(u32 handle);
    VertexDeclarationEntry* vertex_declaration(u32 handle);
    D3DShaderProgram* shader_program(u32 handle);

    // For tests and checks: how many slots the map holds, and the pool index behind a handle.
    u32 slot_count() const { return slot_map_.size(); }
    u32 pool_index(u32 handle) const;

    Allocator& allocator() { return allocator_; }
    D3DTextureCreator& texture_creator() { return texture_creator_; }
    D3DConstantBufferManager& constant_buffers() { return constant_buffers_; }
    D3DGeometryCreator& geometry_creator() { return geometry_creator_; }

private:
    template <class Entry> struct Pool {
        explicit Pool(Allocator& allocator) : entries(allocator), free(allocator) {}
        Array<Entry> entries;
        PodArray<u32> free;
    };

    // The pool index behind a handle when its slot belongs to that pool; otherwise no_index.
    u32 index_in(D3DPool pool, u32 handle) const;
    // The same, logging what is wrong with the handle when it names no entry of the pool.
    u32 checked_index(D3DPool pool, u32 handle, const char* operation) const;
    // Maps the handle's slot to a fresh element of the pool and returns its index.
    template <class Entry> u32 take(Pool<Entry>& pool, D3DPool id, u32 handle);
    void create_texture(const CreateTexturePayload& description, const PodArray<u64>* data);
    void create_entry(RenderResource& description, const void* data);
    void clear_new_target(RenderTargetEntry& entry);

    ProxyAllocator allocator_;
    D3DRenderDevice* device_;
    d3d11::Device* d3d_device_ = nullptr;

    // Indexed by slot: the pool index (no_index when none) and the pool it belongs to.
    PodArray<u32> slot_map_;
    PodArray<D3DPool> slot_pools_;
    Pool<D3DShaderProgram*> shader_programs_;
    Pool<RenderTargetEntry> render_targets_;
    Pool<TextureEntry> textures_;
    Pool<StreamEntry> vertex_streams_;
    Pool<StreamEntry> index_streams_;
    Pool<ConstantBufferEntry> constant_buffer_entries_;
    Pool<TypedBufferEntry> typed_buffers_;
    Pool<VertexDeclarationEntry> vertex_declarations_;

    // Made in this order; the copy cache uses the texture creator and goes before it.
    D3DConstantBufferManager constant_buffers_;
    D3DTextureCreator texture_creator_;
    D3DGeometryCreator geometry_creator_;
    D3DRenderTargetCopyCache copy_cache_;
};

} // namespace korvalin
