/*
 * Turns render resource handles into Direct3D objects. The low bits of a handle are a slot;
 * slot_map_ gives the slot's index in a pool and slot_pools_ says which pool, so the two arrays
 * are written together. Creation, direct or replayed from recorded commands, asks take for an
 * entry and passes it to the creator for its kind; destroy releases the entry and puts its index
 * on the pool's free list. States, shaders and input layouts live outside the pools, in caches
 * keyed by what they are made from, and vertex declarations hold references to the input layouts
 * drawn with them.
 */
#include "renderer/d3d11/d3d_resource_manager.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "renderer/d3d11/d3d_render_context_executor.h"
#include "renderer/d3d11/d3d_render_device.h"
#include "renderer/resources/render_resource_context.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace korvalin {

namespace {

constexpr const char* log_system = "D3DResourceManager";

// A description copied out of a command's payload (payloads are 8-byte aligned, descriptions may
// hold pointers); false when the payload is too short to hold it.
template <class Description>
bool read_payload(const CommandRecord& record, Description& description, u32 offset = 0) {
    static_assert(std::is_trivially_copyable_v<Description>);
    // A short payload leaves the description untouched, so a caller must not use it after false.
    if (record.payload_size < offset + sizeof(Description))
        return false;
    std::memcpy(static_cast<void*>(&description), record.payload + offset, sizeof(Description));
    return true;
}

// Creates from a description followed by the address of its data.
template <class Description>
void create_with_address(D3DResourceManager& manager, const CommandRecord& record) {
    Description description;
    u64 address = 0;
    // The address sits directly after the description, at sizeof(Description). The bytes it points
    // to are not part of the command, so they must stay alive from recording until execute has
    // run. An address of 0 becomes null data.
    if (!read_payload(record, description) || !read_payload(record, address, sizeof(Description)))
        return;
    manager.create(description, reinterpret_cast<const void*>(address));
}

template <class Description>
void create_from_payload(D3DResourceManager& manager, const CommandRecord& record) {
    Description description;
    if (read_payload(record, description))
        manager.create(description);
}

// A pool element as new, whether it was just appended or comes back from the free list.
template <class Entry> void renew(Entry& entry, Allocator& allocator) {
    // Ending the old object first lets go of the references and arrays it holds. Entries that take
    // an allocator are rebuilt on the manager's, the others are value-initialised, which makes a
    // shader program pointer null.
    entry.~Entry();
    if constexpr (std::is_constructible_v<Entry, Allocator&>)
        new (&entry) Entry(allocator);
    else
        new (&entry) Entry();
}

} // namespace

// The three target kinds share one pool, so a handle made as one of them is also found, and can be
// destroyed, as either of the others. A kind without a pool gives none, which create, update and
// destroy ignore.
D3DPool pool_of_kind(u32 kind) {
    switch (kind) {
    case render_resource_texture:
        return D3DPool::texture;
    case render_resource_render_target:
    case render_resource_sized_render_target:
    case render_resource_back_buffer:
        return D3DPool::render_target;
    case render_resource_constant_buffer:
        return D3DPool::constant_buffer;
    case render_resource_vertex_stream:
        return D3DPool::vertex_stream;
    case render_resource_index_stream:
        return D3DPool::index_stream;
    case render_resource_typed_buffer:
        return D3DPool::typed_buffer;
    case render_resource_vertex_declaration:
        return D3DPool::vertex_declaration;
    case render_resource_shader_program:
        return D3DPool::shader_program;
    default:
        return D3DPool::none;
    }
}

namespace {

// A resource kind whose entries live in the pool.
u32 kind_of_pool(D3DPool pool) {
    // Indexed by the pool's number, so the rows must stand in the order of D3DPool's enumerators.
    // One kind stands for all three target kinds, which is enough for destroy, as it maps the kind
    // back to its pool; the first row maps back to none.
    constexpr u32 kinds[] = {
        render_resource_unused,
        render_resource_shader_program,
        render_resource_render_target,
        render_resource_texture,
        render_resource_vertex_stream,
        render_resource_index_stream,
        render_resource_constant_buffer,
        render_resource_typed_buffer,
        render_resource_vertex_declaration,
    };
    return kinds[u32(pool)];
}

} // namespace

// The creators get the address of d3d_device_, not its value, so they see the device that is in
// the field when they work rather than the one at construction. The containers, caches and
// creators allocate through allocator_, which draws on backing.
D3DResourceManager::D3DResourceManager(D3DRenderDevice& device, Allocator& backing)
    : allocator_("D3DResourceManager", backing), device_(&device), rasterizer_states_(allocator_),
      depth_stencil_states_(allocator_), blend_states_(allocator_), sampler_states_(allocator_),
      vertex_shaders_(allocator_), hull_shaders_(allocator_), domain_shaders_(allocator_),
      geometry_shaders_(allocator_), pixel_shaders_(allocator_), compute_shaders_(allocator_),
      slot_map_(allocator_), slot_pools_(allocator_), shader_programs_(allocator_),
      render_targets_(allocator_), textures_(allocator_), vertex_streams_(allocator_),
      index_streams_(allocator_), constant_buffer_entries_(allocator_), typed_buffers_(allocator_),
      vertex_declarations_(allocator_), input_layouts_(allocator_),
      constant_buffers_(&d3d_device_, allocator_),
      texture_creator_(device, &d3d_device_, allocator_),
      geometry_creator_(&d3d_device_, allocator_), copy_cache_(texture_creator_, allocator_) {}

