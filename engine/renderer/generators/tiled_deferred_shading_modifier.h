// TiledDeferredShadingModifier: the "tiled_deferred_shading" step of a resource generator. It
// dispatches a compute program with one thread group per 16 x 16 tile of its output target and
// hands it every visible light of the run's render world in the constant buffer "Lights": the
// count, each light's world position, its screen circle and its colour. The program reaches its
// targets through its own resource variables; the modifier binds and unbinds no target.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread. Owns no GPU resources. Failure: a run
// whose output the run's set lacks records nothing (logged once per modifier); variables the
// program lacks are skipped, and no more lights are written than its arrays hold.
#pragma once

#include "renderer/core/draw_batch.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/shading/shader_manager.h"

namespace korvalin {

class RenderLight;

class TiledDeferredShadingModifier final : public GeneratorModifier {
public:
    static constexpr f32 tile_size = 16.0f;

    explicit TiledDeferredShadingModifier(ResourceGenerators& owner);
    ~TiledDeferredShadingModifier() override;

    void parse(const BinaryConfigValue& config, ShaderManager* shaders);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);

    ShaderInstanceCache shader;
    DrawBatch batch;
    u32 output = 0;
    bool missing_logged = false;
};

// A light's screen circle {x, y, radius} seen through a view and a projection (row vectors, view
// depth along y). The radius is that of a point 8 units off in view x and z at the light's depth,
// not of its reach; a light in the camera plane gets a huge radius rather than a division by 0.
void light_screen_circle(const f32 position[3], const Matrix4x4& view,
                         const Matrix4x4& projection, f32 circle[3]);

} // namespace korvalin
