/*
 * Renders a directional light's shadow as a row of orthographic views, one per configured slice of
 * the camera's depth. Parsing turns the configuration into slice records and the name of the
 * direction variable. Each run reads the light direction once, then gives every slice a step of
 * the sort key and a context that binds, clears, draws and restores the viewport. Between the
 * clear and the casters the slice's depth range becomes a light box, and the box a world-to-shadow
 * matrix for later passes. Slices share the step counter and the culling results, so they are
 * handled strictly one after another.
 */
#include "renderer/generators/cascaded_shadow_mapping_modifier.h"

#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_shading_environment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// The light view starts this far behind the slice's centre, against the light direction, so
// casters standing between the light and the slice still fall inside the view.
constexpr f32 light_back_off = 250.0f;
constexpr f32 light_near_range = 0.1f;

// Set in the key of the closing viewport block. It makes that key larger than the slice's own, so
// the restore sorts after the block that opens the slice.
constexpr u64 restore_bit = u64(1) << 45;

Vector3 add(const Vector3& a, const Vector3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vector3 scaled(const Vector3& a, f32 s) {
    return {a.x * s, a.y * s, a.z * s};
}
f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
f32 length(const Vector3& a) {
    return std::sqrt(dot(a, a));
}
Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Poses hold their x, y and z axes in rows 0 to 2 and the position in row 3, so a point is
// transformed by summing scaled rows.
Vector3 row(const Matrix4x4& m, u32 r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}
// A length below 0.0001 gives the zero vector.
Vector3 normalised(const Vector3& a) {
    f32 l = length(a);
    return l < 0.0001f ? Vector3{0, 0, 0} : scaled(a, 1.0f / l);
}

// The box of the points: min and max per axis.
void bounds(const Vector3* points, u32 count, Vector3& low, Vector3& high) {
    // The first point seeds both ends, so count must be at least 1.
    low = high = points[0];
    for (u32 i = 1; i < count; ++i) {
        low = {std::min(low.x, points[i].x), std::min(low.y, points[i].y),
               std::min(low.z, points[i].z)};
        high = {std::max(high.x, points[i].x), std::max(high.y, points[i].y),
                std::max(high.z, points[i].z)};
    }
}

f32 number(const BinaryConfigValue& value, f32 fallback) {
    return value.to_float(fallback);
}

// Integers count as numbers here, so a depth written as 5 is accepted as well as 5.0.
bool has_number(const BinaryConfigValue& value) {
    return value.kind() == BinaryConfigKind::number || value.kind() == BinaryConfigKind::integer;
}

// An absent name becomes 0, which the rest of the code reads as "none".
u32 optional_name(const BinaryConfigValue& value) {
    const char* name = value.to_string(nullptr);
    return name ? IdHash32(name).id : 0;
}

// The light direction of the run: a variable of the environment, or a material's variable.
Vector3 light_direction(const ResourceGeneratorParams& params, u32 resource, u32 variable) {
    const RenderShadingEnvironment* environment = params.shading_environment;
    Vector3 d{0, 0, 0};
    if (!environment)
        return d;
    // Resource 0 means the variable belongs to the environment itself. A variable that is not
    // found leaves the zero vector, which makes the run clear its slices without drawing casters.
    if (!resource) {
        const ShaderVariable* found = environment->find_variable(variable);
        const u8* value = environment->variable_value(variable);
        if (found && value && found->type >= shader_vector3 && found->type <= shader_vector4)
            std::memcpy(&d, value, sizeof d);
    } else if (const RenderMaterial* material = environment->find_resource(resource)) {
        material->get_vector3(variable, d);
    }
    return normalised(d);
}

// The slice's {start, end}: a bound value, else the environment's variable, else {0, 0}; the
// configured pair without a variable.
void slice_depth_range(const ShadowSlice& slice, const ResourceGeneratorParams& params,
                       f32 range[2]) {
    range[0] = slice.depth_start, range[1] = slice.depth_end;
    if (!slice.depth_range)
        return;
    // From here the slice names a variable, so the configured pair no longer applies. If neither
    // lookup succeeds the range stays {0, 0} and does not fall back to that pair.
    range[0] = range[1] = 0.0f;
    if (params.bindings) {
        auto bound = params.bindings->find(slice.depth_range);
        if (bound != params.bindings->end()) {
            std::memcpy(range, &bound->value, 8);
            return;
        }
    }
    const RenderShadingEnvironment* environment = params.shading_environment;
    const ShaderVariable* found =
        environment ? environment->find_variable(slice.depth_range) : nullptr;
    const u8* value = environment ? environment->variable_value(slice.depth_range) : nullptr;
    // The range is two floats, so a variable smaller than 8 bytes is ignored instead of being read
    // past its end.
    if (found && value && shader_variable_size(*found) >= 8)
        std::memcpy(range, value, 8);
}

} // namespace