D3DResourceManager::~D3DResourceManager() {
    // The arrays still hold entries whose index is on the free list, so the flag in an entry, not
    // its place, says whether there is something to release.
    for (RenderTargetEntry& entry : render_targets_.entries) {
        if (entry.created)
            texture_creator_.release_render_target(entry);
    }
    // Programs were made with a reference to this manager, so they go while its shader caches are
    // still filled.
    for (D3DShaderProgram*& program : shader_programs_.entries) {
        if (program)
            delete_object(allocator_, program);
        program = nullptr;
    }
    for (ConstantBufferEntry& entry : constant_buffer_entries_.entries) {
        if (entry.valid)
            constant_buffers_.release(entry);
    }
    // Textures and buffers still described go too: their holders own device objects.
    for (TextureEntry& entry : textures_.entries) {
        if (entry.valid)
            texture_creator_.release_texture(entry);
    }
    for (Pool<StreamEntry>* streams : {&vertex_streams_, &index_streams_}) {
        for (StreamEntry& entry : streams->entries) {
            if (entry.valid)
                geometry_creator_.release_stream(entry);
        }
    }
    for (TypedBufferEntry& entry : typed_buffers_.entries) {
        if (entry.valid)
            geometry_creator_.release_typed_buffer(entry);
    }
    // The copies are released through texture_creator_, so they go while it is still there; the
    // cache's own destructor then finds an empty list.
    copy_cache_.clear();
    rasterizer_states_.clear();
    depth_stencil_states_.clear();
    blend_states_.clear();
    sampler_states_.clear();
    // Whatever users are left, the objects go with the manager rather than outlive their device.
    input_layouts_.clear();
    compute_shaders_.clear();
    pixel_shaders_.clear();
    geometry_shaders_.clear();
    domain_shaders_.clear();
    hull_shaders_.clear();
    vertex_shaders_.clear();
}

// no_index covers three cases: no handle, a slot beyond the map, and a slot with nothing live in
// it. The kind in the handle's upper bits is not looked at, so the index alone does not say which
// pool it belongs to.
u32 D3DResourceManager::pool_index(u32 handle) const {
    if (handle == no_render_handle)
        return no_index;
    u32 slot = handle & render_handle_slot_mask;
    return slot < slot_map_.size() ? slot_map_[slot] : no_index;
}

// A found index proves that the slot lies inside slot_map_, and slot_pools_ has the same size, so
// the second lookup needs no bounds check of its own. A miss is silent; checked_index is the
// variant that logs it.
u32 D3DResourceManager::index_in(D3DPool pool, u32 handle) const {
    u32 index = pool_index(handle);
    if (index == no_index || slot_pools_[handle & render_handle_slot_mask] != pool)
        return no_index;
    return index;
}

u32 D3DResourceManager::checked_index(D3DPool pool, u32 handle, const char* operation) const {
    u32 index = index_in(pool, handle);
    if (index != no_index)
        return index;
    // Each test rules out one cause, so the last branch can only mean a live slot that belongs to
    // another pool.
    if (handle == no_render_handle)
        log_info(log_system, "%s: a resource without a handle", operation);
    else if ((handle & render_handle_slot_mask) >= slot_map_.size())
        log_info(log_system, "%s: handle 0x%08x is beyond the slot map (%u slots)", operation,
                 handle, slot_map_.size());
    else if (pool_index(handle) == no_index)
        log_info(log_system, "%s: handle 0x%08x names no live resource", operation, handle);
    else
        log_info(log_system, "%s: handle 0x%08x names a resource of another kind", operation,
                 handle);
    return no_index;
}

// Gives the handle's slot an entry in the pool and returns its index. Growing the pool may move
// its entries, so a pointer or reference to an entry got before this call must not be used after
// it.
template <class Entry> u32 D3DResourceManager::take(Pool<Entry>& pool, D3DPool id, u32 handle) {
    u32 slot = handle & render_handle_slot_mask;
    // Example: slot 5 names texture entry 2 and is created again as a texture. destroy puts 2 on
    // the free list and empties slot 5; the pop below brings 2 back, renewed, and slot 5 names it
    // again. Had the slot held a constant buffer, that entry would go to the free list of its own
    // pool instead.
    if (pool_index(handle) != no_index) {
        // A slot is reused only after its destroy has run, so this is a caller's fault; the old
        // entry goes rather than stay behind a slot that no longer names it.
        log_info(log_system, "create: slot %u is still live; its resource is released first", slot);
        destroy(kind_of_pool(slot_pools_[slot]), handle);
    }
    // With a map of 4 slots, slot 9 grows both arrays to 10. Slots 4 to 9 are marked empty, so
    // that looking up a handle that was not created yet finds no_index, and slot 9 is then filled
    // in at the end.
    if (slot >= slot_map_.size()) {
        u32 old_size = slot_map_.size();
        if (!slot_map_.resize(slot + 1) || !slot_pools_.resize(slot + 1))
            show_fatal_error("Out of memory for the render resources' slot map");
        for (u32 i = old_size; i <= slot; ++i) {
            slot_map_[i] = no_index;
            slot_pools_[i] = D3DPool::none;
        }
    }
    u32 index;
    // Freed indices are used before the pool grows, the last one freed first. Live entries keep
    // their index throughout, as nothing is moved down to close a gap; the slot map depends on
    // that.
    if (!pool.free.empty()) {
        index = pool.free.back();
        pool.free.pop_back();
        renew(pool.entries[index], allocator_);
    } else {
        index = pool.entries.size();
        if (!pool.entries.resize(index + 1))
            show_fatal_error("Out of memory for a render resource pool");
    }
    slot_map_[slot] = index;
    slot_pools_[slot] = id;
    return index;
}

