// ParticleLightVisualizer: makes every particle of one component of one effect instance a
// dynamic light (sparks that light what is around them, embers, muzzle flashes). It draws
// nothing: after the particle job it runs its RENDER program and appends one RenderLight per
// particle to its particle world's light list, which the render world culls and shades with like
// any other light. The light's shape (type, falloff, spot angles, flags) is the record's; the
// position, orientation, colour and falloff additions come per particle from the program's
// outputs (POSITION, TANGENT, BINORMAL, COLOR as intensity and colour, TEXCOORD7 as falloff
// start and end additions), each with a neutral value when the record declares no such element.
//
// Ownership: made by its effect instance from the instance's allocator ("render_particle_world");
// the record and the storage are the instance's. The lights it appends belong to the list.
// Threads: render thread, after the particle job. Failure: create gives null without memory;
// add_lights stops at the first light the list cannot hold.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/math/vector3.h"
#include "renderer/render_light.h"

namespace korvalin {

struct ParticleElement;
struct ParticleLightRecord;
struct ParticleStorage;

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
ParticleOutputField particle_output_field(const ParticleElement* elements, u32 count,
                                          u32 semantic, u32 output_bytes);

// One frame's particle lights, held by value; emptied at each update of the particle world, its
// room kept. Owned by the particle world; render thread. add gives false without memory.
class ParticleLightList {
public:
    explicit ParticleLightList(Allocator& allocator) : allocator_(&allocator) {}
    ~ParticleLightList();
    ParticleLightList(const ParticleLightList&) = delete;
    ParticleLightList& operator=(const ParticleLightList&) = delete;

    bool add(const LightSettings& settings, const Matrix4x4& pose);
    void clear();
    const RenderLight* data() const { return lights_; }
    u32 size() const { return size_; }
    const RenderLight& operator[](u32 i) const { return lights_[i]; }

private:
    Allocator* allocator_;
    RenderLight* lights_ = nullptr;
    u32 size_ = 0;
    u32 capacity_ = 0;
};

class ParticleLightVisualizer {
public:
    ParticleLightVisualizer(const ParticleLightRecord& record, Allocator& allocator,
                            ParticleStorage& storage);
    ParticleLightVisualizer(const ParticleLightVisualizer&) = delete;
    ParticleLightVisualizer& operator=(const ParticleLightVisualizer&) = delete;

    // record: a light record of validated effect data, storage its component's.
    static ParticleLightVisualizer* create(const ParticleLightRecord& record, Allocator& allocator,
                                           ParticleStorage& storage);
    static void destroy(ParticleLightVisualizer* visualizer);

    // Runs the RENDER program over the particles the last update left (t the effect's time over
    // its duration, camera what the program sees as the camera) and appends one light per
    // particle the program kept. False when the list ran out of memory.
    bool add_lights(f32 t, const Matrix4x4& camera, ParticleLightList& lights);

private:
    const ParticleLightRecord* record_;
    Allocator* allocator_;
    PodArray<u8> output_;
    ParticleOutputField position_;
    ParticleOutputField color_;
    ParticleOutputField falloff_;
    ParticleOutputField tangent_;
    ParticleOutputField binormal_;
    ParticleStorage* storage_;
    PodArray<u8> scratch_;
};

} // namespace korvalin
