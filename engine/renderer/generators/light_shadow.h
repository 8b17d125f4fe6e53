// Shadow views of local lights and the drawing of their shadow casters, shared by the shadow
// mapping steps of resource generators. render_light_shadow binds and clears a depth target and
// renders a spot light's one perspective view, or an omni light's six cube faces (each with its
// face index in the constant "rt_index"), into it; render_shadow_casters culls the render world's
// shadow casters against one shadow camera and draws the visible ones with the "shadow_caster"
// shader pass, in batches of at least 32 spread over jobs.
//
// Render thread, inside a generator run: every view and batch records into a render context of
// its own taken from the run's device and appended to the run's context list, so the caller
// dispatches them with the rest of the frame; the batches' resource contexts are dispatched and
// released before render_shadow_casters returns. The caller owns the culling-result array and
// reuses it every frame. Failure: nothing fails. A configuration without the "shadow_caster" pass
// draws no casters (its targets are still cleared); a spot light whose cone angle is 0 or less
// draws nothing and leaves the matrix as it was; other light types render nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "renderer/twins/cullable_objects.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
class RenderLight;
struct FrustumPlane;
struct RenderResource;
struct RenderViewportRect;
struct ResourceGeneratorParams;

// The near ranges of shadow views: the render settings "spot_shadow_near_range" and
// "omni_shadow_near_range".
struct ShadowNearRanges {
    f32 spot = 0.1f;
    f32 omni = 0.1f;
};

// An omni light's cube faces in order 0-5: forward (y), right (x) and up (z) of each face.
struct CubeFaceAxes {
    f32 forward[3];
    f32 right[3];
    f32 up[3];
};
extern const CubeFaceAxes cube_face_axes[6];

// keys: one for a spot light, six for an omni light (one per face). target: the depth target (a
// cube target for an omni light, its array slice the face). world_to_shadow (may be null)
// receives a spot view's view times projection times post_projection.
void render_light_shadow(const ShadowNearRanges& near_ranges, const u64* keys,
                         const RenderResource* target, const RenderLight& light,
                         ResourceGeneratorParams& params, Matrix4x4* world_to_shadow,
                         PodArray<CullResult>& results, const RenderViewportRect& rect,
                         const Matrix4x4& post_projection, bool no_clear);

// Culls the candidates (null: the render world's shadow-caster set) against the shadow camera,
// with the extra planes as a first test when given, adds the particle world's shadow-casting
// effects when particle_shadows is set, then the casters that are never culled, and draws them
// at key. The viewport camera chooses levels of detail. view: the context of the shadow view,
// whose pass slot the batches draw with.
void render_shadow_casters(RenderContext& view, u64 key, const RenderCamera& viewport_camera,
                           const RenderCamera& shadow_camera, ResourceGeneratorParams& params,
                           bool particle_shadows, PodArray<CullResult>& results,
                           const PodArray<CullEntry>* candidates, const FrustumPlane* extra_planes);

} // namespace korvalin