// Kinds without a pool are passed over silently, while a missing handle is logged. A texture
// brings its data in its description, so the data argument is not used for it; it is reduced to
// the payload form, so that this path and execute both end in create_texture.
void D3DResourceManager::create(RenderResource& description, const void* data) {
    if (pool_of_kind(description.kind) == D3DPool::none)
        return;
    if (description.handle == no_render_handle) {
        log_info(log_system, "create: a resource of kind %u without a handle", description.kind);
        return;
    }
    if (description.kind == render_resource_texture) {
        const auto& texture = static_cast<const RenderTexture&>(description);
        CreateTexturePayload head = texture_payload_head(texture);
        create_texture(head, texture.data.empty() ? nullptr : &texture.data);
        return;
    }
    create_entry(description, data);
}

// take masks the handle into a slot without testing for no_render_handle, so both callers rule
// that value out first.
void D3DResourceManager::create_texture(const CreateTexturePayload& description,
                                        const PodArray<u64>* data) {
    u32 index = take(textures_, D3DPool::texture, description.handle);
    texture_creator_.create_texture(textures_.entries[index], description, data);
}

void D3DResourceManager::create_entry(RenderResource& description, const void* data) {
    // The kind decides the casts below, so the description must really be of the type that its
    // kind names. Textures do not come this way; create sends them to create_texture.
    u32 handle = description.handle;
    switch (description.kind) {
    case render_resource_render_target:
    case render_resource_sized_render_target:
    case render_resource_back_buffer: {
        // take runs before the subscript reads the array, so the reference is into the pool as it
        // stands after any growth.
        RenderTargetEntry& entry =
            render_targets_.entries[take(render_targets_, D3DPool::render_target, handle)];
        if (description.kind == render_resource_back_buffer)
            texture_creator_.create_back_buffer_target(entry,
                                                       static_cast<BackBufferTarget&>(description));
        else
            texture_creator_.create_render_target(entry, static_cast<RenderTarget&>(description));
        clear_new_target(entry);
        break;
    }
    case render_resource_constant_buffer: {
        u32 index = take(constant_buffer_entries_, D3DPool::constant_buffer, handle);
        constant_buffers_.create(constant_buffer_entries_.entries[index],
                                 static_cast<const RenderConstantBuffer&>(description).size);
        break;
    }
    case render_resource_vertex_stream: {
        u32 index = take(vertex_streams_, D3DPool::vertex_stream, handle);
        geometry_creator_.create_vertex_stream(vertex_streams_.entries[index],
                                               static_cast<const RenderVertexStream&>(description),
                                               data);
        break;
    }
    case render_resource_index_stream: {
        u32 index = take(index_streams_, D3DPool::index_stream, handle);
        geometry_creator_.create_index_stream(index_streams_.entries[index],
                                              static_cast<const RenderIndexStream&>(description),
                                              data);
        break;
    }
    case render_resource_typed_buffer: {
        u32 index = take(typed_buffers_, D3DPool::typed_buffer, handle);
        geometry_creator_.create_typed_buffer(typed_buffers_.entries[index],
                                              static_cast<const RenderTypedBuffer&>(description),
                                              data);
        break;
    }
    case render_resource_vertex_declaration: {
        u32 index = take(vertex_declarations_, D3DPool::vertex_declaration, handle);
        VertexDeclarationEntry& entry = vertex_declarations_.entries[index];
        geometry_creator_.describe_vertex_declaration(
            entry, static_cast<const RenderVertexDeclaration&>(description));
        entry.described = 1;
        break;
    }
    case render_resource_shader_program: {
        u32 index = take(shader_programs_, D3DPool::shader_program, handle);
        // The pool stores a pointer, so a program keeps its address when the pool grows, unlike
        // the entries of the other pools.
        auto* program = make_object<D3DShaderProgram>(allocator_, *this);
        if (!program)
            show_fatal_error("Out of memory for a shader program");
        program->build(*device_, static_cast<const RenderShaderProgram&>(description));
        shader_programs_.entries[index] = program;
        break;
    }
    default:
        break;
    }
}

// Clears through the first view only: depth to 1.0 with stencil 0, or colour to zero in all four
// channels. A target without such a view is left as made. The clear goes to the immediate context,
// not to an executor's, so targets must be created on the render thread.
void D3DResourceManager::clear_new_target(RenderTargetEntry& entry) {
    // A new target starts cleared rather than with whatever memory held.
    if (!d3d_device_)
        return;
    d3d11::DeviceContext& context = d3d_device_->immediate();
    if (entry.depth_target && !entry.depth_views.empty()) {
        context.clear_depth_stencil_view(entry.depth_views[0].get(),
                                         d3d11::clear::depth | d3d11::clear::stencil, 1.0f, 0);
    } else if (!entry.views.empty() && entry.views[0]) {
        const float black[4] = {0, 0, 0, 0};
        context.clear_render_target_view(entry.views[0].get(), black);
    }
}

