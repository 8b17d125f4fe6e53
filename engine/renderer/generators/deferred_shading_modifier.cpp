/*
 * Lights the scene by drawing one proxy mesh per visible light into the output targets, with or
 * without shadows. parse() resolves targets, meshes and shaders from the configuration, and run()
 * relies on them. For a light, run() picks the entry of its type, settles where its shadow comes
 * from, turns its settings into shader values with deferred_light_values() and submits a draw. The
 * draw uses the light's own material or else the type's plain or shadow shader. A step counter in
 * the upper half of the sort key keeps a light's shadow views ahead of its draw.
 */
#include "renderer/generators/deferred_shading_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/generators/atlased_shadow_mapping_modifier.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// Sub-steps go into the upper 32 bits of the sort key, so step 3 adds 0x300000000. They are joined
// with OR, so the key handed to run() must have those bits clear for the steps to stay distinct
// and in order.
constexpr u32 sub_step_shift = 32;
constexpr u32 casts_shadows = 1;
constexpr u32 disabled = 2;
// The reach of an omni proxy past the light's range: the proxy sphere's faces must lie outside
// the range everywhere, and the sphere is drawn at twice this scale as its diameter.
constexpr f32 omni_proxy_margin = 1.074f;
// Used where a falloff range is empty, as when start and end are equal: a very steep slope instead
// of a division by zero.
constexpr f32 unbounded = 1.0e9f;

// Indexed by LightVariable, so the order must match the enum: run() looks up cursor v under name
// v, and a swapped pair would put one value in the place of another without an error.
const char* const light_variable_names[DeferredShadingModifier::light_variable_count] = {
    "light_position",
    "light_color",
    "light_falloff",
    "light_proxy_scale",
    "light_spot_falloff",
    "world_to_shadow_map",
    "light_vector_to_shadow_map",
};

// The pose with its axes normalised; an axis shorter than 0.0001 becomes zero.
Matrix4x4 normalised_pose(const Matrix4x4& world) {
    Matrix4x4 pose = world;
    for (u32 axis = 0; axis < 3; ++axis) {
        f32* a = pose.m[axis];
        f32 length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // The zero avoids dividing by a vanishing length. An axis (0, 2, 0) gets the scale 0.5 and
        // becomes (0, 1, 0). Row 3, the position, is left as it is.
        f32 scale = length < 0.0001f ? 0.0f : 1.0f / length;
        a[0] *= scale, a[1] *= scale, a[2] *= scale;
    }
    return pose;
}

// Rejects lights that would add nothing: disabled, without intensity, black or without reach. A
// falloff that starts beyond its end is rejected too, so the lights run() goes on with have a
// start at or before the end.
bool drawn_at_all(const LightSettings& s) {
    return !(s.flags & disabled) && s.intensity != 0.0f &&
           s.color.x + s.color.y + s.color.z != 0.0f && s.falloff_end != 0.0f &&
           s.falloff_start <= s.falloff_end;
}

// Clip space to texture space: x to x / 2 + 1/2, y to -y / 2 + 1/2.
Matrix4x4 clip_to_texture() {
    // Row 3 holds the translation, so points are row vectors and this matrix goes on the right of
    // a product. The clip corner (-1, 1) maps to (0, 0) and (1, -1) to (1, 1); depth passes
    // unchanged.
    Matrix4x4 map = Matrix4x4::identity();
    map.m[0][0] = 0.5f, map.m[1][1] = -0.5f;
    map.m[3][0] = 0.5f, map.m[3][1] = 0.5f;
    return map;
}

} // namespace

