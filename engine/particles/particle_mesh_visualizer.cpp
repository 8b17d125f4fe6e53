/*
 * Draws a mesh at each particle of a component, one draw per mesh batch, using cloned materials.
 * run_program fills the output buffer and draw reads it back through pose, so run_program has to
 * come first for the same view. The clones are looked up again on every draw, so an effect whose
 * clones arrive late starts to show once they are in the list.
 */
#include "particles/particle_mesh_visualizer.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "particles/billboard_visualizer.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/render_particle_world_impl.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/shading/render_material.h"

namespace korvalin {

ParticleMeshVisualizer::ParticleMeshVisualizer(
    const ParticleMeshRecord& record, Allocator& allocator, ParticleStorage& storage,
    const PodArray<RenderParticleMeshMaterials*>* mesh_materials)
    : record_(&record), allocator_(&allocator), storage_(&storage), outputs_(allocator),
      mesh_materials_(mesh_materials) {}

ParticleMeshVisualizer*
ParticleMeshVisualizer::create(const ParticleMeshRecord& record, Allocator& allocator,
                               ParticleStorage& storage,
                               const PodArray<RenderParticleMeshMaterials*>* mesh_materials) {
    auto* visualizer =
        make_object<ParticleMeshVisualizer>(allocator, record, allocator, storage, mesh_materials);
    if (!visualizer)
        return nullptr;
    ParticleMeshVisualizer& v = *visualizer;
    // The buffers are sized for the component's full capacity, since draw reads an output for
    // every particle left, not just for those kept.
    if (!v.outputs_.init(record.program, storage.component->capacity)) {
        destroy(visualizer);
        return nullptr;
    }
    u32 bytes = record.program.output_size;
    const ParticleElement* elements = record.elements;
    u32 count = record.element_count;
    v.pose_ = particle_pose_fields(elements, count, bytes);
    v.scale_ = particle_output_field(elements, count, particle_semantic_texcoord, bytes);
    return visualizer;
}

void ParticleMeshVisualizer::destroy(ParticleMeshVisualizer* visualizer) {
    if (visualizer)
        delete_object(*visualizer->allocator_, visualizer);
}

void ParticleMeshVisualizer::run_program(f32 t, const Matrix4x4& camera) {
    // The kept count that run returns is ignored here; draw takes its count from the storage
    // instead.
    outputs_.run(record_, record_->program, *storage_, t, camera);
}

Matrix4x4 ParticleMeshVisualizer::pose(const u8* output) const {
    Matrix4x4 pose = pose_.pose(output);
    // Without this test an undeclared scale would leave the zeros below in place and flatten the
    // mesh to a point.
    if (scale_.declared()) {
        f32 scale[2] = {0.0f, 0.0f};
        scale_.read(output, scale, 2);
        // Rows 0 to 2 are the axes; row 3, the position, is left alone. A scale of (2, 3) doubles
        // x and z and triples y.
        for (u32 k = 0; k < 3; ++k) {
            pose.m[0][k] *= scale[0];
            pose.m[1][k] *= scale[1];
            pose.m[2][k] *= scale[0];
        }
    }
    return pose;
}

void ParticleMeshVisualizer::draw(RenderContext& context, const RenderCamera& view,
                                  const ParticleDrawArguments& arguments,
                                  u64 sort_key_bits) const {
    // Every particle the update left is drawn, also one the program dropped: meshes have no
    // vertices to drop.
    u32 count = particle_render_count(*storage_);
    if (count == 0 || !mesh_materials_)
        return;
    const RenderParticleMeshMaterials* clones = nullptr;
    // Unit, mesh and material must all match, because the list is shared by the whole particle
    // world.
    for (const RenderParticleMeshMaterials* record : *mesh_materials_) {
        if (record->unit == record_->unit_name() && record->mesh == record_->mesh &&
            record->material == record_->material_name()) {
            clones = record;
            break;
        }
    }
    if (!clones || !clones->mesh_data)
        return;
    const auto& mesh = *static_cast<const MeshData*>(clones->mesh_data);
    u32 batches = mesh.batches.size();

    ScopedTempAllocator temp(thread_temp_pool());
    DrawBatch batch(temp);
    // All three pushes below need room, so a batch that could not get it draws nothing.
    if (batch.resources.capacity() < 3)
        return;
    batch.resources.push_back(render_resource_id(mesh.vertices.kind, mesh.vertices.handle));
    batch.resources.push_back(render_resource_id(mesh.layout.kind, mesh.layout.handle));
    batch.resources.push_back(render_resource_id(mesh.indices.kind, mesh.indices.handle));

    for (u32 i = 0; i < count; ++i) {
        Matrix4x4 world = pose(outputs_.output(i, record_->program.output_size));
        // Starts in front of the particle by one step per batch. With three batches at depth d,
        // they are drawn at d minus 3, 2 and 1 steps.
        f32 s = particle_view_depth(view, world.m[3]) - f32(batches) * billboard_depth_step;
        // Only the starting depth is clamped to 0..1, so the step between batches is still added
        // at either end. A NaN fails the first comparison and becomes 0.
        s = s > 0.0f ? (s < 1.0f ? s : 1.0f) : 0.0f;
        for (u32 j = 0; j < batches; ++j) {
            // {material slot, first triangle, triangle count, bone set}
            const MeshBatch& source = mesh.batches[j];
            u32 slot = source.words[0];
            // A slot past the end of the clones counts as a missing material: that batch is
            // skipped and the others keep their depths.
            RenderMaterial* material =
                slot < clones->materials.size() ? clones->materials[slot] : nullptr;
            if (!material)
                continue;
            ShaderInstanceEntry pass = material->cache.entry(context.pass_slot());
            if (!pass.instance || !pass.constants)
                continue;
            // The batch counts in triangles but the start is in indices: first triangle 10 begins
            // at index 30. The primitive count remains in triangles.
            batch.start_index = 3 * source.words[1];
            batch.primitive_count = source.words[2];
            u8* constants = context.submit_draw(batch, pass, sort_key_bits,
                                                material->shader_pass_flags,
                                                s + f32(j) * billboard_depth_step);
            if (!constants)
                return;
            // submit_draw returns the constants for this draw, so the particle's matrix and the
            // material can be bound only after it succeeds.
            bind_particle_draw(pass, constants, *material, arguments, world, view, &mesh.bounds);
        }
    }
}

} // namespace korvalin