void D3DResourceManager::destroy(u32 kind, u32 handle) {
    D3DPool pool = pool_of_kind(kind);
    // A handle with nothing live behind it returns below in silence, so a second destroy does
    // nothing. Without that, one index could land on the free list twice and later be given to two
    // resources.
    u32 index = pool_index(handle);
    if (pool == D3DPool::none || index == no_index)
        return;
    u32 slot = handle & render_handle_slot_mask;
    // Only pools are compared, so a back buffer passed with the kind of a plain render target
    // still matches.
    if (slot_pools_[slot] != pool) {
        log_info(log_system, "destroy: handle 0x%08x is not a resource of kind %u", handle, kind);
        return;
    }
    switch (pool) {
    case D3DPool::texture:
        // The released entry stays in the array, and take renews it only when its index is used
        // again. The same holds for the other pools below.
        texture_creator_.release_texture(textures_.entries[index]);
        textures_.free.push_back(index);
        break;
    case D3DPool::render_target:
        texture_creator_.release_render_target(render_targets_.entries[index]);
        render_targets_.free.push_back(index);
        break;
    case D3DPool::constant_buffer:
        constant_buffers_.release(constant_buffer_entries_.entries[index]);
        constant_buffer_entries_.free.push_back(index);
        break;
    case D3DPool::vertex_stream:
        geometry_creator_.release_stream(vertex_streams_.entries[index]);
        vertex_streams_.free.push_back(index);
        break;
    case D3DPool::index_stream:
        geometry_creator_.release_stream(index_streams_.entries[index]);
        index_streams_.free.push_back(index);
        break;
    case D3DPool::typed_buffer:
        geometry_creator_.release_typed_buffer(typed_buffers_.entries[index]);
        typed_buffers_.free.push_back(index);
        break;
    case D3DPool::vertex_declaration: {
        VertexDeclarationEntry& entry = vertex_declarations_.entries[index];
        // Each pair owns one reference in the layout cache, given back here. The list must then be
        // emptied, because drop_input_layouts_of walks freed entries as well and would release the
        // same layouts again.
        for (const InputLayoutPair& pair : entry.pairs)
            release_input_layout(pair.layout);
        entry.pairs.clear();
        entry.elements.clear();
        entry.described = 0;
        vertex_declarations_.free.push_back(index);
        break;
    }
    case D3DPool::shader_program: {
        D3DShaderProgram* program = shader_programs_.entries[index];
        if (program) {
            // Layouts are keyed by the address of their vertex stage. They have to be dropped
            // before the program is deleted, or a later stage allocated at the same address could
            // match a layout made for the old one.
            for (u32 pass = 0; pass < program->pass_count(); ++pass) {
                if (const D3DShaderStage* vertex = program->vertex_stage(pass))
                    drop_input_layouts_of(vertex);
            }
            delete_object(allocator_, program);
        }
        // The destructor deletes whatever is not null in this pool, so a deleted program must not
        // stay in its entry.
        shader_programs_.entries[index] = nullptr;
        shader_programs_.free.push_back(index);
        break;
    }
    case D3DPool::none:
        break;
    }
    // From here on lookups of this slot miss, and take sees it as free for a new resource of
    // whatever kind.
    slot_map_[slot] = no_index;
    slot_pools_[slot] = D3DPool::none;
}

// Goes through create, so take first releases, and logs, a resource that is still live;
// release_resources on the same list beforehand avoids that. No data pointer is passed along; a
// texture has its data in its own description. The list must not hold null.
void D3DResourceManager::recreate_resources(const PodArray<RenderResource*>& resources) {
    for (RenderResource* resource : resources)
        create(*resource);
}

void D3DResourceManager::release_resources(const PodArray<RenderResource*>& resources) {
    // destroy passes over handles that name nothing live, so the list may hold resources that are
    // already gone.
    for (RenderResource* resource : resources)
        destroy(resource->kind, resource->handle);
}

// Replays the commands in the order they were recorded, so a destroy followed by a create can
// reuse the same slot. A command that cannot be read is dropped by itself, and the ones after it
// still run.
void D3DResourceManager::execute(RenderResourceContext& context) {
    CommandBuffer& commands = context.commands();
    commands.rewind();
    CommandRecord record;
    while (commands.next_record(record)) {
        if (record.kind >= resource_command_count)
            continue;
        // Destroy commands have odd numbers and creates even ones, and destroys share one payload,
        // so a single branch serves them whatever the resource. A new command must keep to this
        // pairing.
        if (record.kind % 2 == 1) {
            DestroyResourcePayload destroyed;
            if (read_payload(record, destroyed))
                destroy(destroyed.kind, destroyed.handle);
            continue;
        }
        switch (record.kind) {
        case resource_command_create_vertex_stream:
            create_with_address<RenderVertexStream>(*this, record);
            break;
        case resource_command_create_vertex_declaration:
            create_from_payload<RenderVertexDeclaration>(*this, record);
            break;
        case resource_command_create_index_stream:
            create_with_address<RenderIndexStream>(*this, record);
            break;
        case resource_command_create_shader_program: {
            // The live description: the program it points to is read while building.
            u64 address = 0;
            // Only the address was recorded, so the description must stay alive and in place until
            // this point. An address of 0 is passed over.
            if (read_payload(record, address) && address != 0)
                create(*reinterpret_cast<RenderShaderProgram*>(address));
            break;
        }
        case resource_command_create_render_target: {
            // The kind is read from the first four bytes of the payload, so it must stay the first
            // field of a target's description. It decides how much is copied: read as a plain
            // RenderTarget, a sized one would lose its further fields. Other kinds, back buffers
            // among them, are not made from a command.
            u32 kind = 0;
            if (!read_payload(record, kind))
                break;
            if (kind == render_resource_sized_render_target)
                create_from_payload<SizedRenderTarget>(*this, record);
            else if (kind == render_resource_render_target)
                create_from_payload<RenderTarget>(*this, record);
            break;
        }
        case resource_command_create_texture: {
            CreateTexturePayload head;
            if (!read_payload(record, head))
                break;
            // An offset smaller than the head would make the pointers overlap it. The end is
            // worked out in 64 bits, because in 32 bits a count of 0x20000000 times 8 would wrap
            // to 0 and pass. Example: offset 96 with 3 pointers needs a payload of at least 96 +
            // 24 = 120 bytes.
            if (head.pointers_offset < sizeof(head) ||
                u64(head.pointers_offset) + u64(head.pointer_count) * 8 > record.payload_size) {
                log_info(log_system, "execute: a texture command whose data pointers overrun it");
                break;
            }
            PodArray<u64> pointers(allocator_);
            if (head.pointer_count != 0) {
                if (!pointers.resize(head.pointer_count))
                    show_fatal_error("Out of memory for a texture's data pointers");
                std::memcpy(pointers.data(), record.payload + head.pointers_offset,
                            u64(head.pointer_count) * 8);
            }
            if (head.handle != no_render_handle)
                create_texture(head, head.pointer_count ? &pointers : nullptr);
            break;
        }
        case resource_command_create_typed_buffer:
            create_with_address<RenderTypedBuffer>(*this, record);
            break;
        case resource_command_create_constant_buffer:
            create_from_payload<RenderConstantBuffer>(*this, record);
            break;
        default:
            break;
        }
    }
}