DeferredLightValues deferred_light_values(const RenderLight& light, const Matrix4x4& pose) {
    const LightSettings& s = light.settings;
    // Zeroed first, so a component that a light type does not set, such as the third proxy scale
    // of a spot light, is 0 and not garbage.
    DeferredLightValues v{};
    for (u32 i = 0; i < 3; ++i)
        v.position[i] = pose.m[3][i];
    v.color[0] = s.color.x * s.intensity;
    v.color[1] = s.color.y * s.intensity;
    v.color[2] = s.color.z * s.intensity;
    v.falloff[0] = s.falloff_start;
    // The reciprocal of the falloff's width: the distance past the start times this value runs
    // from 0 to 1. A start of 2 and an end of 10 give 1 / 8 = 0.125.
    v.falloff[1] =
        s.falloff_start < s.falloff_end ? 1.0f / (s.falloff_end - s.falloff_start) : unbounded;
    v.falloff[2] = s.falloff_exponent;
    if (s.type == light_omni) {
        // A range of 10 gives 10 * 1.074 * 2 = 21.48, the diameter of the proxy sphere.
        f32 scale = s.falloff_end * omni_proxy_margin * 2.0f;
        v.proxy_scale[0] = v.proxy_scale[1] = v.proxy_scale[2] = scale;
    } else {
        // A spot light's components are of different kinds: half the outer cone angle, then the
        // range as a length.
        v.proxy_scale[0] = s.spot_angle_end * 0.5f;
        v.proxy_scale[1] = s.falloff_end;
    }
    // The settings hold full cone angles while a cosine is measured from the cone's axis, hence
    // the halving. A start angle of pi / 2 gives cos(pi / 4) = 0.7071 and so 0.2929 as the first
    // falloff value.
    f32 cos_start = std::cos(s.spot_angle_start * 0.5f);
    f32 cos_end = std::cos(s.spot_angle_end * 0.5f);
    v.spot_falloff[0] = 1.0f - cos_start;
    v.spot_falloff[1] = cos_start > cos_end ? 1.0f - 1.0f / (cos_end - cos_start) : unbounded;
    v.spot_falloff[2] = s.spot_falloff_exponent;
    return v;
}

DeferredShadingModifier::DeferredShadingModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_deferred_shading),
      generators(owner), entries{LightTypeEntry(owner.allocator()),
                                 LightTypeEntry(owner.allocator())},
      culling_results(owner.allocator()) {}

DeferredShadingModifier::~DeferredShadingModifier() {
    for (LightTypeEntry& entry : entries)
        for (ShaderBinding& binding : entry.bindings)
            binding.shader.clear();
}

// Missing parts do not stop the parse. A null service is passed over, and a type without a mesh
// keeps has_geometry false, which makes run() leave out its draws. When a type is listed twice,
// the later element replaces the mesh and atlas name of the earlier one.
void DeferredShadingModifier::parse(const BinaryConfigValue& config,
                                    const GeneratorServices& services) {
    parse_generator_targets(config, outputs, max_outputs, depth_stencil_target);
    const char* proxy_name = config.get("proxy_geometry").to_string("");
    proxy_geometry = IdHash64(proxy_name).id;
    const void* unit =
        services.resources ? services.resources->get(IdHash64("unit").id, proxy_geometry) : nullptr;
    // A unit that is not present counts as no unit, so the mesh lookup below is not tried and the
    // types end up without geometry.
    if (!resource_present(unit))
        unit = nullptr;

    BinaryConfigValue types = config.get("light_types");
    for (u32 i = 0, n = types.size(); i < n; ++i) {
        BinaryConfigValue element = types.element(i);
        // Any type but "spot" configures the omni entry.
        const char* type = element.get("type").to_string("");
        LightTypeEntry& entry = entries[std::strcmp(type, "spot") == 0 ? light_spot : light_omni];
        // A type left out of the configuration keeps this false, and run() passes over its lights
        // before any shadow work.
        entry.configured = true;
        const char* mesh_name = element.get("proxy_mesh").to_string("");
        entry.proxy_mesh = IdHash32(mesh_name).id;
        const MeshData* mesh = unit && services.find_unit_mesh
                                   ? services.find_unit_mesh(unit, entry.proxy_mesh)
                                   : nullptr;
        entry.has_geometry = mesh != nullptr;
        // Emptied before the mesh is tested, so that an earlier element of the same type leaves no
        // resources behind when this one has no mesh.
        entry.batch.resources.clear();
        if (mesh) {
            generator_batch_from_mesh(*mesh, entry.batch);
        } else {
            log_info("ResourceGenerator",
                     "deferred_shading: the proxy unit \"%s\" has no mesh \"%s\"; lights of type "
                     "\"%s\" are not drawn",
                     proxy_name, mesh_name, type);
        }
        const char* shader = element.get("shader").to_string("");
        if (services.shaders) {
            services.shaders->find_shader(IdHash32(shader).id, entry.bindings[0].shader);
            // The shadow variant is found under a name of its own, the base name plus the suffix.
            // The suffix takes 15 characters, so base names of up to 240 fit the buffer; a longer
            // result is cut before it is hashed.
            char shadowed[256];
            std::snprintf(shadowed, sizeof shadowed, "%s:SHADOW_MAPPING", shader);
            services.shaders->find_shader(IdHash32(shadowed).id, entry.bindings[1].shader);
        }
        // Without this setting the name is 0, which run() takes as no atlas: shadowed spot lights
        // then render into "shadow_map" themselves.
        const char* atlas = element.get("atlased_shadow_mapping_modifier").to_string(nullptr);
        entry.shadow_modifier = atlas ? IdHash32(atlas).id : 0;
    }
}

