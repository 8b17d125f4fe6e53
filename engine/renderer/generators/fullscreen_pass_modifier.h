// FullscreenPassModifier: the "fullscreen_pass" step of a resource generator. It binds up to
// eight named render targets and a depth-stencil target, clears them when asked, sets the
// viewport (the camera's rectangle, or the whole target), hands its input render targets to the
// shader as textures with their sizes ("input_textureN", "input_textureN_size",
// "inv_input_textureN_size") and draws one oversized triangle or a quad, the quad optionally
// limited to a destination rectangle. It draws with a material of the shading environment (or
// one a loop bound by name) when one of its "material" name is found, else with its own shader.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread. Owns its vertex stream and vertex
// declaration, made in the load's resource context and released in the release's. Failure:
// nothing fails. A run whose output, depth or input target the run's set lacks records nothing
// (logged once per pass); shader variables the shader lacks are skipped; a bound value is taken
// for a material only when it is one of the environment's materials.
#pragma once

#include "renderer/core/draw_batch.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_manager.h"

namespace korvalin {

class FullscreenPassModifier final : public GeneratorModifier {
public:
    static constexpr u32 max_outputs = 8;
    static constexpr u32 vertex_size = 20; // position x, y, z, then u, v

    explicit FullscreenPassModifier(ResourceGenerators& owner);
    ~FullscreenPassModifier() override;

    // False, with a log, for a "dest_rect" of fewer than four numbers: the pass is left out.
    bool parse(const BinaryConfigValue& config, ShaderManager* shaders,
               RenderResourceContext* create);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);
    // Releases the vertex stream and declaration into context (may be null).
    void release(RenderResourceContext* context);

    // Fills the vertex data for the triangle, the quad or the destination rectangle's quad.
    void build_geometry();

    RenderVertexStream vertex_stream;
    RenderVertexDeclaration vertex_declaration;
    PodArray<f32> vertex_data;
    u32 outputs[max_outputs] = {};
    u32 depth_stencil_target = 0;
    u32 clear_flags = 0;
    PodArray<u32> inputs;
    u32 material = 0;
    // An instance count, or the IdHash32 of a bound variable's name.
    u32 instances = 0;
    bool instances_named = false;
    ShaderInstanceCache shader;
    DrawBatch batch;
    f32 cached_viewport[6] = {};
    bool respect_src_viewport = true;
    bool respect_dest_viewport = true;
    bool draw_as_quad = false;
    bool has_dest_rect = false;
    f32 dest_rect[4] = {};
    bool missing_logged = false;

private:
    // Logs, the first time, that the target of that name is missing.
    void skip_missing(u32 name);
};

} // namespace korvalin