void D3DResourceManager::update(D3DRenderContextExecutor& executor,
                                const RenderResource& description, const void* data,
                                const ByteRange* ranges, u32 range_count) {
    D3DPool pool = pool_of_kind(description.kind);
    // Targets, vertex declarations and shader programs are not updated through here and return
    // before the lookup, so nothing is logged for them. For the other kinds a dead or mismatched
    // handle is logged and the update dropped.
    if (pool == D3DPool::none || pool == D3DPool::render_target ||
        pool == D3DPool::vertex_declaration || pool == D3DPool::shader_program)
        return;
    u32 index = checked_index(pool, description.handle, "update");
    if (index == no_index)
        return;
    // Textures and constant buffers are updated through the given executor, whose context may be a
    // deferred one; streams and typed buffers are handed no executor. The byte ranges reach the
    // two stream kinds only.
    switch (pool) {
    case D3DPool::texture:
        texture_creator_.update_texture(executor, textures_.entries[index], description, data);
        break;
    case D3DPool::constant_buffer:
        constant_buffers_.update(executor, constant_buffer_entries_.entries[index], data);
        break;
    case D3DPool::vertex_stream:
        geometry_creator_.update_vertex_stream(vertex_streams_.entries[index],
                                               static_cast<const RenderVertexStream&>(description),
                                               data, ranges, range_count);
        break;
    case D3DPool::index_stream:
        geometry_creator_.update_index_stream(index_streams_.entries[index],
                                              static_cast<const RenderIndexStream&>(description),
                                              data, ranges, range_count);
        break;
    case D3DPool::typed_buffer:
        geometry_creator_.update_typed_buffer(typed_buffers_.entries[index],
                                              static_cast<const RenderTypedBuffer&>(description),
                                              data);
        break;
    default:
        break;
    }
}

void D3DResourceManager::copy(D3DRenderContextExecutor& executor, u32 destination, u32 source,
                              const d3d11::Box* box) {
    if (destination == no_render_handle)
        return;
    // The upper bits of the destination choose the pool for both sides, so a copy between a
    // texture and a render target is not done: the lookup of the source logs it as another kind.
    // Destinations of other kinds, such as buffers, return without a log line.
    u32 handle_kind = destination >> render_handle_kind_shift;
    D3DPool pool;
    if (handle_kind == render_resource_texture)
        pool = D3DPool::texture;
    else if (handle_kind == render_resource_render_target ||
             handle_kind == render_resource_sized_render_target)
        pool = D3DPool::render_target;
    else
        return;
    // Both handles are looked up before either is tested, so a single call logs both when both are
    // bad.
    u32 to = checked_index(pool, destination, "copy");
    u32 from = checked_index(pool, source, "copy");
    if (to == no_index || from == no_index)
        return;
    // Element 0 is the destination and element 1 the source; a side without a resource is passed
    // on as null.
    d3d11::Resource* resources[2] = {};
    u32 indices[2] = {to, from};
    for (u32 i = 0; i < 2; ++i) {
        if (pool == D3DPool::texture) {
            D3DResourceHolder* holder = textures_.entries[indices[i]].holder;
            resources[i] = holder ? holder->resource.get() : nullptr;
        } else {
            resources[i] = render_targets_.entries[indices[i]].texture.get();
        }
    }
    texture_creator_.copy(executor, resources[0], resources[1], box);
}

RenderTargetEntry* D3DResourceManager::target_copy_for_read(D3DRenderContextExecutor& executor,
                                                            const RenderTarget& description,
                                                            RenderTargetEntry& bound) {
    // The result is the cache's own entry, not one from render_targets_, so no handle names it and
    // growth of the pools leaves its address alone.
    return copy_cache_.copy_for_read(executor, description, bound);
}