// The bits of the corner index choose its sides: bit 0 picks x, bit 1 picks z and bit 2 the
// distance. Corner 5 is therefore the right side (x1), the low z0 and the far distance d2.
void frustum_slice_corners(const RenderCamera& camera, f32 d1, f32 d2, Vector3 corners[8]) {
    const CameraProjection& p = camera.projection;
    for (u32 i = 0; i < 8; ++i) {
        const f32 d = i & 4 ? d2 : d1;
        f32 x0, x1, z0, z1;
        if (p.projection_type == 1) {
            // The perspective section grows with distance. With a field of view of 90 degrees,
            // distance 4 and aspect 2, the half height is 4 and the half width 8.
            const f32 half_height = d * std::tan(p.vertical_fov * 0.5f);
            const f32 half_width = half_height * camera.aspect;
            x0 = -half_width, x1 = half_width, z0 = -half_height, z1 = half_height;
        } else {
            // Without perspective the section is the same at both distances, and only x is scaled
            // by the aspect.
            x0 = camera.aspect * p.x_min, x1 = camera.aspect * p.x_max;
            z0 = p.z_min, z1 = p.z_max;
        }
        corners[i] = {i & 1 ? x1 : x0, d, i & 2 ? z1 : z0};
    }
}

// Fits a light view around one camera slice. The size comes from camera space, the placement from
// world space, and the position is then snapped to shadow texels so that shadow edges do not crawl
// as the camera moves.
ShadowSliceView shadow_slice_view(const RenderCamera& camera, const Vector3& d, f32 start, f32 end,
                                  const u32 texels[2]) {
    ShadowSliceView out;
    const f32 near = camera.projection.near_range;
    Vector3 local[8];
    frustum_slice_corners(camera, near + start, near + end, local);
    Vector3 low, high;
    bounds(local, 8, low, high);
    // Half the diagonal of the camera-space box, which depends on the projection and range but not
    // on the pose. For distances 2 to 4 with a 90 degree field of view and aspect 2, the box is 16
    // by 2 by 8, its diagonal 18 and the radius 9.
    out.radius = 0.5f * length(add(high, scaled(low, -1.0f)));
    const Matrix4x4& pose = camera.world_pose;
    for (u32 i = 0; i < 8; ++i) {
        const Vector3& c = local[i];
        out.corners[i] = add(add(add(scaled(row(pose, 0), c.x), scaled(row(pose, 1), c.y)),
                                 scaled(row(pose, 2), c.z)),
                             row(pose, 3));
    }
    // The bounds are reused, now for the world-space corners. They supply only the centre; taking
    // the radius from them would make it change as the camera turns.
    bounds(out.corners, 8, low, high);
    out.centre = scaled(add(low, high), 0.5f);

    // A direction along world x would make the reference axis vanish: world y stands in.
    Vector3 reference{1, 0, 0};
    // Removes from the reference axis its part along d, leaving a vector perpendicular to the
    // light. The axes depend on the light alone, so the texel grid does not rotate with the
    // camera.
    Vector3 z = add(reference, scaled(d, -d.x));
    if (length(z) < 0.0001f) {
        reference = {0, 1, 0};
        z = add(reference, scaled(d, -d.y));
    }
    z = normalised(z);
    // d and z are perpendicular unit vectors, so the cross product already has length 1.
    const Vector3 x = cross(d, z);
    const Vector3 camera_position = row(pose, 3);
    // Shifts the view along the camera's forward axis. If the centre lies on that axis 3 units
    // ahead and the radius is 9, the shift is 6, which puts the middle of the view 9 units ahead
    // of the camera.
    const f32 pull = out.radius - length(add(camera_position, scaled(out.centre, -1.0f)));
    Vector3 p = add(add(out.centre, scaled(d, -light_back_off)), scaled(row(pose, 1), pull));
    // A zero texel count or radius would give no usable texel size, so the position is then left
    // unsnapped.
    if (texels[0] && texels[1] && out.radius > 0.0f) {
        // One texel spans 2 * radius / texels world units, and the remainder is subtracted along
        // each light axis. With radius 8 and 16 texels a texel is 1 unit, so a coordinate of 5.3
        // moves to 5.0 and one of -5.3 to -5.0.
        const f32 ox = std::fmod(dot(x, p), 2.0f * out.radius / f32(texels[0]));
        const f32 oz = std::fmod(dot(z, p), 2.0f * out.radius / f32(texels[1]));
        p = add(p, add(scaled(x, -ox), scaled(z, -oz)));
    }
    // Finds how far the furthest corner lies past the centre along the light. The start value is
    // low enough for the first corner to replace it.
    f32 reach = -3.4e38f;
    for (const Vector3& corner : out.corners)
        reach = std::max(reach, dot(d, corner) - dot(d, out.centre));
    // The straight distance from p to the centre is at least its part along d, so adding the reach
    // keeps the furthest corner within the far plane even after the sideways shifts.
    out.far_range = length(add(p, scaled(out.centre, -1.0f))) + reach;
    out.pose = Matrix4x4::identity();
    const Vector3 axes[4] = {x, d, z, p};
    for (u32 r = 0; r < 4; ++r)
        out.pose.m[r][0] = axes[r].x, out.pose.m[r][1] = axes[r].y, out.pose.m[r][2] = axes[r].z;
    return out;
}

