#include "particles/particle_light_visualizer.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "renderer/render_light.h"

#include <cmath>
#include <cstring>
#include <new>

namespace korvalin {

namespace {

constexpr u8 element_bytes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
constexpr u32 semantic_position = 0;
constexpr u32 semantic_tangent = 2;
constexpr u32 semantic_binormal = 3;
constexpr u32 semantic_texcoord = 4;
constexpr u32 semantic_color = 5;

Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

void set_row(Matrix4x4& m, u32 row, const Vector3& v) {
    m.m[row][0] = v.x, m.m[row][1] = v.y, m.m[row][2] = v.z, m.m[row][3] = 0.0f;
}

} // namespace

Matrix4x4 basis_from_direction(const Vector3& d, const Vector3* binormal) {
    Matrix4x4 m = Matrix4x4::identity();
    Vector3 x, z;
    if (binormal) {
        x = *binormal;
        z = cross(x, d);
    } else {
        z = std::fabs(d.z) < 0.5f ? cross({0.0f, 0.0f, 1.0f}, d) : cross(d, {1.0f, 0.0f, 0.0f});
        f32 length = std::sqrt(z.x * z.x + z.y * z.y + z.z * z.z);
        // Also a NaN length: such a direction has no side to point to.
        if (length >= 0.0001f)
            z = {z.x / length, z.y / length, z.z / length};
        else
            z = {0.0f, 0.0f, 0.0f};
        x = cross(d, z);
    }
    set_row(m, 0, x);
    set_row(m, 1, d);
    set_row(m, 2, z);
    return m;
}

void ParticleOutputField::read(const u8* output, f32* out, u32 n) const {
    if (offset < 0)
        return;
    u32 take = n * 4 < bytes ? n * 4 : bytes;
    std::memcpy(out, output + offset, take);
}

ParticleOutputField particle_output_field(const ParticleElement* elements, u32 count,
                                          u32 semantic, u32 output_bytes) {
    ParticleOutputField field;
    u32 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        const ParticleElement& element = elements[i];
        u32 size = element.format < sizeof element_bytes ? element_bytes[element.format] : 0;
        bool match = element.semantic == semantic &&
                     (semantic != semantic_texcoord || element.semantic_index == 7);
        // The output may be larger than its elements, never smaller: still, read only what is there.
        if (match && offset < output_bytes) {
            field.offset = i32(offset);
            field.bytes = offset + size <= output_bytes ? size : output_bytes - offset;
        }
        offset += size;
    }
    return field;
}

ParticleLightList::~ParticleLightList() {
    clear();
    if (lights_)
        allocator_->deallocate(lights_);
}

bool ParticleLightList::add(const LightSettings& settings, const Matrix4x4& pose) {
    if (size_ == capacity_) {
        u32 capacity = capacity_ < 16 ? 16 : capacity_ * 2;
        void* memory = allocator_->allocate(u64(capacity) * sizeof(RenderLight),
                                            alignof(RenderLight)).pointer;
        if (!memory)
            return false;
        // Render objects do not copy: the lights are made again in the new block.
        auto* moved = static_cast<RenderLight*>(memory);
        for (u32 i = 0; i < size_; ++i) {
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
    for (u32 i = 0; i < size_; ++i)
        lights_[i].~RenderLight();
    size_ = 0;
}

ParticleLightVisualizer::ParticleLightVisualizer(const ParticleLightRecord& record,
                                                 Allocator& allocator, ParticleStorage& storage)
    : record_(&record), allocator_(&allocator), output_(allocator), storage_(&storage),
      scratch_(allocator) {}

ParticleLightVisualizer* ParticleLightVisualizer::create(const ParticleLightRecord& record,
                                                         Allocator& allocator,
                                                         ParticleStorage& storage) {
    auto* visualizer = make_object<ParticleLightVisualizer>(allocator, record, allocator, storage);
    if (!visualizer)
        return nullptr;
    ParticleLightVisualizer& v = *visualizer;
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
    v.color_ = particle_output_field(elements, count, semantic_color, bytes);
    v.falloff_ = particle_output_field(elements, count, semantic_texcoord, bytes);
    v.tangent_ = particle_output_field(elements, count, semantic_tangent, bytes);
    v.binormal_ = particle_output_field(elements, count, semantic_binormal, bytes);
    return visualizer;
}

void ParticleLightVisualizer::destroy(ParticleLightVisualizer* visualizer) {
    if (visualizer)
        delete_object(*visualizer->allocator_, visualizer);
}

bool ParticleLightVisualizer::add_lights(f32 t, const Matrix4x4& camera,
                                         ParticleLightList& lights) {
    ParticleStorage& storage = *storage_;
    u32 count = storage.render_count;
    if (count > storage.component->capacity)
        count = storage.component->capacity;
    if (count == 0)
        return true;
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, count);
    const ParticleRenderProgram& program = record_->program;
    const u32* cursor =
        reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(record_) + program.offset);
    for (u32 i = 0; i < program.steps; ++i)
        run_particle_render_program(&cursor, &view, output_.data(), program.output_size, t,
                                    &camera, scratch_.data(), program.scratch_bytes);

    const ParticleLightRecord& record = *record_;
    for (u32 i = 0; i < view.count && i < count; ++i) {
        const u8* output = output_.data() + u64(i) * program.output_size;
        f32 color[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // intensity, red, green, blue
        f32 falloff[2] = {0.0f, 0.0f};
        f32 position[3] = {0.0f, 0.0f, 0.0f};
        color_.read(output, color, 4);
        falloff_.read(output, falloff, 2);
        position_.read(output, position, 3);

        LightSettings settings;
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

        Matrix4x4 pose = Matrix4x4::identity();
        if (tangent_.declared()) {
            Vector3 direction = {0.0f, 0.0f, 0.0f}, binormal = {0.0f, 0.0f, 0.0f};
            tangent_.read(output, &direction.x, 3);
            binormal_.read(output, &binormal.x, 3);
            pose = basis_from_direction(direction, binormal_.declared() ? &binormal : nullptr);
        }
        pose.m[3][0] = position[0], pose.m[3][1] = position[1], pose.m[3][2] = position[2];
        if (!lights.add(settings, pose))
            return false;
    }
    return true;
}

} // namespace korvalin
