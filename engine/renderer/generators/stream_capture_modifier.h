// StreamCaptureModifier: the "stream_capture" step of a resource generator. Every run copies one
// render target of the render configuration's global set into the next of three capture targets
// of its size and format, and queues that copy; the queue keeps the three latest copies, oldest
// first, so that a consumer can read a frame back a few frames after it was drawn without waiting
// for the GPU.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration (the capture targets are allocated in its setup resource
// context), run on the render thread, released with the generator set. Owns its three capture
// target descriptions. Failure: an input the global set lacks leaves the modifier out at parse
// (logged). The input is resolved at each run, so a swap chain's back buffer is captured from the
// swap chain current at that run.
#pragma once

#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource.h"

namespace korvalin {

class StreamCaptureModifier final : public GeneratorModifier {
public:
    static constexpr u32 ring_size = 3;

    explicit StreamCaptureModifier(ResourceGenerators& owner);

    // False, with a log, when the input is not a global target: the modifier is left out.
    bool parse(const BinaryConfigValue& config, const GeneratorServices& services,
               RenderResourceContext* create);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);
    // Empties the queue and releases the capture targets into context (may be null).
    void release(RenderResourceContext* context);

    // The queued copies, oldest first.
    u32 queued_count() const { return count_; }
    const SizedRenderTarget* queued(u32 i) const { return queue_[(first_ + i) % ring_size]; }

    SizedRenderTarget captures[ring_size];
    RenderResource* input = nullptr;
    RenderDevice* device = nullptr;

private:
    const SizedRenderTarget* queue_[ring_size] = {};
    u32 first_ = 0;
    u32 count_ = 0;
    u32 next_ = 0;
    bool allocated_ = false;
};

} // namespace korvalin
