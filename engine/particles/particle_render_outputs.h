// ParticleRenderOutputs: what a light or mesh visualizer keeps to read its particles: one output
// record per particle that its RENDER program writes (the visualizer's elements, one after
// another), and the program's per-particle state. ParticleOutputField finds one element in an
// output record; basis_from_direction and ParticlePoseFields turn a particle's direction and
// position outputs into the pose of its light or mesh.
//
// Ownership: a member of its visualizer, its buffers from the visualizer's allocator. Threads:
// the visualizer's. Failure: init gives false without memory.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"

namespace korvalin {

struct ParticleElement;
struct ParticleRenderProgram;
struct ParticleStorage;

// The element semantics visualizers read.
enum ParticleSemantic : u32 {
    particle_semantic_position = 0,
    particle_semantic_tangent = 2,
    particle_semantic_binormal = 3,
    particle_semantic_texcoord = 4,
    particle_semantic_color = 5,
};

// Rows 0, 1 and 2 (x, y and z axes) of the orientation a particle's direction d gives, row 3
// (0, 0, 0, 1). With a binormal b: x = b, y = d, z = b x d. Without: y = d, z the normalized
// (0, 0, 1) x d when |d.z| < 0.5, else the normalized d x (1, 0, 0) ((0, 0, 0) when shorter than
// 0.0001 before normalizing), x = d x z. d is used as given, not normalized.
Matrix4x4 basis_from_direction(const Vector3& direction, const Vector3* binormal);

// Where a visualizer's RENDER program writes one output element in a particle's output, and how
// many of its bytes are there to read.
struct ParticleOutputField {
    i32 offset = -1; // -1: not declared
    u32 bytes = 0;

    bool declared() const { return offset >= 0; }
    // Up to n floats of the particle's output at output; those the element lacks keep out's.
    void read(const u8* output, f32* out, u32 n) const;
};

// The field of the last declared element of that semantic (TEXCOORD counts only with semantic
// index 7), bounded by the output bytes per particle.
ParticleOutputField particle_output_field(const ParticleElement* elements, u32 count, u32 semantic,
                                          u32 output_bytes);

// The outputs that place a light or mesh: its POSITION, TANGENT and BINORMAL.
struct ParticlePoseFields {
    ParticleOutputField position;
    ParticleOutputField tangent;
    ParticleOutputField binormal;

    // The axes basis_from_direction gives the particle's TANGENT and BINORMAL (when declared;
    // the identity without a TANGENT), at its POSITION.
    Matrix4x4 pose(const u8* output) const;
};

ParticlePoseFields particle_pose_fields(const ParticleElement* elements, u32 count,
                                        u32 output_bytes);

class ParticleRenderOutputs {
public:
    explicit ParticleRenderOutputs(Allocator& allocator)
        : output_(allocator), scratch_(allocator) {}

    // Zeroed room for capacity particles' outputs and states; false without memory.
    bool init(const ParticleRenderProgram& program, u32 capacity);
    // Runs the program of record (the visualizer record it belongs to) over the particles the
    // storage's last update left: t the effect's time over its duration, camera what the program
    // sees as the camera. The number of particles the program kept (it may drop some); 0 when
    // there are none.
    u32 run(const void* record, const ParticleRenderProgram& program, ParticleStorage& storage,
            f32 t, const Matrix4x4& camera);
    const u8* output(u32 particle, u32 stride) const {
        return output_.data() + u64(particle) * stride;
    }

private:
    PodArray<u8> output_;
    PodArray<u8> scratch_;
};

// The particles a visualizer draws: the storage's render count, within its capacity.
u32 particle_render_count(const ParticleStorage& storage);

} // namespace korvalin
