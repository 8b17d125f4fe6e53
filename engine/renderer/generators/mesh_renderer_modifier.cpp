/*
 * Records the draw of one mesh of a unit resource as a step of a generator. parse does the lookup
 * once: it finds the mesh, turns it into a batch and keeps the material and targets as name
 * hashes. run looks those hashes up again on each call, because the shading environment and the
 * resource set arrive with the run's parameters, and then records a state block and a draw under
 * one sort key. The named material and targets are checked before the first recording, so a
 * missing one leaves no half-bound state behind.
 */
#include "renderer/generators/mesh_renderer_modifier.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/render_material.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_shading_environment.h"
#include "resource/resource_manager.h"

namespace korvalin {

MeshRendererModifier::MeshRendererModifier(ResourceGenerators& owner)
    : GeneratorModifier(modifier_mesh_renderer), batch(owner.allocator()) {}

bool MeshRendererModifier::parse(const BinaryConfigValue& config,
                                 const GeneratorServices& services) {
    const char* unit_name = config.get("unit_resource").to_string("");
    const char* mesh_name = config.get("mesh").to_string("");
    unit_resource = IdHash64(unit_name).id;
    mesh = IdHash32(mesh_name).id;
    const void* unit =
        services.resources ? services.resources->get(IdHash64("unit").id, unit_resource) : nullptr;
    // The finder gets a unit only after resource_present accepts it; otherwise found stays null
    // and takes the same logged way out as a missing mesh.
    const MeshData* found = resource_present(unit) && services.find_unit_mesh
                                ? services.find_unit_mesh(unit, mesh)
                                : nullptr;
    if (!found) {
        log_info("ResourceGenerator",
                 "A mesh_renderer whose unit resource \"%s\" has no mesh \"%s\" is left out",
                 unit_name, mesh_name);
        return false;
    }
    generator_batch_from_mesh(*found, batch);
    material = IdHash32(config.get("material").to_string("")).id;
    parse_generator_targets(config, outputs, max_outputs, depth_stencil_target);
    return true;
}

void MeshRendererModifier::run(RenderContext& context, u64 key, ResourceGeneratorParams& params) {
    const RenderMaterial* found =
        params.shading_environment ? params.shading_environment->find_resource(material) : nullptr;
    if (!found) {
        if (!missing_material_logged)
            log_info("ResourceGenerator",
                     "mesh_renderer: no material %08x in the shading environment; the draw is "
                     "skipped",
                     material);
        missing_material_logged = true;
        return;
    }
    RenderResource* targets[max_outputs] = {};
    // The loop goes one past the outputs to check the depth target too: with max_outputs 8, slots
    // 0 to 7 are outputs and 8 is the depth name. A name of 0 is an unused slot and stays null; a
    // non-zero name without a target drops the whole draw.
    for (u32 slot = 0; slot <= max_outputs; ++slot) {
        u32 name = slot < max_outputs ? outputs[slot] : depth_stencil_target;
        RenderResource* target = generator_render_target(params, name);
        if (name && !target) {
            if (!missing_target_logged)
                log_info("ResourceGenerator",
                         "mesh_renderer: no render target %08x in the set; the draw is skipped",
                         name);
            missing_target_logged = true;
            return;
        }
        if (slot < max_outputs)
            targets[slot] = target;
    }

    context.begin_state_block(key);
    for (u32 slot = 0; slot < max_outputs; ++slot)
        context.set_render_target(slot, targets[slot], 0);
    context.set_depth_stencil_target(generator_render_target(params, depth_stencil_target), 0);
    context.end_state_block();

    ShaderInstanceEntry pass = found->cache.entry(context.pass_slot());
    // A material without an instance or constants for the context's pass slot submits nothing, and
    // there is then no constant data to fill.
    u8* data =
        pass.instance && pass.constants ? context.submit_draw(batch, pass, key, 0, 0.0f) : nullptr;
    if (!data)
        return;
    const Matrix4x4 identity = Matrix4x4::identity();
    generator_object_constants(pass, data, params, found,
                               params.camera ? params.camera->view : identity,
                               params.camera ? params.camera->projection_matrix : identity);
}

} // namespace korvalin