// A swap_chain of 0 or more clears the targets of that chain; a negative one clears the shared
// targets and those of each swap-chain entry. The resources are gathered first and cleared in one
// loop, which skips those that are no targets or have no live handle.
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
        if (!entry)
            continue;
        // Depth always starts a frame at the far plane, whatever the description asks.
        if (entry->depth_target && !entry->depth_views.empty() && entry->depth_views[0]) {
            context.clear_depth_stencil_view(entry->depth_views[0].get(),
                                             d3d11::clear::depth | d3d11::clear::stencil, 1.0f, 0);
            continue;
        }
        // The cast relies on render_target having answered, which it does only for the three
        // target kinds.
        const auto& target = *static_cast<const RenderTarget*>(resource);
        // Multisampled colour targets are cleared whatever their hint says. The others are cleared
        // only when the hint asks for it, and otherwise keep what was drawn into them before.
        if (!target.multisampled && !target.hint_needs_clearing)
            continue;
        if (!entry->views.empty() && entry->views[0]) {
            context.clear_render_target_view(entry->views[0].get(), target.clear_colour);
        } else if (entry->unordered_view) {
            // A target that has an unordered view but no colour view is filled with white; its own
            // clear colour is not used.
            const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
            context.clear_unordered_access_view_float(entry->unordered_view.get(), white);
        }
    }
}

// Accepts null and resources of other kinds, and answers null for them without logging. The
// pointer leads into the pool, so it must not be kept across the creation of another target.
RenderTargetEntry* D3DResourceManager::render_target(const RenderResource* resource) {
    if (!resource || pool_of_kind(resource->kind) != D3DPool::render_target)
        return nullptr;
    u32 index = index_in(D3DPool::render_target, resource->handle);
    return index == no_index ? nullptr : &render_targets_.entries[index];
}

TextureEntry* D3DResourceManager::texture(u32 handle) {
    u32 index = index_in(D3DPool::texture, handle);
    return index == no_index ? nullptr : &textures_.entries[index];
}

ConstantBufferEntry* D3DResourceManager::constant_buffer(u32 handle) {
    u32 index = index_in(D3DPool::constant_buffer, handle);
    return index == no_index ? nullptr : &constant_buffer_entries_.entries[index];
}

StreamEntry* D3DResourceManager::stream(u32 handle) {
    // A live slot belongs to one pool, so at most one of the two lookups can match and their order
    // does not change the answer.
    u32 index = index_in(D3DPool::vertex_stream, handle);
    if (index != no_index)
        return &vertex_streams_.entries[index];
    index = index_in(D3DPool::index_stream, handle);
    return index == no_index ? nullptr : &index_streams_.entries[index];
}

TypedBufferEntry* D3DResourceManager::typed_buffer(u32 handle) {
    u32 index = index_in(D3DPool::typed_buffer, handle);
    return index == no_index ? nullptr : &typed_buffers_.entries[index];
}

VertexDeclarationEntry* D3DResourceManager::vertex_declaration(u32 handle) {
    u32 index = index_in(D3DPool::vertex_declaration, handle);
    return index == no_index ? nullptr : &vertex_declarations_.entries[index];
}

D3DShaderProgram* D3DResourceManager::shader_program(u32 handle) {
    // Returns the pointer stored in the entry, not the entry's address, so it stays good when the
    // pool grows and ends only with the program's destruction.
    u32 index = index_in(D3DPool::shader_program, handle);
    return index == no_index ? nullptr : shader_programs_.entries[index];
}

bool D3DResourceManager::stage_allowed(u32 minimum_level) const {
    // False while there is no device, so the shader getters need no test of their own. Feature
    // level numbers rise with the level: a 10_1 device (0xa100) passes the test for 10_0 (0xa000)
    // but not the one for 11_0 (0xb000). A minimum of 0 admits every device.
    return d3d_device_ && d3d_device_->get_feature_level() >= minimum_level;
}

// The four state getters work alike: the descriptor is the cache key, and the lambda makes the
// object that belongs to it. Nothing here gives back a single state; they go together when the
// destructor clears the caches.
d3d11::RasterizerState* D3DResourceManager::rasterizer_state(const d3d11::RasterizerDesc& desc) {
    if (!d3d_device_)
        return nullptr;
    return rasterizer_states_.get(
        desc, [&](auto* d, auto** out) { return d3d_device_->create_rasterizer_state(d, out); });
}

d3d11::DepthStencilState*
D3DResourceManager::depth_stencil_state(const d3d11::DepthStencilDesc& desc) {
    if (!d3d_device_)
        return nullptr;
    return depth_stencil_states_.get(
        desc, [&](auto* d, auto** out) { return d3d_device_->create_depth_stencil_state(d, out); });
}

d3d11::BlendState* D3DResourceManager::blend_state(const d3d11::BlendDesc& desc) {
    if (!d3d_device_)
        return nullptr;
    return blend_states_.get(
        desc, [&](auto* d, auto** out) { return d3d_device_->create_blend_state(d, out); });
}

d3d11::SamplerState* D3DResourceManager::sampler_state(const d3d11::SamplerDesc& desc) {
    if (!d3d_device_)
        return nullptr;
    return sampler_states_.get(
        desc, [&](auto* d, auto** out) { return d3d_device_->create_sampler_state(d, out); });
}

namespace {

// Points at the caller's bytes without copying them. The empty second part keeps plain geometry
// shaders apart from stream-output ones in their common cache, as the second part of those holds
// at least the 4 bytes of the entry count.
SharedObjectKey bytecode_key(const void* bytecode, u32 size) {
    return {static_cast<const u8*>(bytecode), size, nullptr, 0};
}

// Appends bytes to a flattened key; false when it would not fit.
struct KeyWriter {
    u8* bytes;
    u32 capacity;
    u32 size = 0;

