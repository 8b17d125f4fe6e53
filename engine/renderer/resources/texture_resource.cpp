// Reading a texture resource's data. The resource-type callbacks, which reach the render context,
// the render globals and the resource manager, are in texture_resource_type.cpp, so that this
// reader stands on the foundation alone.
#include "renderer/resources/texture_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "renderer/core/render_globals.h"
#include "renderer/resources/dds_texture.h"

namespace korvalin {

// The order follows the archive: the image, then the category word, which selects how many levels
// to drop. The category is stored even when no settings are given.
bool read_texture_resource(TextureResource& texture, InputArchive& archive,
                           Allocator& pixel_allocator, const IdValueTable* settings, u64 name) {
    const char* error = nullptr;
    if (!read_dds_texture(texture, archive, pixel_allocator, &error)) {
        log_info("texture", "The texture %016llx is refused: %s", (unsigned long long)name, error);
        return false;
    }
    if (archive.bytes_left() < 4) {
        log_info("texture", "The texture %016llx has no category word: it counts as category 0",
                 (unsigned long long)name);
        texture.category = 0;
    } else {
        texture.category = archive.read_u32();
    }
    if (texture.image_type == 0 && settings)
        drop_top_mip_levels(texture, settings->get(texture.category));
    return true;
}

// A 64 by 64 texture with 7 levels and a count of 5 goes to 32 by 32, 16 by 16 and 8 by 8, then
// stops because the next side would be 4. That drops 3 and leaves 4 levels.
u32 drop_top_mip_levels(RenderTexture& texture, u32 count) {
    if (texture.image_type != 0)
        return 0;
    u32 dropped = 0;
    // Needing 3 levels before each drop is what leaves at least 2 afterwards.
    while (dropped < count && texture.mip_levels >= 3) {
        u32 w = texture.width / 2, h = texture.height / 2;
        if (w <= 4 || h <= 4 || w % 4 != 0 || h % 4 != 0)
            break;
        texture.width = w;
        texture.height = h;
        --texture.mip_levels;
        ++dropped;
    }
    if (dropped == 0)
        return 0;
    // Guards the unsigned subtraction: with no more pointers than dropped levels, it would wrap or
    // leave nothing, so the list becomes empty.
    u32 kept = texture.data.size() > dropped ? texture.data.size() - dropped : 0;
    // Moving forward is right for this overlapping shift, as each source lies above its
    // destination and is read before being overwritten. The pixel blocks themselves are not freed
    // here.
    for (u32 i = 0; i < kept; ++i)
        texture.data[i] = texture.data[i + dropped];
    texture.data.resize(kept);
    return dropped;
}

} // namespace korvalin
