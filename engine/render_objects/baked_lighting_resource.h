// The resource "baked_lighting": one blob of 8 header bytes, a u32 unit count, then per unit
// (8-aligned from the blob's start) {u64 level id, u32 stream count, u32 unused} and its streams,
// each (4-aligned) a u32 mesh index, then (8-aligned) a 48-byte vertex stream description
// (RenderVertexStream: element count at byte 16, element size at 20, data pointer at 32) and its
// element count x element size bytes of data.
//
// The load reads the blob whole and checks that the walk stays inside it: every unit record and
// stream whole, every description a vertex stream (kind 5, mode 0) holding its own data; then it
// points each description at the bytes after it and gives it a handle in the load's context (-1
// without one), so the GPU streams exist from the load to the unload. A refused blob is logged
// by name and left missing. Load on the resource loader thread, unload on the main thread; the
// walk reads only the blob, on any thread.
#pragma once

#include "renderer/resources/render_resource.h"

#include <cstring>

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

void* load_baked_lighting_resource(void* user, const u64* name, InputArchive& archive,
                                   Allocator& allocator, RenderResourceContext* context,
                                   const EntryProperties* properties);
void unload_baked_lighting_resource(void* user, void* data, Allocator& allocator,
                                    RenderResourceContext* context);
// Null when size bytes at blob walk whole; else what is wrong (the load's check).
const char* check_baked_lighting(const u8* blob, u64 size);

// The size a loaded blob was read with, kept in the 16 bytes before it so every later walk stays
// bounded.
u64 baked_lighting_size(const void* loaded);

// Walks blob (size bytes): visit(level id, mesh index, description) for every stream. Null when
// the walk stays inside it; else the first fault, with nothing visited past it.
template <class Visit> const char* walk_baked_lighting(u8* blob, u64 size, Visit&& visit) {
    if (size < 12)
        return "it is shorter than its header";
    u32 unit_count;
    std::memcpy(&unit_count, blob + 8, 4);
    u64 at = 12;
    auto align = [](u64 offset, u64 to) { return (offset + to - 1) & ~(to - 1); };
    for (u32 u = 0; u < unit_count; ++u) {
        at = align(at, 8);
        if (at + 16 > size)
            return "a unit record runs past its end";
        u64 level_id;
        u32 stream_count;
        std::memcpy(&level_id, blob + at, 8);
        std::memcpy(&stream_count, blob + at + 8, 4);
        at += 16;
        for (u32 s = 0; s < stream_count; ++s) {
            at = align(at, 4);
            if (at + 4 > size)
                return "a stream runs past its end";
            u32 mesh;
            std::memcpy(&mesh, blob + at, 4);
            at = align(at + 4, 8);
            if (at + sizeof(RenderVertexStream) > size)
                return "a stream runs past its end";
            auto* stream = reinterpret_cast<RenderVertexStream*>(blob + at);
            if (stream->kind != render_resource_vertex_stream || stream->mode != 0 ||
                stream->source_kind != stream_source_data)
                return "a stream is not a vertex stream holding its own data";
            at += sizeof(RenderVertexStream);
            u64 bytes = u64(stream->vertex_count) * stream->stride;
            if (bytes > size - at)
                return "a stream's data runs past its end";
            visit(level_id, mesh, *stream);
            at += bytes;
        }
    }
    return nullptr;
}

// The same over a loaded blob.
template <class Visit> const char* walk_baked_lighting(u8* loaded, Visit&& visit) {
    return walk_baked_lighting(loaded, baked_lighting_size(loaded), visit);
}

} // namespace korvalin