    bool put(const void* data, u32 count) {
        // Comparing with the room left cannot wrap, as size never exceeds capacity, whereas size +
        // count could. A part that does not fit writes nothing.
        if (count > capacity - size)
            return false;
        std::memcpy(bytes + size, data, count);
        size += count;
        return true;
    }
    bool put_text(const char* text) {
        // The closing zero goes into the key, so the names "AB" and "C" in a row differ from "A"
        // and "BC". A null name reads as an empty one.
        return put(text ? text : "", u32(std::strlen(text ? text : "")) + 1);
    }
    // Called on single fields, not on whole structures: their padding bytes could make the keys of
    // equal declarations differ, and a name would enter as a pointer instead of as text.
    template <class T> bool put_value(const T& value) { return put(&value, sizeof value); }
};

// A key of up to this many bytes is flattened on the stack, so that a hit allocates nothing;
// a longer one (long semantic names) uses the manager's allocator.
constexpr u32 stack_key_bytes = 2048;

} // namespace

// Writes the getter and the release function of one shader stage. The getter answers null without
// a device, on a device below the level, or without bytecode. Otherwise equal bytecode leads to
// one shared object, and each result has to be given back through the release function of the same
// stage, which works on the same cache.
#define KORVALIN_SHADER_CACHE(Type, name, cache, level, create)                                    \
    d3d11::Type* D3DResourceManager::name(const void* bytecode, u32 size) {                        \
        if (!stage_allowed(level) || !bytecode)                                                    \
            return nullptr;                                                                        \
        return cache.get(bytecode_key(bytecode, size), [&](d3d11::Type** out) {                    \
            return d3d_device_->create(bytecode, size, nullptr, out);                              \
        });                                                                                        \
    }                                                                                              \
    void D3DResourceManager::release_##name(d3d11::Type* shader) {                                 \
        cache.release(shader);                                                                     \
    }

// The number is the lowest feature level for the stage: none for vertex and pixel shaders, 10_0
// for geometry and compute shaders, 11_0 for hull and domain shaders, the two tessellation stages.
// On a lower device the getter gives null before it looks at the cache.
KORVALIN_SHADER_CACHE(VertexShader, vertex_shader, vertex_shaders_, 0, create_vertex_shader)
KORVALIN_SHADER_CACHE(HullShader, hull_shader, hull_shaders_, d3d11::feature_level::level_11_0,
                      create_hull_shader)
KORVALIN_SHADER_CACHE(DomainShader, domain_shader, domain_shaders_,
                      d3d11::feature_level::level_11_0, create_domain_shader)
KORVALIN_SHADER_CACHE(GeometryShader, geometry_shader, geometry_shaders_,
                      d3d11::feature_level::level_10_0, create_geometry_shader)
KORVALIN_SHADER_CACHE(PixelShader, pixel_shader, pixel_shaders_, 0, create_pixel_shader)
KORVALIN_SHADER_CACHE(ComputeShader, compute_shader, compute_shaders_,
                      d3d11::feature_level::level_10_0, create_compute_shader)

#undef KORVALIN_SHADER_CACHE

d3d11::GeometryShader* D3DResourceManager::geometry_shader_with_stream_output(
    const void* bytecode, u32 size, const d3d11::SoDeclarationEntry* entries, u32 count) {
    // With a count of 0 the entries may be null; the second part of the key is then just the 4
    // bytes of that count.
    if (!stage_allowed(d3d11::feature_level::level_10_0) || !bytecode || (count && !entries))
        return nullptr;
    // The declaration is part of the key: the same bytecode with another declaration, or with
    // none, is another shader.
    u8 stack[stack_key_bytes];
    KeyWriter writer{stack, stack_key_bytes};
    u32 components = 0;
    bool fits = writer.put_value(count);
    for (u32 i = 0; i < count && fits; ++i) {
        const d3d11::SoDeclarationEntry& entry = entries[i];
        // The name is written as text, since equal declarations may keep it at different
        // addresses. An entry named "POSITION" takes 4 + 9 + 4 + 1 + 1 + 1 = 20 bytes, on top of
        // the 4 bytes for the count.
        fits = writer.put_value(entry.Stream) && writer.put_text(entry.SemanticName) &&
               writer.put_value(entry.SemanticIndex) && writer.put_value(entry.StartComponent) &&
               writer.put_value(entry.ComponentCount) && writer.put_value(entry.OutputSlot);
        // One stride is passed on, that of output slot 0, so only its components count. A position
        // of 4 components and a normal of 3 give 7, hence a stride of 28 bytes. Entries for other
        // slots still take part in the key.
        if (entry.OutputSlot == 0)
            components += entry.ComponentCount;
    }
    // Unlike input_layout, this path does not move a long key to the allocator: a declaration that
    // needs more than 2048 bytes yields no shader, and the caller has to cope with null.
    if (!fits) {
        log_info(log_system, "A stream-output declaration of %u entries is too long to cache",
                 count);
        return nullptr;
    }
    SharedObjectKey key{static_cast<const u8*>(bytecode), size, stack, writer.size};
    u32 stride = 4 * components;
    // The object lands in the same cache as plain geometry shaders, so release_geometry_shader
    // gives it back. No stream goes on to the rasterizer: a pass with this shader fills its output
    // buffers and draws no pixels.
    return geometry_shaders_.get(key, [&](d3d11::GeometryShader** out) {
        return d3d_device_->create_geometry_shader_with_stream_output(
            bytecode, size, entries, count, &stride, 1, d3d11::so_no_rasterized_stream, nullptr,
            out);
    });
}

