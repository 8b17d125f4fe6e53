// The resource type "texture": a DDS image (dds_texture.h) followed by the u32 IdHash32 of the
// texture's category, turned into a TextureResource, the kind-0 description the device creates
// the texture from. On load the largest mip levels of 2D textures are dropped as the texture
// settings give for the category.
//
// Threads: load runs on the resource loader thread, the other callbacks on the main thread
// (resource/resource_manager.h). Ownership: the TextureResource and its pointer array come from
// the type's allocator; the pixel data from the loader's render resource context, which keeps
// it until the creation has been executed. Failure: data that does not read as a texture is
// refused with a message naming the resource: the load gives null, so the resource is absent and
// look-ups get the type's default texture. A load that gets no memory gives null too.
#pragma once

#include "renderer/resources/render_resource.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class IdValueTable;
class InputArchive;
class RenderResourceContext;
class ResourceManager;

// Handle -1 until the context allocates it (0 when there is no renderer), format 37 until the
// image is read.
struct TextureResource : RenderTexture {
    explicit TextureResource(Allocator& allocator) : RenderTexture(allocator) {
        pixel_format = pixel_format_unset;
    }
};

// Reads the image into texture (pixels from pixel_allocator), then the category word, then drops
// top levels of a 2D texture as settings give (null: none). name only names the resource in
// messages. A missing category word counts as category 0, with a message. False when the image
// is refused (with a message); the texture then holds no pixel data.
bool read_texture_resource(TextureResource& texture, InputArchive& archive,
                           Allocator& pixel_allocator, const IdValueTable* settings, u64 name);

// Drops up to count of a 2D texture's largest levels, halving the sides each time, but stops
// before a largest level with a side of 4 or less or not a multiple of 4, or before fewer than 2
// levels would remain; the dropped levels' data pointers go. Returns the number dropped.
u32 drop_top_mip_levels(RenderTexture& texture, u32 count);

void* load_texture_resource(void* user, const u64* name, InputArchive& archive,
                            Allocator& allocator, RenderResourceContext* context,
                            const EntryProperties* properties);
// Releases the device texture through the context (when one is given) and frees the record; a
// null resource does nothing.
void unload_texture_resource(void* user, void* data, Allocator& allocator,
                             RenderResourceContext* context);

// The loaded "texture" resource of that name; a missing one gives the type's default, as the
// manager's look-up does (with its message), and null when there is none.
TextureResource* texture_by_name(u64 name, const ResourceManager& resources);

template <> struct ResourceTypeOf<TextureResource> {
    static constexpr const char* name = "texture";
};

} // namespace korvalin
