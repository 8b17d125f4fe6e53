// ComputeKernelModifier: the "compute_kernel" step of a resource generator. It dispatches the
// compute program of a material (looked up in the shading environment at every run) or of its
// own shader over a grid: each axis's extent is an integer or the width, height or depth of a
// named render target, divided by the axis's group size and taken up. Before the dispatch it
// unbinds all eight render-target slots, so a target the kernel writes as storage is no longer a
// colour output; its inputs reach the program as "input_textureN" with "input_textureN_size".
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread. Owns no GPU resources. Failure: a
// thread count that is absent or neither an integer nor a string, or a "thread_count_divider"
// that is not three positive integers, leaves the modifier out at parse (logged); a run whose
// input or thread-count target the run's set lacks records nothing (logged once per modifier).
#pragma once

#include "renderer/core/draw_batch.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/shading/shader_manager.h"

namespace korvalin {

class ComputeKernelModifier final : public GeneratorModifier {
public:
    explicit ComputeKernelModifier(ResourceGenerators& owner);
    ~ComputeKernelModifier() override;

    // False, with a log, for the counts and dividers above: the modifier is left out.
    bool parse(const BinaryConfigValue& config, ShaderManager* shaders);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);

    PodArray<u32> inputs;
    u32 material = 0;
    // Kept as parsed and read at every run, so a target's new size changes the grid.
    BinaryConfigValue thread_counts[3];
    u32 dividers[3] = {1, 1, 1};
    ShaderInstanceCache shader;
    DrawBatch batch;
    bool missing_logged = false;
};

} // namespace korvalin