// keys points to one sort key for a spot light and to six for an omni light, one per cube face.
// culling_results is scratch space shared by these calls, so two of them must not overlap.
void DeferredShadingModifier::render_own_shadow(const ShadowNearRanges& near_ranges,
                                                const u64* keys, const RenderResource* target,
                                                const RenderLight& light,
                                                ResourceGeneratorParams& params,
                                                Matrix4x4* world_to_shadow) {
    const RenderViewportRect whole{0, 0, 1, 1, 0, 1};
    render_light_shadow(near_ranges, keys, target, light, params, world_to_shadow, culling_results,
                        whole, Matrix4x4::identity(), false);
}

void DeferredShadingModifier::run(RenderContext& context, u64 key,
                                  ResourceGeneratorParams& params) {
    if (!params.world || params.world->visible_lights().empty())
        return;
    // The last element is the depth target, so one loop covers the outputs and the depth. A name
    // of 0 marks an unused slot and leaves a null target. A name without a target ends the run
    // here, before any state was recorded.
    RenderResource* targets[max_outputs + 1] = {};
    for (u32 slot = 0; slot <= max_outputs; ++slot) {
        u32 name = slot < max_outputs ? outputs[slot] : depth_stencil_target;
        targets[slot] = generator_render_target(params, name);
        if (name && !targets[slot]) {
            if (!missing_target_logged)
                log_info("ResourceGenerator",
                         "deferred_shading: no render target %08x in the set; the lights are "
                         "not drawn",
                         name);
            missing_target_logged = true;
            return;
        }
    }
    const bool shadows_on = generator_setting_bool("local_lights_cast_shadows", false);
    const ShadowNearRanges near_ranges{generator_setting_number("spot_shadow_near_range", 0.1f),
                                       generator_setting_number("omni_shadow_near_range", 0.1f)};

    const u32 pass_slot = context.pass_slot();
    // The constants depend on the pass slot, so the places are looked up before the first light is
    // drawn. Where the shader has no constants for this pass the cursors are reset, or they would
    // keep the places of an earlier run.
    for (LightTypeEntry& entry : entries) {
        for (ShaderBinding& binding : entry.bindings) {
            ShaderInstanceEntry pass = binding.shader.entry(pass_slot);
            for (u32 v = 0; v < light_variable_count; ++v) {
                if (pass.constants)
                    binding.cursors[v].init(IdHash32(light_variable_names[v]).id, *pass.constants);
                else
                    binding.cursors[v] = ShaderVariableCursor{};
            }
        }
    }
    // Binds all outputs and the depth target under the given key. The first call leaves the
    // viewport alone; the calls made for shadowed lights set it as well.
    auto bind_outputs = [&](u64 block_key, bool with_viewport) {
        context.begin_state_block(block_key);
        for (u32 slot = 0; slot < max_outputs; ++slot)
            context.set_render_target(slot, targets[slot], 0);
        context.set_depth_stencil_target(targets[max_outputs], 0);
        if (with_viewport) {
            const RenderViewportRect rect{params.viewport[0],    params.viewport[1],
                                          params.viewport[2],    params.viewport[3],
                                          params.depth_range[0], params.depth_range[1]};
            context.set_viewports(1, &rect);
        }
        context.end_state_block();
    };
    bind_outputs(key, false);

    const Matrix4x4 identity = Matrix4x4::identity();
    const Matrix4x4& view = params.camera ? params.camera->view : identity;
    const Matrix4x4& projection = params.camera ? params.camera->projection_matrix : identity;
    const PodArray<const RenderLight*>& lights = params.world->visible_lights();
    // Step 0 is the bare key, taken by the state block above. If the first light is an omni light
    // with its own cube, its faces take steps 1 to 6 and its draw step 7, and the next light goes
    // on from 8.
    u64 step = 1;
    for (u32 i = 0; i < lights.size(); ++i) {
        const RenderLight& light = *lights[i];
        const LightSettings& s = light.settings;
        // The type test also guards the index into entries, which has room for these two types.
        if (!drawn_at_all(s) || (s.type != light_omni && s.type != light_spot))
            continue;
        LightTypeEntry& entry = entries[s.type];
        if (!entry.configured)
            continue;
        // The scale is taken out of the light's transform, so a scaled light does not stretch its
        // proxy on top of light_proxy_scale.
        const Matrix4x4 pose = normalised_pose(light.world());
        bool shadowed = shadows_on && (s.flags & casts_shadows);

        // A tile of the atlas this frame: marked by the atlas step, whose address the bindings
        // hold under its registry name.
        const AtlasedShadowMappingModifier* atlas = nullptr;
        // A binding holds a plain number. published() is given the expected kind along with it
        // before the cast, and a null result is treated below as no atlas.
        if (entry.shadow_modifier && params.bindings) {
            auto bound = params.bindings->find(entry.shadow_modifier);
            if (bound != params.bindings->end())
                atlas = static_cast<const AtlasedShadowMappingModifier*>(
                    generators.published(bound->value, modifier_atlased_shadow_mapping));
        }
        // An omni light whose type reads an atlas draws plain and records no cube views: nothing
        // would sample them. A spot light reads the atlas only where it got a tile this frame.
        if (shadowed && s.type == light_omni && atlas && i < atlas->matrices.size())
            shadowed = false;
        // Tiles and matrices are indexed by the place in the visible-light list, so the atlas step
        // must have worked on the same list in the same order.
        const bool atlas_tile = atlas && atlas->has_tile(i);
        Matrix4x4 world_to_shadow = identity;
        f32 light_vector[3] = {};
        if (shadowed) {
            if (s.type == light_omni) {
                RenderResource* cube =
                    generator_render_target(params, IdHash32("shadow_map_cube").id);
                if (cube) {
                    u64 keys[6];
                    // The face keys are taken before the draw's key, so the six views sort ahead
                    // of the draw that samples them.
                    for (u64& face_key : keys)
                        face_key = key | (step++ << sub_step_shift);
                    render_own_shadow(near_ranges, keys, cube, light, params, nullptr);
                    const f32 far = s.falloff_end, near = near_ranges.omni;
                    // The first two values turn a distance z along a face's axis into perspective
                    // depth, as first + second / z. With near 0.1 and far 10 they are 1.0101 and
                    // -0.10101, which gives 0 at z = 0.1 and 1 at z = 10.
                    light_vector[0] = far / (far - near);
                    light_vector[1] = -near * far / (far - near);
                    light_vector[2] = near;
                } else {
                    shadowed = false;
                }
            } else if (atlas_tile) {
                world_to_shadow = atlas->matrices[i];
            } else {
                RenderResource* map = generator_render_target(params, IdHash32("shadow_map").id);
                if (map) {
                    const u64 shadow_key = key | (step++ << sub_step_shift);
                    Matrix4x4 view_projection = identity;
                    render_own_shadow(near_ranges, &shadow_key, map, light, params,
                                      &view_projection);
                    // With row vectors the left factor acts first: world to clip space, then clip
                    // to texture space. The atlas matrix above is used as it stands, without this
                    // step.
                    world_to_shadow = multiply_matrices(view_projection, clip_to_texture());
                } else {
                    shadowed = false;
                }
            }
            // shadowed was true on entry to this block, so false here means that a shadow target
            // was missing.
            if (!shadowed && !missing_shadow_logged) {
                log_info("ResourceGenerator",
                         "deferred_shading: no shadow target in the set; shadowed lights are "
                         "drawn without shadows");
                missing_shadow_logged = true;
            }
        }
        u64 draw_key = key | (step++ << sub_step_shift);
        // A shadow view has a target and viewport of its own. The outputs are bound again at the
        // draw's key, or the light would be drawn into its shadow map.
        if (shadowed)
            bind_outputs(draw_key, true);

        // Chosen after the shadow work, because a missing target has turned shadowed off by then
        // and the shadow shader would have no map to read.
        ShaderBinding& binding = entry.bindings[shadowed ? 1 : 0];
        const DeferredLightValues values = deferred_light_values(light, pose);
        // The type id is checked before the cast. An object of another type counts as no material,
        // and the light is drawn with the shader of its type.
        RenderMaterial* material = light.material && light.material->type_id == render_type_material
                                       ? static_cast<RenderMaterial*>(light.material)
                                       : nullptr;
        if (!entry.has_geometry)
            continue;
        if (material) {
            // The light's own material takes the values and draws with its own shader.
            RenderMaterial* writable = material;
            // The setters store the values in the material itself, so they have to run for this
            // light before its draw is submitted and its constants are filled.
            writable->set_vector3(IdHash32("light_position").id,
                                  {values.position[0], values.position[1], values.position[2]});
            writable->set_vector3(IdHash32("light_color").id,
                                  {values.color[0], values.color[1], values.color[2]});
            writable->set_vector3(IdHash32("light_falloff").id,
                                  {values.falloff[0], values.falloff[1], values.falloff[2]});
            writable->set_vector3(
                IdHash32("light_proxy_scale").id,
                {values.proxy_scale[0], values.proxy_scale[1], values.proxy_scale[2]});
            writable->set_vector3(
                IdHash32("light_spot_falloff").id,
                {values.spot_falloff[0], values.spot_falloff[1], values.spot_falloff[2]});
            // Handed over as it is, while the shader path below transposes the matrix before
            // writing it as raw floats.
            if (shadowed && s.type == light_spot)
                writable->set_matrix4x4(IdHash32("world_to_shadow_map").id, world_to_shadow);
            if (shadowed && s.type == light_omni)
                writable->set_vector3(IdHash32("light_vector_to_shadow_map").id,
                                      {light_vector[0], light_vector[1], light_vector[2]});
            ShaderInstanceEntry pass = material->cache.entry(pass_slot);
            if (!pass.instance || !pass.constants)
                continue;
            const bool own_keys = pass.instance->program && pass.instance->program->sort_word;
            u8* data = context.submit_draw(entry.batch, pass, own_keys ? 0 : draw_key, 0, 0.0f);
            if (data)
                generator_object_constants(pass, data, params, material, view, projection, pose);
            continue;
        }
        ShaderInstanceEntry pass = binding.shader.entry(pass_slot);
        // Null when the shader has no instance or constants for this pass, or when submit_draw()
        // gives no memory to fill; the light is then left out.
        u8* data = pass.instance && pass.constants
                       ? context.submit_draw(entry.batch, pass, draw_key, 0, 0.0f)
                       : nullptr;
        if (!data)
            continue;
        generator_object_constants(pass, data, params, nullptr, view, projection, pose);
        ShaderVariableCursor* cursors = binding.cursors;
        // The places were found once for the run, but the constants lie in the memory of this one
        // draw. The base must move before the writes below, or they would land in an earlier
        // light's constants.
        for (u32 v = 0; v < light_variable_count; ++v)
            cursors[v].data = data;
        generator_write_floats(cursors[light_position], values.position, 3);
        generator_write_floats(cursors[light_proxy_scale], values.proxy_scale, 3);
        generator_write_floats(cursors[light_color], values.color, 3);
        generator_write_floats(cursors[light_falloff], values.falloff, 3);
        generator_write_floats(cursors[light_spot_falloff], values.spot_falloff, 3);
        if (shadowed && s.type == light_spot) {
            f32 transposed[16];
            write_transposed(transposed, world_to_shadow);
            generator_write_floats(cursors[world_to_shadow_map], transposed, 16);
        }
        if (shadowed && s.type == light_omni)
            generator_write_floats(cursors[light_vector_to_shadow_map], light_vector, 3);
    }
}

} // namespace korvalin
