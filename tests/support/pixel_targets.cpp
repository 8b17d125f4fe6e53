/*
 * Builds the targets, layers and configurations of the pixel tests and copies a drawn target back
 * to the CPU. Layers refer to their targets by hashed name, so the names a layer is given must be
 * the ones ForwardFrame registers. Sizes and formats are set when the targets are constructed;
 * their GPU resources come later from allocate, which records into one context and closes it.
 */
#include "tests/support/pixel_targets.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/d3d11/render_device_settings.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource_context.h"

namespace korvalin::test {

bool initialize_debug_device(D3DRenderDevice& device) {
    RenderDeviceSettings settings;
    settings.debug = true;
    return device.initialize(&settings);
}

void close_context(D3DRenderDevice& device, RenderResourceContext* context) {
    // The dispatch comes before the release, so the context's work is handed to the device while
    // the context is still held. The caller must not use the context afterwards.
    device.dispatch_resource_contexts(1, &context);
    device.release_resource_context(context);
}

RgbaImage read_colour(D3DRenderDevice& device, RenderTarget& target) {
    RgbaImage image;
    void* read = nullptr;
    // The block comes from the allocator passed in and belongs to this function, which frees it
    // after copying the texels out.
    device.read_texture(&target, &default_allocator(), &read, false);
    if (!read)
        return image;
    image.width = target.width;
    image.height = target.height;
    const u8* texels = static_cast<const u8*>(read);
    // Four bytes per texel with no padding between rows: a 64 by 32 target copies 8192 bytes. The
    // cast makes the product size_t rather than u32.
    image.pixels.assign(texels, texels + size_t(target.width) * target.height * 4);
    default_allocator().deallocate(read);
    return image;
}

ColourAndDepth::ColourAndDepth(u32 width, u32 height) {
    colour.pixel_format = 0;
    depth.pixel_format = 3;
    for (RenderTarget* target : {&colour, &depth}) {
        target->width = width;
        target->height = height;
    }
}

void ColourAndDepth::allocate(D3DRenderDevice& device,
                              std::initializer_list<RenderResource*> others) {
    RenderResourceContext* context = device.new_resource_context();
    context->allocate(&colour);
    context->allocate(&depth);
    for (RenderResource* resource : others)
        context->allocate(resource);
    close_context(device, context);
}

Layer pixel_test_layer(const char* name, u32 index, u32 sort_mode, bool targets, u32 clear_flags) {
    Layer layer;
    layer.name = IdHash32(name).id;
    layer.sort_mode = sort_mode;
    // The key starts at 1, so index 0 gives 1 << layer_shift and index 2 gives 3 << layer_shift.
    // Widening to u64 before the shift keeps the high bits.
    layer.sort_key = u64(index + 1) << sort_key::layer_shift;
    if (targets) {
        layer.render_targets[0] = IdHash32("back_buffer").id;
        layer.depth_stencil_target = IdHash32("depth").id;
    }
    layer.clear_flags = clear_flags;
    return layer;
}

void add_layer_config(LayerConfigs& configs, const char* name,
                      std::initializer_list<Layer> layers) {
    PodArray<Layer> list(default_allocator());
    for (const Layer& layer : layers)
        list.push_back(layer);
    configs.add(IdHash32(name).id, list);
}

// No device is passed in, so the targets have only their sizes and formats here; call
// targets.allocate before drawing. Layers built with targets set find these two by name.
ForwardFrame::ForwardFrame(u32 size, std::initializer_list<Layer> layers) : targets(size, size) {
    globals.set(IdHash32("back_buffer").id, &targets.colour);
    globals.set(IdHash32("depth").id, &targets.depth);
    add_layer_config(configs, "forward", layers);
    viewport_template.view.layer_config = IdHash32("forward").id;
    viewport_template.view.output_rt = IdHash32("back_buffer").id;
}

} // namespace korvalin::test
