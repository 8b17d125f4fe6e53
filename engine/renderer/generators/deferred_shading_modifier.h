// DeferredShadingModifier: the "deferred_shading" step of a resource generator. It adds the light
// of every visible omni and spot light of the run's render world to its output targets, each
// light drawn as a proxy mesh of one unit resource (a mesh per light type) that its shader shapes
// by the light's range. Lights that cast shadows, while the render setting
// "local_lights_cast_shadows" is on, draw with the type's ":SHADOW_MAPPING" shader: a spot light
// reads its tile of a shadow atlas step (atlased_shadow_mapping_modifier.h) when its type names
// one that gave it a tile this frame, else renders its own view into "shadow_map"; an omni light
// renders its six faces into "shadow_map_cube". A light's shadow views sort before its draw, and
// the draws follow the visible-light order (largest reach first), each at a sub-step of its own.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread. The batches name the proxy unit
// resource's own GPU resources, so that resource must stay loaded while the render configuration
// is. Failure: nothing fails. A type whose proxy mesh is not found draws nothing; a missing
// output or depth target skips the run and a missing shadow target skips that light's shadow
// (the light is drawn with the plain shader), each logged once per modifier.
#pragma once

#include "renderer/core/draw_batch.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class RenderLight;
class RenderMaterial;

class DeferredShadingModifier final : public GeneratorModifier {
public:
    static constexpr u32 max_outputs = 8;
    static constexpr u32 light_type_count = 2; // omni, spot

    // The variables a light's shader receives, in cursor order.
    enum LightVariable : u32 {
        light_position = 0,
        light_color,
        light_falloff,
        light_proxy_scale,
        light_spot_falloff,
        world_to_shadow_map,
        light_vector_to_shadow_map,
        light_variable_count,
    };

    // A shader found by name and the places of the light variables in its instance for the
    // run's pass, found again at every run.
    struct ShaderBinding {
        explicit ShaderBinding(Allocator& allocator) : shader(allocator) {}
        ShaderInstanceCache shader;
        ShaderVariableCursor cursors[light_variable_count];
    };

    struct LightTypeEntry {
        explicit LightTypeEntry(Allocator& allocator)
            : batch(allocator), bindings{ShaderBinding(allocator), ShaderBinding(allocator)} {}
        bool configured = false;
        bool has_geometry = false;
        DrawBatch batch;
        u32 proxy_mesh = 0;
        u32 shadow_modifier = 0;   // registry name of the atlas step; 0 none
        ShaderBinding bindings[2]; // plain, shadow mapping
    };

    explicit DeferredShadingModifier(ResourceGenerators& owner);
    ~DeferredShadingModifier() override;

    void parse(const BinaryConfigValue& config, const GeneratorServices& services);
    void run(RenderContext& context, u64 key, ResourceGeneratorParams& params);
    // A light's own shadow views: the whole target, cleared, no post-projection.
    void render_own_shadow(const ShadowNearRanges& near_ranges, const u64* keys,
                           const RenderResource* target, const RenderLight& light,
                           ResourceGeneratorParams& params, Matrix4x4* world_to_shadow);

    ResourceGenerators& generators;
    u32 outputs[max_outputs] = {};
    u32 depth_stencil_target = 0;
    LightTypeEntry entries[light_type_count];
    u64 proxy_geometry = 0;
    PodArray<CullResult> culling_results;
    bool missing_target_logged = false;
    bool missing_shadow_logged = false;
};

// The per-light values the light shaders read, as the modifier writes them.
struct DeferredLightValues {
    f32 position[3];
    f32 color[3];
    f32 falloff[3];
    f32 proxy_scale[3];
    f32 spot_falloff[3];
};
DeferredLightValues deferred_light_values(const RenderLight& light, const Matrix4x4& pose);

} // namespace korvalin
