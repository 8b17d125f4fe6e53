// MeshRendererModifier: the "mesh_renderer" step of a resource generator. It draws one mesh of a
// unit resource, found when the render configuration is parsed, with a material of the shading
// environment into named render targets, seen through the run's camera, at its place in the
// generator's order and apart from the scene's render objects. It sets no viewport and clears
// nothing: it draws with the viewport in force.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread. The batch names the unit resource's
// own GPU resources, so the unit resource must stay loaded while the render configuration is.
// Failure: a unit resource that is not loaded or has no mesh of that name leaves the modifier out
// at parse (logged); a run without the material, or whose output or depth target the run's set
// lacks, records nothing (each logged once per modifier).
#pragma once

#include "renderer/core/draw_batch.h"
#include "renderer/generators/resource_generators.h"

namespace korvalin {

class MeshRendererModifier final : public GeneratorModifier {
public:
    static constexpr u32 max_outputs = 8;

    explicit MeshRendererModifier(ResourceGenerators& owner);

    // False, with a log, when the mesh is not found: the modifier is left out.
    bool parse(const BinaryConfigValue& config, const GeneratorServices& services);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);

    u32 outputs[max_outputs] = {};
    u32 depth_stencil_target = 0;
    u64 unit_resource = 0;
    u32 material = 0;
    u32 mesh = 0;
    DrawBatch batch;
    bool missing_target_logged = false;
    bool missing_material_logged = false;
};

} // namespace korvalin
