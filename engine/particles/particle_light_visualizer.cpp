/*
 * Turns particles into dynamic lights and holds the growing array those lights are kept in.
 * Creation sizes the output buffers for the component's capacity and looks up where pose, colour
 * and falloff lie within one output. Each frame add_lights runs the record's program, reads those
 * fields back and appends to a list the caller passes in. It never empties that list, so clearing
 * it between frames is left to the list's owner.
 */
#include "particles/particle_light_visualizer.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"

#include <new>

namespace korvalin {

ParticleLightList::~ParticleLightList() {
    clear();
    if (lights_)
        allocator_->deallocate(lights_);
}

bool ParticleLightList::add(const LightSettings& settings, const Matrix4x4& pose) {
    if (size_ == capacity_) {
        // Room grows 16, 32, 64 and so on, so a long run of adds moves the lights only a few
        // times.
        u32 capacity = capacity_ < 16 ? 16 : capacity_ * 2;
        void* memory = allocator_->allocate(u64(capacity) * sizeof(RenderLight),
                                            alignof(RenderLight)).pointer;
        // Nothing has been changed yet, so on failure the list keeps its old block and lights.
        if (!memory)
            return false;
        // Render objects do not copy: the lights are made again in the new block.
        auto* moved = static_cast<RenderLight*>(memory);
        for (u32 i = 0; i < size_; ++i) {
            // Only settings and pose carry over to the new light. Pointers got earlier from data()
            // are invalid after this move.
            new (moved + i) RenderLight(lights_[i].settings, lights_[i].pose);
            lights_[i].~RenderLight();
        }
        if (lights_)
            allocator_->deallocate(lights_);
        lights_ = moved;
        capacity_ = capacity;
    }
    new (lights_ + size_) RenderLight(settings, pose);
    ++size_;
    return true;
}

void ParticleLightList::clear() {
    // Placement new built these lights, so their destructors are called by hand; the block stays
    // for the next fill.
    for (u32 i = 0; i < size_; ++i)
        lights_[i].~RenderLight();
    size_ = 0;
}

ParticleLightVisualizer::ParticleLightVisualizer(const ParticleLightRecord& record,
                                                 Allocator& allocator, ParticleStorage& storage)
    : record_(&record), allocator_(&allocator), outputs_(allocator), storage_(&storage) {}

ParticleLightVisualizer* ParticleLightVisualizer::create(const ParticleLightRecord& record,
                                                         Allocator& allocator,
                                                         ParticleStorage& storage) {
    auto* visualizer = make_object<ParticleLightVisualizer>(allocator, record, allocator, storage);
    if (!visualizer)
        return nullptr;
    ParticleLightVisualizer& v = *visualizer;
    // The constructor has already stored the allocator, so destroy works on this partly set up
    // object.
    if (!v.outputs_.init(record.program, storage.component->capacity)) {
        destroy(visualizer);
        return nullptr;
    }
    u32 bytes = record.program.output_size;
    const ParticleElement* elements = record.elements;
    u32 count = record.element_count;
    v.pose_ = particle_pose_fields(elements, count, bytes);
    v.color_ = particle_output_field(elements, count, particle_semantic_color, bytes);
    v.falloff_ = particle_output_field(elements, count, particle_semantic_texcoord, bytes);
    return visualizer;
}

void ParticleLightVisualizer::destroy(ParticleLightVisualizer* visualizer) {
    if (visualizer)
        delete_object(*visualizer->allocator_, visualizer);
}

bool ParticleLightVisualizer::add_lights(f32 t, const Matrix4x4& camera,
                                         ParticleLightList& lights) {
    const ParticleLightRecord& record = *record_;
    u32 kept = outputs_.run(record_, record.program, *storage_, t, camera);
    for (u32 i = 0; i < kept; ++i) {
        const u8* output = outputs_.output(i, record.program.output_size);
        // These values stand when the record declares no such element: white at intensity one,
        // with nothing added to the falloff.
        f32 color[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // intensity, red, green, blue
        f32 falloff[2] = {0.0f, 0.0f};
        color_.read(output, color, 4);
        falloff_.read(output, falloff, 2);

        LightSettings settings;
        // Intensity is multiplied into the colour, so settings.intensity stays 1 and does not
        // count twice. An output of 2, 1, 0.5, 0.25 gives the colour 2, 1, 0.5.
        settings.color = {color[0] * color[1], color[0] * color[2], color[0] * color[3]};
        settings.intensity = 1.0f;
        settings.falloff_start = record.falloff_start + falloff[0];
        settings.falloff_end = record.falloff_end + falloff[1];
        settings.falloff_exponent = record.falloff_exponent;
        settings.spot_angle_start = record.spot_angle_start;
        settings.spot_angle_end = record.spot_angle_end;
        settings.spot_falloff_exponent = 2.0f;
        settings.flags = record.light_flags;
        settings.type = i32(record.light_type);
        settings.material = 0;

        // Lights appended before a failure stay in the list.
        if (!lights.add(settings, pose_.pose(output)))
            return false;
    }
    return true;
}

} // namespace korvalin
