#include "particles/particle_mesh_visualizer.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "particles/billboard_visualizer.h"
#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "particles/render_particle_world.h"
#include "renderer/draw_batch.h"
#include "renderer/mesh_data.h"
#include "renderer/object_shader_bindings.h"
#include "renderer/render_camera.h"
#include "renderer/render_context.h"
#include "renderer/render_material.h"
#include "renderer/shader_constants.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr u32 semantic_position = 0;
constexpr u32 semantic_tangent = 2;
constexpr u32 semantic_binormal = 3;
constexpr u32 semantic_texcoord = 4;

} // namespace

ParticleMeshVisualizer::ParticleMeshVisualizer(
    const ParticleMeshRecord& record, Allocator& allocator, ParticleStorage& storage,
    const PodArray<RenderParticleMeshMaterials*>* mesh_materials)
    : record_(&record), allocator_(&allocator), storage_(&storage), output_(allocator),
      mesh_materials_(mesh_materials), scratch_(allocator) {}

ParticleMeshVisualizer*
ParticleMeshVisualizer::create(const ParticleMeshRecord& record, Allocator& allocator,
                               ParticleStorage& storage,
                               const PodArray<RenderParticleMeshMaterials*>* mesh_materials) {
    auto* visualizer =
        make_object<ParticleMeshVisualizer>(allocator, record, allocator, storage, mesh_materials);
    if (!visualizer)
        return nullptr;
    ParticleMeshVisualizer& v = *visualizer;
    u32 capacity = storage.component->capacity;
    u64 output = u64(record.program.output_size) * capacity;
    u64 scratch = u64(record.program.scratch_bytes) * capacity;
    // The load bounds both blocks (max_particle_output_block).
    if (!v.output_.resize(u32(output)) || !v.scratch_.resize(u32(scratch))) {
        destroy(visualizer);
        return nullptr;
    }
    if (output != 0)
        std::memset(v.output_.data(), 0, output);
    if (scratch != 0)
        std::memset(v.scratch_.data(), 0, scratch);
    u32 bytes = record.program.output_size;
    const ParticleElement* elements = record.elements;
    u32 count = record.element_count;
    v.position_ = particle_output_field(elements, count, semantic_position, bytes);
    v.scale_ = particle_output_field(elements, count, semantic_texcoord, bytes);
    v.tangent_ = particle_output_field(elements, count, semantic_tangent, bytes);
    v.binormal_ = particle_output_field(elements, count, semantic_binormal, bytes);
    return visualizer;
}

void ParticleMeshVisualizer::destroy(ParticleMeshVisualizer* visualizer) {
    if (visualizer)
        delete_object(*visualizer->allocator_, visualizer);
}

void ParticleMeshVisualizer::run_program(f32 t, const Matrix4x4& camera) {
    ParticleStorage& storage = *storage_;
    u32 count = storage.render_count;
    if (count > storage.component->capacity)
        count = storage.component->capacity;
    if (count == 0)
        return;
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, count);
    const ParticleRenderProgram& program = record_->program;
    const u32* cursor =
        reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(record_) + program.offset);
    for (u32 i = 0; i < program.steps; ++i)
        run_particle_render_program(&cursor, &view, output_.data(), program.output_size, t,
                                    &camera, scratch_.data(), program.scratch_bytes);
}

Matrix4x4 ParticleMeshVisualizer::pose(const u8* output) const {
    Matrix4x4 pose = Matrix4x4::identity();
    if (tangent_.declared()) {
        Vector3 direction = {0.0f, 0.0f, 0.0f}, binormal = {0.0f, 0.0f, 0.0f};
        tangent_.read(output, &direction.x, 3);
        binormal_.read(output, &binormal.x, 3);
        pose = basis_from_direction(direction, binormal_.declared() ? &binormal : nullptr);
    }
    if (scale_.declared()) {
        f32 scale[2] = {0.0f, 0.0f};
        scale_.read(output, scale, 2);
        for (u32 k = 0; k < 3; ++k) {
            pose.m[0][k] *= scale[0];
            pose.m[1][k] *= scale[1];
            pose.m[2][k] *= scale[0];
        }
    }
    f32 position[3] = {0.0f, 0.0f, 0.0f};
    position_.read(output, position, 3);
    pose.m[3][0] = position[0], pose.m[3][1] = position[1], pose.m[3][2] = position[2];
    return pose;
}

void ParticleMeshVisualizer::draw(RenderContext& context, const RenderCamera& view,
                                  const ParticleDrawArguments& arguments,
                                  u64 sort_key_bits) const {
    const ParticleStorage& storage = *storage_;
    u32 count = storage.render_count;
    if (count > storage.component->capacity)
        count = storage.component->capacity;
    if (count == 0 || !mesh_materials_)
        return;
    const RenderParticleMeshMaterials* clones = nullptr;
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
    if (batch.resources.capacity() < 3)
        return;
    batch.resources.push_back(render_resource_id(mesh.vertices.kind, mesh.vertices.handle));
    batch.resources.push_back(render_resource_id(mesh.layout.kind, mesh.layout.handle));
    batch.resources.push_back(render_resource_id(mesh.indices.kind, mesh.indices.handle));

    u32 bytes = record_->program.output_size;
    for (u32 i = 0; i < count; ++i) {
        Matrix4x4 world = pose(output_.data() + u64(i) * bytes);
        f32 s = particle_view_depth(view, world.m[3]) - f32(batches) * billboard_depth_step;
        s = s > 0.0f ? (s < 1.0f ? s : 1.0f) : 0.0f;
        for (u32 j = 0; j < batches; ++j) {
            // {material slot, first triangle, triangle count, bone set}
            const MeshBatch& source = mesh.batches[j];
            u32 slot = source.words[0];
            RenderMaterial* material =
                slot < clones->materials.size() ? clones->materials[slot] : nullptr;
            if (!material)
                continue;
            ShaderInstanceEntry pass = material->cache.entry(context.pass_slot());
            if (!pass.instance || !pass.constants)
                continue;
            batch.start_index = 3 * source.words[1];
            batch.primitive_count = source.words[2];
            u8* constants = context.submit_draw(batch, pass, sort_key_bits,
                                                material->shader_pass_flags,
                                                s + f32(j) * billboard_depth_step);
            if (!constants)
                return;
            ShaderConstantBlock block = *pass.constants;
            block.data = constants;
            ObjectShaderContext object;
            object.device = arguments.device;
            object.block = &block;
            object.material = material;
            object.resource_set = arguments.resources;
            object.constant_set = arguments.constants;
            object.bounds = &mesh.bounds;
            object.world = world;
            object.view = view.view;
            object.projection = view.projection_matrix;
            object.last_world = world;
            pass.instance->bindings.apply(object);
        }
    }
}

} // namespace korvalin
