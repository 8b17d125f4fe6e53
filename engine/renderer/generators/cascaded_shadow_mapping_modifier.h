// CascadedShadowMappingModifier: the "cascaded_shadow_mapping" step of a resource generator. It
// renders the shadow of one directional light (its direction read from the shading environment)
// for the run's camera as slices: each slice covers a range of distances in front of the camera
// with an orthographic light view of its own, sized to the slice's corners so that turning the
// camera does not change it and moved in whole texels of its rectangle of the shadow target.
// After each slice its world-to-shadow matrix and light box go to materials or variables of the
// shading environment, where lighting and masking passes read them.
//
// Made, run and freed by its generator set (resource_generators.h): parsed on the main thread
// with the render configuration, run on the render thread; each slice records into a render
// context of its own appended to the run's list, one generator step each. Owns no GPU resources.
// Failure: a configuration without "light_direction", "slices", or a slice's "viewport" and depth
// range is left out at parse (logged). A zero light direction, or a run without a shading
// environment or camera, clears the slices and draws no casters; a slice whose output the run's
// set lacks is skipped (logged once per modifier).
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/generators/resource_generators.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class RenderCamera;

struct ShadowSlice {
    u32 output = 0;
    u32 output_color = 0; // 0: none
    u32 depth_range = 0;  // variable name; 0: the start and end below
    f32 depth_start = 0.0f;
    f32 depth_end = 0.0f;
    bool clear = true;
    u32 cutter_material = 0;
    u32 mask_material = 0;
    u32 exposed_variable = 0;
    f32 viewport[4] = {};
};

// What one slice's light view is.
struct ShadowSliceView {
    Vector3 corners[8]; // world space
    f32 radius;
    Vector3 centre;
    Matrix4x4 pose; // x, y (the light direction), z axes and the position, moved in texels
    f32 far_range;
};

class CascadedShadowMappingModifier final : public GeneratorModifier {
public:
    explicit CascadedShadowMappingModifier(ResourceGenerators& owner);

    // False, with a log, when a required key is missing: the modifier is left out.
    bool parse(const BinaryConfigValue& config);
    // Takes one step per slice from the counter.
    void run(u64 layer_key, u32* step, ResourceGeneratorParams& params);

    ResourceGenerators& generators;
    PodArray<ShadowSlice> slices;
    u32 direction_resource = 0;
    u32 direction_variable = 0;
    PodArray<CullResult> culling_results;
    bool missing_logged = false;
};

// The eight camera-space corners of the camera's frustum between distances d1 and d2 along its
// forward axis (y).
void frustum_slice_corners(const RenderCamera& camera, f32 d1, f32 d2, Vector3 corners[8]);

// The light view of a slice of the camera between start and end past its near plane, for a unit
// light direction, with a slice of texels[0] x texels[1] shadow texels (0: not snapped).
ShadowSliceView shadow_slice_view(const RenderCamera& camera, const Vector3& direction, f32 start,
                                  f32 end, const u32 texels[2]);

} // namespace korvalin