CascadedShadowMappingModifier::CascadedShadowMappingModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_cascaded_shadow_mapping), generators(owner),
      slices(owner.allocator()), culling_results(owner.allocator()) {}

bool CascadedShadowMappingModifier::parse(const BinaryConfigValue& config) {
    const char* direction = config.get("light_direction").to_string(nullptr);
    BinaryConfigValue list = config.get("slices");
    const char* missing = !direction                               ? "\"light_direction\""
                          : list.kind() != BinaryConfigKind::array ? "\"slices\""
                                                                   : nullptr;
    // Sized only when both required keys are present. The loop below then fills every record by
    // index.
    if (!missing && !slices.resize(list.size()))
        show_fatal_error("Out of memory for the shadow slices");
    for (u32 i = 0; !missing && i < list.size(); ++i) {
        BinaryConfigValue element = list.element(i);
        ShadowSlice& slice = slices[i];
        slice = ShadowSlice{};
        slice.output = IdHash32(element.get("output").to_string("")).id;
        slice.output_color = optional_name(element.get("output_color"));
        slice.depth_range = optional_name(element.get("depth_range"));
        BinaryConfigValue start = element.get("depth_start"), end = element.get("depth_end");
        // A slice needs a range variable or both numbers. Setting the message ends the loop before
        // the next element, though the rest of this one is still read, so a bad viewport replaces
        // the message.
        if (!slice.depth_range && !(has_number(start) && has_number(end)))
            missing = "a slice's \"depth_range\" or \"depth_start\" and \"depth_end\"";
        slice.depth_start = number(start, 0.0f);
        slice.depth_end = number(end, 0.0f);
        // Anything but false clears.
        BinaryConfigValue clears = element.get("clear");
        slice.clear = clears.kind() != BinaryConfigKind::boolean || clears.to_bool(true);
        slice.cutter_material = optional_name(element.get("cutter_material"));
        slice.mask_material = optional_name(element.get("mask_material"));
        slice.exposed_variable = optional_name(element.get("expose_world_to_shadow"));
        BinaryConfigValue viewport = element.get("viewport");
        if (viewport.size() != 4)
            missing = "a slice's \"viewport\" of four numbers";
        for (u32 c = 0; c < 4 && c < viewport.size(); ++c)
            slice.viewport[c] = number(viewport.element(c), 0.0f);
    }
    if (missing) {
        log_info("ResourceGenerator", "A cascaded_shadow_mapping modifier without %s is left out",
                 missing);
        return false;
    }
    // "resource:variable", or the variable alone.
    if (const char* colon = std::strchr(direction, ':')) {
        // Splits at the first colon: "sun:dir" gives the resource "sun" and the variable "dir".
        // Without a colon the resource stays 0, which selects the environment's own variable.
        direction_resource = generator_name_of(direction, u32(colon - direction));
        direction_variable = IdHash32(colon + 1).id;
    } else {
        direction_variable = IdHash32(direction).id;
    }
    return true;
}

