/*
 * Packs the shadow maps of visible spot lights into tiles of one atlas, row by row, and records
 * for each light the matrix from world space to its tile. parse reads the settings; run publishes
 * this object in the bindings, resets the per-light arrays, clears the atlas if asked and renders
 * the chosen lights. matrices and tiled are indexed by position in the world's visible light list,
 * so they belong to that run's list.
 */
#include "renderer/generators/atlased_shadow_mapping_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/device/render_context.h"
#include "renderer/generators/light_shadow.h"
#include "renderer/twins/render_light.h"
#include "renderer/world/render_world.h"

namespace korvalin {

namespace {

constexpr u32 sub_step_shift = 36;

} // namespace

AtlasedShadowMappingModifier::AtlasedShadowMappingModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_atlased_shadow_mapping), matrices(owner.allocator()),
      tiled(owner.allocator()), culling_results(owner.allocator()) {
    matrices.resize(initial_matrices);
    tiled.resize(initial_matrices);
    for (u32 i = 0; i < matrices.size(); ++i)
        matrices[i] = Matrix4x4::identity(), tiled[i] = 0;
}

void AtlasedShadowMappingModifier::parse(const BinaryConfigValue& config) {
    BinaryConfigValue resolution = config.get("max_resolution");
    for (u32 i = 0; i < 2; ++i)
        max_resolution[i] = u32(resolution.element(i).to_int(0));
    output = IdHash32(config.get("output").to_string("")).id;
    BinaryConfigValue clears = config.get("clear");
    // Accepts a boolean or a number: 1 clears, while 0 or a missing key does not.
    clear = clears.kind() == BinaryConfigKind::boolean ? clears.to_bool(false)
                                                       : clears.to_float(0.0f) != 0.0f;
    const char* name = config.get("registry_name").to_string(nullptr);
    registry_name = name ? IdHash32(name).id : 0;
    padding = u32(config.get("padding").to_int(0));
}

void AtlasedShadowMappingModifier::run(RenderContext& context, u64 key,
                                       ResourceGeneratorParams& params) {
    const ShadowNearRanges near_ranges{generator_setting_number("spot_shadow_near_range", 0.1f),
                                       generator_setting_number("omni_shadow_near_range", 0.1f)};
    RenderResource* atlas = generator_render_target(params, output);
    // Done before the early returns, so the object can be found even when no light gets a tile.
    // The binding holds a bare address.
    if (registry_name && params.bindings) {
        auto bound = params.bindings->find_or_insert(registry_name);
        if (bound != params.bindings->end())
            bound->value = u64(reinterpret_cast<uintptr_t>(this));
    }
    const PodArray<const RenderLight*>* lights =
        params.world ? &params.world->visible_lights() : nullptr;
    if (!lights || lights->empty())
        return;
    // Every slot starts the run without a tile; growth adds such slots too.
    u32 n = lights->size();
    if (!matrices.resize(n) || !tiled.resize(n)) {
        // An empty tiled marks no light as having a tile.
        tiled.clear();
        return;
    }
    for (u32 i = 0; i < n; ++i)
        matrices[i] = Matrix4x4::identity(), tiled[i] = 0;
    if (!atlas) {
        if (!missing_logged)
            log_info("ResourceGenerator",
                     "atlased_shadow_mapping: no render target %08x in the set; no light gets a "
                     "tile",
                     output);
        missing_logged = true;
        return;
    }

    if (clear) {
        // Clears the whole atlas once under the bare key; tile steps start at 1, so no tile adds
        // an empty step to it.
        context.begin_state_block(key);
        for (u32 slot = 0; slot < 8; ++slot)
            context.set_render_target(slot, nullptr, 0);
        context.set_depth_stencil_target(atlas, 0);
        context.clear(clear_depth);
        context.end_state_block();
    }
    u32 size[3];
    generator_resource_size(atlas, size);
    const f32 width = f32(size[0]), height = f32(size[1]);
    // Tile size as a fraction of the atlas: 512 by 512 in 2048 by 1024 gives 0.25 and 0.5, so two
    // rows of four.
    const f32 tu = f32(max_resolution[0]) / width, tv = f32(max_resolution[1]) / height;
    // The view shrinks inside its tile by the padding on each side, as a fraction of the tile:
    // a 512-texel tile with padding 8 keeps its content in the inner 496 texels.
    Matrix4x4 post_projection = Matrix4x4::identity();
    for (u32 axis = 0; axis < 2; ++axis)
        if (max_resolution[axis])
            post_projection.m[axis][axis] = 1.0f - 2.0f * f32(padding) / f32(max_resolution[axis]);

    f32 u = 0.0f, v = 0.0f;
    u64 step = 1;
    for (u32 i = 0; i < n; ++i) {
        // With tu 0.25 the fifth tile would end at 1.25, so it starts the next row. Once no row
        // fits, the remaining lights keep tiled at 0.
        if (u + tu > 1.0f) {
            v += tv, u = 0.0f;
            if (v + tv > 1.0f)
                break;
        }
        const LightSettings& s = (*lights)[i]->settings;
        // A light passed over here leaves u alone, so it wastes no tile.
        if (!(s.flags & 1) || (s.flags & 2) || s.type != light_spot)
            continue;
        // step is 64 bits wide because it is shifted by 36.
        const u64 k = key | (step++ << sub_step_shift);
        const RenderViewportRect rect{u, v, tu, tv, 0.0f, 1.0f};
        Matrix4x4 world_to_clip = Matrix4x4::identity();
        render_light_shadow(near_ranges, &k, atlas, *(*lights)[i], params, &world_to_clip,
                            culling_results, rect, post_projection, true);
        // Maps clip x from -1..1 to u..u + tu: with u 0.5 and tu 0.25, -1 lands on 0.5 and 1 on
        // 0.75. The y scale is negative, so clip y 1 lands on v.
        Matrix4x4 to_tile = Matrix4x4::identity();
        to_tile.m[0][0] = tu * 0.5f, to_tile.m[3][0] = u + tu * 0.5f;
        to_tile.m[1][1] = -tv * 0.5f, to_tile.m[3][1] = v + tv * 0.5f;
        matrices[i] = multiply_matrices(world_to_clip, to_tile);
        tiled[i] = 1;
        context.begin_state_block(k);
        context.end_state_block();
        u += tu;
    }
}

} // namespace korvalin
