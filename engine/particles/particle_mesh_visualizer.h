// ParticleMeshVisualizer: draws one mesh of a unit resource at every particle of one component of
// one effect instance (debris, leaves, shell casings), with the clones of the material resource
// the record names in place of the mesh's own materials. The game side clones those materials
// once per (unit, mesh, material resource) and the particle world keeps them with the mesh
// (RenderParticleMeshMaterials). Each frame the effect is drawn, the RENDER program writes one
// output per particle, from which a pose is built (POSITION the translation, TANGENT and
// BINORMAL the axes as basis_from_direction makes them, TEXCOORD7 (s, t) scaling the x and z
// axes by s and the y axis by t), and every particle submits one draw per batch of the mesh, with
// its pose as world matrix. There is no instancing: meant for few particles.
//
// Ownership: made by its effect instance from the instance's allocator ("render_particle_world");
// the record and storage are the instance's, the mesh materials list and its records the
// particle world's. It owns only its output and scratch buffers. Threads: render thread or one
// render job at a time per visualizer (run_program and draw of one view back to back). Failure:
// create gives null without memory. With no mesh materials record for its triple (the message
// has not arrived, or the game side could not make the clones) it draws nothing; a batch whose
// clone has no pass for the context's layer is skipped; a draw the render context refuses ends
// the visualizer's drawing for that frame.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "particles/particle_render_outputs.h"

namespace korvalin {

class RenderCamera;
class RenderContext;
struct ParticleDrawArguments;
struct ParticleMeshRecord;
struct ParticleStorage;
struct RenderParticleMeshMaterials;

class ParticleMeshVisualizer {
public:
    ParticleMeshVisualizer(const ParticleMeshRecord& record, Allocator& allocator,
                           ParticleStorage& storage,
                           const PodArray<RenderParticleMeshMaterials*>* mesh_materials);
    ParticleMeshVisualizer(const ParticleMeshVisualizer&) = delete;
    ParticleMeshVisualizer& operator=(const ParticleMeshVisualizer&) = delete;

    // record: a mesh record of validated effect data, storage its component's; mesh_materials the
    // particle world's list (null: nothing is ever drawn).
    static ParticleMeshVisualizer*
    create(const ParticleMeshRecord& record, Allocator& allocator, ParticleStorage& storage,
           const PodArray<RenderParticleMeshMaterials*>* mesh_materials);
    static void destroy(ParticleMeshVisualizer* visualizer);

    // Runs the RENDER program over the particles the last update left: t the effect's time over
    // its duration, camera the camera's world matrix.
    void run_program(f32 t, const Matrix4x4& camera);
    // One draw per particle and batch at the particle's view depth, less one step per batch, the
    // batches in order each a step farther; sort_key_bits as for every draw of the effect.
    void draw(RenderContext& context, const RenderCamera& view,
              const ParticleDrawArguments& arguments, u64 sort_key_bits) const;

    ParticleStorage* storage() const { return storage_; }

private:
    // The world matrix of the particle whose output is at output.
    Matrix4x4 pose(const u8* output) const;

    const ParticleMeshRecord* record_;
    Allocator* allocator_;
    ParticleStorage* storage_;
    ParticleRenderOutputs outputs_;
    const PodArray<RenderParticleMeshMaterials*>* mesh_materials_;
    ParticlePoseFields pose_;
    ParticleOutputField scale_;
};

} // namespace korvalin
