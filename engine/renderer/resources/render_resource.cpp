/*
 * Resets render target descriptions, derives the size of targets that follow another target, and
 * finds the memory behind a stream. Sizing walks the dependency chain through the registry and
 * fills in sizes on the way back, so a target scales one that has already been sized. Stream
 * lookups turn a source kind into an address without copying data.
 */
#include "renderer/resources/render_resource.h"

#include "renderer/resources/render_resource_registry.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// The next multiple of align at or above value; an alignment below 1 counts as 1.
u32 align_up(u32 value, u32 align) {
    if (align <= 1)
        return value;
    // The value must be at least 1, which scaled guarantees, as value - 1 would wrap at 0. With
    // align 16, 540 gives 16 * (539 / 16 + 1) = 544.
    return align * ((value - 1) / align + 1);
}

// Rounds up, so 1081 at 0.5 gives 541; a scale that is 0, negative or NaN fails the comparison and
// gives 1.
u32 scaled(u32 size, f32 scale) {
    f32 value = std::ceil(f32(size) * scale);
    return value >= 1.0f ? u32(value) : 1;
}

} // namespace

void RenderResource::init(RenderTarget& target, u32 kind) {
    target.kind = kind;
    target.handle = no_render_handle;
    target.pixel_format = pixel_format_unset;
    target.image_type = 0;
    target.reserved = 0;
    target.swap_chain = -1;
    target.usage = 0xFFFFFFFFu;
    target.cpu_access = 0xFFFFFFFFu;
    target.bind_flags = 0xFFFFFFFFu;
    target.sample_count = 1;
    target.sample_quality = 0;
    std::memset(target.clear_colour, 0, sizeof(target.clear_colour));
    target.multisampled = 0;
    target.reserved_byte = 0;
    target.hint_needs_clearing = 0;
    target.reserved_byte_2 = 0;
}

namespace {

void resolve_size_at(SizedRenderTarget& copy, RenderResourceRegistry& registry, u32 depth) {
    // A chain this long can only be a cycle of targets sized after each other.
    if (!copy.dependency || depth > max_size_chain)
        return;
    RenderResource* resolved = registry.resolve_resource(copy.dependency, copy.swap_chain);
    // Kinds 1 to 3 are the ones that begin with a RenderTarget, which the casts below rely on.
    if (!resolved || resolved->kind == render_resource_texture ||
        resolved->kind > render_resource_back_buffer)
        return;
    // The dependency is sized first, in the very object the registry returned, so the copy below
    // reads its updated size.
    if (resolved->kind == render_resource_sized_render_target)
        resolve_size_at(*static_cast<SizedRenderTarget*>(resolved), registry, depth + 1);
    const auto& dependency = *static_cast<const RenderTarget*>(resolved);
    copy.image_type = dependency.image_type;
    copy.reserved = dependency.reserved;
    copy.layers = dependency.layers;
    copy.mip_levels = dependency.mip_levels;
    copy.sample_count = dependency.sample_count;
    copy.sample_quality = dependency.sample_quality;
    // A format the copy set itself is kept; only the unset value is inherited.
    if (copy.pixel_format == pixel_format_unset)
        copy.pixel_format = dependency.pixel_format;
    copy.width = align_up(scaled(dependency.width, copy.w_scale), copy.width_align);
    copy.height = align_up(scaled(dependency.height, copy.h_scale), copy.height_align);
    copy.multisampled = copy.sample_count > 1 ? 1 : 0;
}

} // namespace

void RenderResource::resolve_size(SizedRenderTarget& copy, RenderResourceRegistry& registry) {
    resolve_size_at(copy, registry, 0);
}

u64 source_object_data(const void* source) {
    if (!source)
        return 0;
    u64 data;
    std::memcpy(&data, static_cast<const u8*>(source) + stream_source_pointer_offset, sizeof(data));
    return data;
}

u64 stream_data_address(const RenderResource& stream) {
    u32 source_kind;
    const void* source;
    if (stream.kind == render_resource_vertex_stream) {
        const auto& vertices = static_cast<const RenderVertexStream&>(stream);
        source_kind = vertices.source_kind;
        source = vertices.source;
    } else if (stream.kind == render_resource_index_stream) {
        const auto& indices = static_cast<const RenderIndexStream&>(stream);
        source_kind = indices.source_kind;
        source = indices.source;
    } else {
        return 0;
    }
    // A data source is its own address; an object source is followed at each call, so an array
    // that has grown since is found where it now lies.
    if (source_kind == stream_source_data)
        return reinterpret_cast<u64>(source);
    return source_kind == stream_source_object ? source_object_data(source) : 0;
}

} // namespace korvalin