void CascadedShadowMappingModifier::run(u64 layer_key, u32* step, ResourceGeneratorParams& params) {
    // Leaves before any step is taken, so the caller's counter does not move.
    if (!params.device)
        return;
    const Vector3 d = light_direction(params, direction_resource, direction_variable);
    const bool casts = (d.x != 0.0f || d.y != 0.0f || d.z != 0.0f) && params.camera;
    // Without a shader manager there is no caster pass, and the slices still clear their targets
    // and publish their matrices.
    const u32 pass = params.shader_manager
                         ? params.shader_manager->pass_index(IdHash32("shadow_caster").id, false)
                         : RenderContext::no_pass_slot;
    static const u32 world_to_shadow_map = IdHash32("world_to_shadow_map").id;
    static const u32 box_wtm = IdHash32("box_wtm").id;
    static const u32 box_scale = IdHash32("box_scale").id;
    static const u32 box_translation = IdHash32("box_translation").id;
    RenderShadingEnvironment* environment = params.shading_environment;

    // The step advances together with the index, also on continue, so a skipped slice keeps its
    // place and the keys of later slices do not shift.
    for (u32 i = 0; i < slices.size(); ++i, ++*step) {
        if (*step > generator_max_step) {
            generators.note_step_overflow();
            return;
        }
        const ShadowSlice& slice = slices[i];
        RenderResource* output = generator_render_target(params, slice.output);
        RenderResource* colour =
            slice.output_color ? generator_render_target(params, slice.output_color) : nullptr;
        if (!output || (slice.output_color && !colour)) {
            if (!missing_logged)
                log_info("ResourceGenerator",
                         "cascaded_shadow_mapping: a slice's target is not in the set; that "
                         "slice is skipped");
            missing_logged = true;
            continue;
        }
        // The step sits in its own field of the key, which keeps the slices in configured order
        // within the layer.
        const u64 k = layer_key | (u64(*step) << generator_step_shift);
        RenderContext* context = params.device->new_context();
        if (!context)
            show_fatal_error("Out of memory for the shadow slices");
        context->set_layer_config(params.layer_config, params.resource_set);
        context->set_pass_slot(pass);
        // Listed before the casters' batches: at equal keys the slice's binding and clear must
        // come first when the contexts are gathered and sorted.
        u32 before = params.contexts.size();
        params.contexts.push_back(context);
        if (params.contexts.size() == before)
            show_fatal_error("Out of memory for the shadow slices");

        // The viewport holds fractions of the target, as x, y, width and height.
        const RenderViewportRect rect{
            slice.viewport[0], slice.viewport[1], slice.viewport[2], slice.viewport[3], 0.0f, 1.0f};
        context->begin_state_block(k);
        context->set_viewports(1, &rect);
        // Only these resource kinds are cast to RenderTarget. The zero clear colour is stored on
        // the target itself, not in the context.
        if (colour && colour->kind <= render_resource_back_buffer &&
            colour->kind >= render_resource_render_target) {
            auto* target = static_cast<RenderTarget*>(colour);
            std::fill(target->clear_colour, target->clear_colour + 4, 0.0f);
        }
        context->set_render_target(0, colour, 0);
        // Colour slots 1 to 7 are emptied so that outputs bound by earlier steps are not written
        // along with the shadow depth.
        for (u32 slot = 1; slot < 8; ++slot)
            context->set_render_target(slot, nullptr, 0);
        context->set_depth_stencil_target(output, 0);
        if (slice.clear)
            context->clear(clear_depth | clear_stencil | (colour ? u32(clear_colour) : 0u));
        context->end_state_block();

        if (casts) {
            f32 range[2];
            slice_depth_range(slice, params, range);
            u32 size[3];
            generator_resource_size(output, size);
            // Snapping needs the texels of this slice's rectangle, not of the whole target: a 2048
            // wide target with a viewport width of 0.5 gives 1024.
            const u32 texels[2] = {u32(f32(size[0]) * slice.viewport[2]),
                                   u32(f32(size[1]) * slice.viewport[3])};
            const ShadowSliceView view =
                shadow_slice_view(*params.camera, d, range[0], range[1], texels);
            // An orthographic box reaching one radius to each side of the light's axis and from
            // the near range to the slice's far range. Type 0 takes the branch without
            // perspective, so the field of view is 0.
            const CameraProjection projection{
                light_near_range, view.far_range, 0.0f,        -view.radius,
                view.radius,      -view.radius,   view.radius, 0};
            RenderCamera light_camera(projection, view.pose);
            light_camera.update_view_projection(1.0f, 1.0f, 1.0f);
            // Maps clip space to the slice's rectangle, with y flipped because texture rows run
            // downwards. For the viewport {0.5, 0, 0.5, 1}, x from -1 to 1 becomes 0.5 to 1, and y
            // = 1 becomes 0.
            Matrix4x4 to_slice = Matrix4x4::identity();
            to_slice.m[0][0] = slice.viewport[2] * 0.5f;
            to_slice.m[3][0] = slice.viewport[0] + slice.viewport[2] * 0.5f;
            to_slice.m[1][1] = -slice.viewport[3] * 0.5f;
            to_slice.m[3][1] = slice.viewport[1] + slice.viewport[3] * 0.5f;
            // Points are row vectors, so the product reads left to right: world to view, view to
            // clip, clip to rectangle.
            const Matrix4x4 world_to_shadow = multiply_matrices(
                multiply_matrices(light_camera.view, light_camera.projection_matrix), to_slice);

            RenderMaterial* mask = environment && slice.mask_material
                                       ? environment->find_resource(slice.mask_material)
                                       : nullptr;
            if (mask)
                mask->set_matrix4x4(world_to_shadow_map, world_to_shadow);
            if (environment && slice.exposed_variable)
                environment->constants.set_matrix(slice.exposed_variable, world_to_shadow);
            RenderMaterial* cutter = environment && slice.cutter_material
                                         ? environment->find_resource(slice.cutter_material)
                                         : nullptr;
            // Describes the light box to the cutter: the radius across, the far range along the
            // light (y), and an offset by the near range on that same axis.
            if (cutter) {
                cutter->set_matrix4x4(box_wtm, view.pose);
                cutter->set_vector3(box_scale, {view.radius, view.far_range, view.radius});
                cutter->set_vector3(box_translation, {0.0f, light_near_range, 0.0f});
            }
            // Casters are culled against the light's frustum, while the run's camera is passed
            // along as well. The result array is a member, so each slice reuses it.
            if (pass != RenderContext::no_pass_slot)
                render_shadow_casters(*context, k, *params.camera, light_camera, params, true,
                                      culling_results, nullptr, light_camera.frustum);
        }

        // Puts back the run's own viewport and depth range, since draws sorted after this slice
        // would otherwise land in its rectangle.
        const RenderViewportRect restore{params.viewport[0],    params.viewport[1],
                                         params.viewport[2],    params.viewport[3],
                                         params.depth_range[0], params.depth_range[1]};
        context->begin_state_block(k | restore_bit);
        context->set_viewports(1, &restore);
        context->end_state_block();
    }
}

} // namespace korvalin
