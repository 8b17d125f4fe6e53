/*
 * Copies one global render target per run into a ring of capture targets and keeps track of the
 * order of the copies. parse describes the targets, run advances the ring and records the copy,
 * and release empties the queue and hands the targets back. next_ walks the targets themselves,
 * while first_ and count_ walk the queue of pointers to them.
 */
#include "renderer/generators/stream_capture_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/device/render_resource_set.h"
#include "renderer/resources/render_resource_context.h"

namespace korvalin {

StreamCaptureModifier::StreamCaptureModifier(ResourceGenerators&)
    : GeneratorModifier(modifier_stream_capture) {}

bool StreamCaptureModifier::parse(const BinaryConfigValue& config,
                                  const GeneratorServices& services,
                                  RenderResourceContext* create) {
    const char* name = config.get("input").to_string("");
    input =
        services.global_resources ? services.global_resources->find(IdHash32(name).id) : nullptr;
    if (!input) {
        log_info("ResourceGenerator",
                 "A stream_capture whose input \"%s\" is not a global render target is left out",
                 name);
        return false;
    }
    device = services.device;
    // Each capture follows the size and format of the one before it, the first the input's.
    for (u32 i = 0; i < ring_size; ++i) {
        SizedRenderTarget& capture = captures[i];
        capture.dependency = i == 0 ? input : &captures[i - 1];
        capture.w_scale = capture.h_scale = 1.0f;
        capture.width_align = capture.height_align = 1;
        capture.pixel_format = pixel_format_unset;
        if (create)
            create->allocate(&capture);
    }
    // Remembers whether the targets were allocated at all, so that release hands back only what
    // parse allocated.
    allocated_ = create != nullptr;
    return true;
}

void StreamCaptureModifier::run(RenderContext& context, u64 key, ResourceGeneratorParams& params) {
    RenderDevice* resolver = params.device ? params.device : device;
    // The run's own device wins over the one kept at parse; with neither, the input is used
    // unresolved.
    RenderResource* source = resolver ? resolver->resolve_resource(input, -1) : input;
    if (!source)
        return;
    // A full queue gives up its oldest entry first: from first_ 0 and count_ 3 it goes to 1 and 2,
    // and the new copy lands in slot (1 + 2) % 3 = 0, the one just given up.
    if (count_ == ring_size) {
        first_ = (first_ + 1) % ring_size;
        --count_;
    }
    SizedRenderTarget& capture = captures[next_];
    next_ = (next_ + 1) % ring_size;
    context.copy_resource(capture.handle, source->handle, key, nullptr);
    queue_[(first_ + count_) % ring_size] = &capture;
    ++count_;
}

void StreamCaptureModifier::release(RenderResourceContext* context) {
    // next_ stays where it is: the queue holds pointers, so its slots need not line up with the
    // capture indices.
    first_ = count_ = 0;
    if (!allocated_ || !context)
        return;
    for (SizedRenderTarget& capture : captures)
        context->release(&capture);
    allocated_ = false;
}

} // namespace korvalin