u32 D3DResourceManager::shader_references(const d3d11::Shader* shader) {
    u32 found = 0;
    auto count = [&](auto& cache) {
        using Object = typename std::remove_reference_t<decltype(cache)>::ObjectType;
        // Each cache holds one type of object, so the cast succeeds for the cache that fits the
        // shader and gives null for the others, which are passed over. A null shader fits none,
        // and the answer stays 0.
        if (auto* held = dynamic_cast<const Object*>(shader); held && !found)
            found = cache.references(held);
    };
    count(vertex_shaders_);
    count(hull_shaders_);
    count(domain_shaders_);
    count(geometry_shaders_);
    count(pixel_shaders_);
    count(compute_shaders_);
    return found;
}

d3d11::InputLayout* D3DResourceManager::input_layout(const InputLayoutKey& key) {
    if (!d3d_device_ || !key.vertex_shader || (key.element_count && !key.elements))
        return nullptr;
    // Main part: the shader's stage address; the rest: every element, names as text.
    u8 stack[stack_key_bytes];
    u8* bytes = stack;
    u32 capacity = stack_key_bytes;
    // Counted exactly as it is written further down: 4 bytes for the element count, then for each
    // element its name with the closing zero and six fields of 4 bytes. "POSITION" and "TEXCOORD"
    // together need 4 + 2 * (9 + 24) = 70 bytes. A field added to the writes must be added here
    // too, because the writer's answers are not checked there.
    u32 needed = 4;
    for (u32 i = 0; i < key.element_count; ++i) {
        const char* name = key.elements[i].SemanticName;
        needed += u32(std::strlen(name ? name : "")) + 1 + 6 * 4;
    }
    // Declared outside the block that fills it, since bytes points into it until get has returned.
    PodArray<u8> spilled(allocator_);
    if (needed > capacity) {
        if (!spilled.resize(needed))
            return nullptr;
        bytes = spilled.data();
        capacity = needed;
    }
    KeyWriter writer{bytes, capacity};
    writer.put_value(key.element_count);
    for (u32 i = 0; i < key.element_count; ++i) {
        const d3d11::InputElementDesc& element = key.elements[i];
        writer.put_text(element.SemanticName);
        writer.put_value(element.SemanticIndex);
        writer.put_value(element.Format);
        writer.put_value(element.InputSlot);
        writer.put_value(element.AlignedByteOffset);
        writer.put_value(element.InputSlotClass);
        writer.put_value(element.InstanceDataStepRate);
    }
    // The stage's address is the key, not its bytecode, so two stages with equal bytecode get a
    // layout each. The key points at the bytes of this local variable, which therefore has to last
    // until get has returned.
    const D3DShaderStage* stage = key.vertex_shader;
    SharedObjectKey cache_key{reinterpret_cast<const u8*>(&stage), sizeof stage, bytes,
                              writer.size};
    // Executors on worker threads may ask at the same time. Building the key touches only memory
    // of this call and its caller, so it needs no lock. Creation happens under the lock, so two
    // threads after the same layout end up sharing one instead of both making it.
    ScopedLock lock(input_layout_lock_);
    return input_layouts_.get(cache_key, [&](d3d11::InputLayout** out) {
        return d3d_device_->create_input_layout(key.elements, key.element_count, key.bytecode,
                                                key.bytecode_size, out);
    });
}

void D3DResourceManager::release_input_layout(d3d11::InputLayout* layout) {
    // Takes the lock itself; destroy, merge_input_layout and drop_input_layouts_of call it without
    // holding the lock.
    ScopedLock lock(input_layout_lock_);
    input_layouts_.release(layout);
}

u32 D3DResourceManager::input_layout_references(const d3d11::InputLayout* layout) {
    ScopedLock lock(input_layout_lock_);
    return input_layouts_.references(layout);
}

// Takes over the caller's reference to the layout: it is either stored in a new pair or given
// back, so a pair owns one reference. Example: two batches draw with the same declaration and
// stage and both get the same layout, 2 references; the first merge stores its own, the second
// finds the pair and releases, which leaves 1. As it changes entries that executors read, it must
// not run during a parallel dispatch.
void D3DResourceManager::merge_input_layout(u32 declaration, const D3DShaderStage* vertex_shader,
                                            d3d11::InputLayout* layout) {
    u32 index = checked_index(D3DPool::vertex_declaration, declaration, "merge_input_layout");
    if (index == no_index) {
        // The declaration went while the executor drew: its reference is no one's.
        release_input_layout(layout);
        return;
    }
    PodArray<InputLayoutPair>& pairs = vertex_declarations_.entries[index].pairs;
    for (const InputLayoutPair& pair : pairs) {
        if (pair.vertex_shader == vertex_shader && pair.layout == layout) {
            release_input_layout(layout);
            return;
        }
    }
    pairs.push_back({vertex_shader, layout});
}

// Has to run while the stage still exists, as destroy does it. It searches the whole pool, because
// a stage may have been drawn with several declarations. Freed entries are visited too, and their
// lists are empty.
void D3DResourceManager::drop_input_layouts_of(const D3DShaderStage* vertex_shader) {
    for (VertexDeclarationEntry& entry : vertex_declarations_.entries) {
        PodArray<InputLayoutPair>& pairs = entry.pairs;
        for (u32 i = 0; i < pairs.size(); ++i) {
            if (pairs[i].vertex_shader != vertex_shader)
                continue;
            release_input_layout(pairs[i].layout);
            // The last pair fills the gap, since lookups do not depend on the order of the pairs:
            // [A, B, C] without A becomes [C, B].
            pairs[i] = pairs.back();
            pairs.pop_back();
            break;
        }
    }
}

} // namespace korvalin
