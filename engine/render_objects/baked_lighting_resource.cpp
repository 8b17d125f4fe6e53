/*
 * Loads a baked lighting blob into one block that also remembers its size, and turns its stream
 * descriptions into live GPU streams. The load walks the blob twice: first to check it without
 * changing it, then to patch each description and allocate its stream. The unload walks it again
 * to release the streams before freeing the block.
 */
#include "render_objects/baked_lighting_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/resources/render_resource_context.h"

namespace korvalin {

namespace {

// A multiple of 16, so the blob keeps the block's alignment and 8-aligned offsets in it are
// 8-aligned addresses.
constexpr u64 blob_head = 16;
constexpr u32 no_handle = 0xFFFFFFFFu;

} // namespace

u64 baked_lighting_size(const void* loaded) {
    u64 size;
    std::memcpy(&size, static_cast<const u8*>(loaded) - blob_head, sizeof size);
    return size;
}

const char* check_baked_lighting(const u8* blob, u64 size) {
    // A visitor that writes nothing leaves the bytes as they are.
    return walk_baked_lighting(const_cast<u8*>(blob), size, [](u64, u32, RenderVertexStream&) {});
}

void* load_baked_lighting_resource(void*, const u64* name, InputArchive& archive,
                                   Allocator& allocator, RenderResourceContext* context,
                                   const EntryProperties*) {
    u64 size = archive.bytes_left();
    const char* fault = size > 0xFFFFFFFFu ? "it is too large" : nullptr;
    u8* block =
        fault ? nullptr : static_cast<u8*>(allocator.allocate(blob_head + size, 16).pointer);
    if (!fault && (!block || !archive.read(block + blob_head, size)))
        fault = "its bytes cannot be read";
    if (!fault) {
        std::memcpy(block, &size, sizeof size);
        // Checked before any description is patched, so a refused blob has no streams to release.
        fault = check_baked_lighting(block + blob_head, size);
    }
    if (fault) {
        log_info("BakedLighting", "Baked lighting %s refused: %s",
                 IdHash64::to_string(IdHash64(*name)), fault);
        allocator.deallocate(block);
        return nullptr;
    }
    walk_baked_lighting(block + blob_head, size, [&](u64, u32, RenderVertexStream& stream) {
        // The data follows its 48-byte description: one at offset 0x40 points to 0x70.
        stream.source = &stream + 1;
        stream.handle = no_handle;
        if (context)
            context->allocate(&stream);
    });
    return block + blob_head;
}

void unload_baked_lighting_resource(void*, void* data, Allocator& allocator,
                                    RenderResourceContext* context) {
    if (!data)
        return;
    auto* blob = static_cast<u8*>(data);
    walk_baked_lighting(blob, [&](u64, u32, RenderVertexStream& stream) {
        if (context && stream.handle != no_handle)
            context->release(&stream);
    });
    // The allocator gave out the block's start, 16 bytes before the pointer the load returned.
    allocator.deallocate(blob - blob_head);
}

} // namespace korvalin
