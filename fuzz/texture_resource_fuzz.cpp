// Feeds arbitrary bytes to the "texture" resource reader (DDS image, then the category word), in
// both byte orders (byte 0 chooses), then drops as many top levels as the last byte's low bits
// ask. An accepted texture's every surface is read to its last byte; anything
// else than a clean refusal is a fault.
#include "fuzz/fuzz_archive.h"
#include "renderer/core/pixel_format.h"
#include "renderer/resources/texture_resource.h"
#include "renderer/resources/tracking_allocator.h"

#include <cstdlib>

using namespace korvalin;

namespace {

volatile u32 sink;

u32 half(u32 side) {
    return side > 1 ? side / 2 : 1;
}

// Touches the first and last byte of a surface of that size.
void touch(u64 address, u64 bytes) {
    const u8* surface = reinterpret_cast<const u8*>(address);
    sink = sink + surface[0] + surface[bytes - 1];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 2 || size > 1 << 22)
        return 0;
    Allocator& allocator = fuzz_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    TrackingAllocator pixels(allocator);
    TextureResource texture(allocator);
    if (!read_texture_resource(texture, archive, pixels, nullptr, 1)) {
        if (!texture.data.empty() || pixels.block_count() != 0)
            std::abort();
        return 0;
    }
    drop_top_mip_levels(texture, data[size - 1] & 15);

    const bool compressed = pixel_format_block_compressed(texture.pixel_format);
    const u32 element = pixel_format_block_bytes(texture.pixel_format);
    auto bytes = [&](u32 w, u32 h) {
        return compressed ? u64((w + 3) / 4) * ((h + 3) / 4) * element : u64(w) * h * element;
    };
    u32 index = 0;
    const u32 faces = texture.image_type == 1 ? 1 : texture.depth;
    for (u32 face = 0; face < faces; ++face) {
        u32 w = texture.width, h = texture.height, d = texture.image_type == 1 ? texture.depth : 1;
        for (u32 level = 0; level < texture.mip_levels; ++level) {
            for (u32 slice = 0; slice < d; ++slice) {
                if (index >= texture.data.size())
                    std::abort();
                touch(texture.data[index++], bytes(w, h));
            }
            w = half(w);
            h = half(h);
            d = half(d);
        }
    }
    if (index != texture.data.size())
        std::abort();
    return 0;
}
