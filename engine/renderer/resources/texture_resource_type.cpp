// The "texture" resource type's callbacks around read_texture_resource.
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/resources/texture_resource.h"
#include "resource/resource_manager.h"

namespace korvalin {

void* load_texture_resource(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                            RenderResourceContext* context, const EntryProperties*) {
    // The first argument is where the object is placed, the second goes to its constructor for the
    // pointer array.
    auto* texture = make_object<TextureResource>(allocator, allocator);
    if (!texture)
        return nullptr;
    // Without a renderer the texture exists, empty, so that look-ups by name still succeed.
    if (!context) {
        texture->handle = 0;
        return texture;
    }
    // Pixels come from the context's allocator, not the resource's, because the create command
    // will point to them until the context is reset.
    if (!read_texture_resource(*texture, archive, context->allocator(), render_texture_settings(),
                               name ? *name : 0)) {
        delete_object(allocator, texture);
        return nullptr;
    }
    // Comes after reading, since the create record copies the sizes and pointers left once top
    // levels are dropped.
    context->allocate(texture);
    return texture;
}

// The release has to precede the deletion because it reads the kind and handle from the record. It
// keeps no pointer to the record, so deleting it at once is fine.
void unload_texture_resource(void*, void* data, Allocator& allocator,
                             RenderResourceContext* context) {
    auto* texture = static_cast<TextureResource*>(data);
    if (!texture)
        return;
    if (context)
        context->release(texture);
    delete_object(allocator, texture);
}

TextureResource* texture_by_name(u64 name, const ResourceManager& resources) {
    TextureResource* texture = resources.get<TextureResource>(name);
    // Whatever look-up result does not count as present becomes a plain null for callers.
    return resource_present(texture) ? texture : nullptr;
}

} // namespace korvalin
