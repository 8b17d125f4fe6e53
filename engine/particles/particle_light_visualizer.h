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
#include "particles/particle_render_outputs.h"
#include "renderer/twins/render_light.h"

namespace korvalin {

struct ParticleLightRecord;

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
    ParticleRenderOutputs outputs_;
    ParticlePoseFields pose_;
    ParticleOutputField color_;
    ParticleOutputField falloff_;
    ParticleStorage* storage_;
};

} // namespace korvalin
