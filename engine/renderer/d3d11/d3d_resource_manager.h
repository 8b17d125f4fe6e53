// D3DResourceManager: the Direct3D objects behind render resource handles. A handle's slot maps
// to an entry of its kind's pool; the manager makes and releases entries by executing resource
// contexts, updates and copies them for executors, and clears render targets after each present.
// The Direct3D work of each kind is done by the parts it owns: the texture creator (textures and
// render targets), the constant-buffer manager, the render-target copy cache, the geometry
// creator (streams, typed buffers, vertex declarations) and shader programs. State objects,
// shaders and input layouts come from caches the manager holds, one object per description.
//
// Pools only grow and reuse the index freed last first; growing moves the entries, so a pointer
// to an entry lasts only until the next creation.
//
// Owned by the render device and made by it. Render thread only, except the input-layout cache,
// which the executors of a parallel dispatch reach from worker threads and which has its lock.
// Failure: a creation the layer refuses leaves an entry without objects (drawn as nothing); a
// command naming a slot it does not own (-1, beyond the map, unmapped, or an entry of another kind)
// does nothing and is logged; memory that cannot be had for a pool or the slot map ends the
// process, since a lost entry would leave a handle pointing at another resource.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "renderer/d3d11/d3d_constant_buffer_manager.h"
#include "renderer/d3d11/d3d_geometry_creator.h"
#include "renderer/d3d11/d3d_render_target_copy_cache.h"
#include "renderer/d3d11/d3d_resource_entries.h"
#include "renderer/d3d11/d3d_shader_program.h"
#include "renderer/d3d11/d3d_state_caches.h"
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

// What an input layout is made for: a vertex declaration's elements and the vertex shader they
// feed. The shader is told apart by its stage's address; its bytecode holds the input signature
// the elements are matched with.
struct InputLayoutKey {
    const D3DShaderStage* vertex_shader = nullptr;
    const void* bytecode = nullptr;
    u32 bytecode_size = 0;
    const d3d11::InputElementDesc* elements = nullptr;
    u32 element_count = 0;
};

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
    // through the device's immediate context. Other kinds do nothing. Streams given ranges copy
    // only those bytes of data (D3DGeometryCreator).
    void update(D3DRenderContextExecutor& executor, const RenderResource& description,
                const void* data, const ByteRange* ranges = nullptr, u32 range_count = 0);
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

    // State objects, one per description, kept while the manager lives; null when the layer
    // refuses the description (nothing is kept, and the next request tries again). Render
    // thread.
    d3d11::RasterizerState* rasterizer_state(const d3d11::RasterizerDesc& desc);
    d3d11::DepthStencilState* depth_stencil_state(const d3d11::DepthStencilDesc& desc);
    d3d11::BlendState* blend_state(const d3d11::BlendDesc& desc);
    d3d11::SamplerState* sampler_state(const d3d11::SamplerDesc& desc);

    // Shaders, one per bytecode, counted by their users: each request that gives one takes a
    // reference, which its release gives back. Null below the stage's feature level (hull and
    // domain 11_0, geometry and compute 10_0) or when the layer refuses the bytecode. A
    // stream-output geometry shader is another object than the plain one of the same bytecode.
    // Render thread.
    d3d11::VertexShader* vertex_shader(const void* bytecode, u32 size);
    d3d11::HullShader* hull_shader(const void* bytecode, u32 size);
    d3d11::DomainShader* domain_shader(const void* bytecode, u32 size);
    d3d11::GeometryShader* geometry_shader(const void* bytecode, u32 size);
    // One buffer, of 4 times the components that the entries of output slot 0 write, and no
    // rasterised stream.
    d3d11::GeometryShader*
    geometry_shader_with_stream_output(const void* bytecode, u32 size,
                                       const d3d11::SoDeclarationEntry* entries, u32 count);
    d3d11::PixelShader* pixel_shader(const void* bytecode, u32 size);
    d3d11::ComputeShader* compute_shader(const void* bytecode, u32 size);
    // Null, or a shader the cache does not hold, does nothing.
    void release_vertex_shader(d3d11::VertexShader* shader);
    void release_hull_shader(d3d11::HullShader* shader);
    void release_domain_shader(d3d11::DomainShader* shader);
    void release_geometry_shader(d3d11::GeometryShader* shader);
    void release_pixel_shader(d3d11::PixelShader* shader);
    void release_compute_shader(d3d11::ComputeShader* shader);

    // Input layouts, one per key, counted by their users like shaders. Any thread: the cache
    // has its own lock, held through creation.
    d3d11::InputLayout* input_layout(const InputLayoutKey& key);
    void release_input_layout(d3d11::InputLayout* layout);
    // After a dispatch: a layout an executor made for a declaration and a vertex shader joins
    // the declaration's pairs; a pair the declaration holds already gives back the extra
    // reference. A null layout is kept too, so that the pair is not tried again.
    void merge_input_layout(u32 declaration, const D3DShaderStage* vertex_shader,
                            d3d11::InputLayout* layout);
    // Before a vertex shader goes: its pair leaves every declaration, releasing the layout.
    void drop_input_layouts_of(const D3DShaderStage* vertex_shader);
    // The users of a shader or layout (0: not held), for checks.
    u32 shader_references(const d3d11::Shader* shader);
    u32 input_layout_references(const d3d11::InputLayout* layout);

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
    // The shader cache of a stage, by the stage's feature-level gate.
    bool stage_allowed(u32 minimum_level) const;

    ProxyAllocator allocator_;
    D3DRenderDevice* device_;
    d3d11::Device* d3d_device_ = nullptr;

    StateCache<d3d11::RasterizerDesc, d3d11::RasterizerState> rasterizer_states_;
    StateCache<d3d11::DepthStencilDesc, d3d11::DepthStencilState> depth_stencil_states_;
    StateCache<d3d11::BlendDesc, d3d11::BlendState> blend_states_;
    StateCache<d3d11::SamplerDesc, d3d11::SamplerState> sampler_states_;
    SharedObjectCache<d3d11::VertexShader> vertex_shaders_;
    SharedObjectCache<d3d11::HullShader> hull_shaders_;
    SharedObjectCache<d3d11::DomainShader> domain_shaders_;
    SharedObjectCache<d3d11::GeometryShader> geometry_shaders_;
    SharedObjectCache<d3d11::PixelShader> pixel_shaders_;
    SharedObjectCache<d3d11::ComputeShader> compute_shaders_;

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

    // Reached from the executors of a parallel dispatch: guarded by its own lock.
    SharedObjectCache<d3d11::InputLayout> input_layouts_;
    Mutex input_layout_lock_;

    // Made in this order; the copy cache uses the texture creator and goes before it.
    D3DConstantBufferManager constant_buffers_;
    D3DTextureCreator texture_creator_;
    D3DGeometryCreator geometry_creator_;
    D3DRenderTargetCopyCache copy_cache_;
};

} // namespace korvalin
