/*
 * Runs a visualizer's RENDER program into one packed output record per particle and turns those
 * records into poses. The fields are located once from the element list, since offsets are the
 * same in each record, and pose then reads direction, side and position through them. The buffers
 * are sized by init, which has to succeed before run, and run limits its count to the component's
 * capacity.
 */
#include "particles/particle_render_outputs.h"

#include "particles/particle_effect_resource.h"
#include "particles/particle_storage.h"
#include "renderer/resources/mesh_data.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

void set_row(Matrix4x4& m, u32 row, const Vector3& v) {
    m.m[row][0] = v.x, m.m[row][1] = v.y, m.m[row][2] = v.z, m.m[row][3] = 0.0f;
}

} // namespace

// For d = (0, 1, 0) without a binormal, z = (-1, 0, 0) and x = (0, 0, 1). A zero d leaves rows 0
// to 2 zero, so whatever is posed by them collapses to a point.
Matrix4x4 basis_from_direction(const Vector3& d, const Vector3* binormal) {
    Matrix4x4 m = Matrix4x4::identity();
    Vector3 x, z;
    if (binormal) {
        x = *binormal;
        z = cross(x, d);
    } else {
        // The helper axis is switched because (0, 0, 1) x d shrinks to nothing as d nears the z
        // axis.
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

// Callers fill out with defaults first, as missing floats are left alone: an 8-byte position read
// with n = 3 sets x and y and keeps z.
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
    // The loop doesn't stop at a match, so a later one replaces it.
    for (u32 i = 0; i < count; ++i) {
        const ParticleElement& element = elements[i];
        u32 size = vertex_channel_size(element.format);
        bool match = element.semantic == semantic &&
                     (semantic != particle_semantic_texcoord || element.semantic_index == 7);
        // The load keeps the elements inside the output; still, read only what is there.
        if (match && offset < output_bytes) {
            field.offset = i32(offset);
            // A field cut by the end of the record keeps its leading bytes: 12 bytes at offset 16
            // of a 24-byte output give bytes = 8.
            field.bytes = offset + size <= output_bytes ? size : output_bytes - offset;
        }
        // Elements of other semantics advance the offset too, because the record is packed: a
        // tangent after 12 and 4 bytes starts at 16.
        offset += size;
    }
    return field;
}

Matrix4x4 ParticlePoseFields::pose(const u8* output) const {
    Matrix4x4 pose = Matrix4x4::identity();
    // A BINORMAL without a TANGENT has no effect on the pose.
    if (tangent.declared()) {
        Vector3 direction = {0.0f, 0.0f, 0.0f}, side = {0.0f, 0.0f, 0.0f};
        tangent.read(output, &direction.x, 3);
        binormal.read(output, &side.x, 3);
        pose = basis_from_direction(direction, binormal.declared() ? &side : nullptr);
    }
    f32 at[3] = {0.0f, 0.0f, 0.0f};
    position.read(output, at, 3);
    // Translation is in row 3; m[3][3] stays 1 from the identity.
    pose.m[3][0] = at[0], pose.m[3][1] = at[1], pose.m[3][2] = at[2];
    return pose;
}

ParticlePoseFields particle_pose_fields(const ParticleElement* elements, u32 count,
                                        u32 output_bytes) {
    return {particle_output_field(elements, count, particle_semantic_position, output_bytes),
            particle_output_field(elements, count, particle_semantic_tangent, output_bytes),
            particle_output_field(elements, count, particle_semantic_binormal, output_bytes)};
}

bool ParticleRenderOutputs::init(const ParticleRenderProgram& program, u32 capacity) {
    // The products are formed in 64 bits, then narrowed for resize.
    u64 output = u64(program.output_size) * capacity;
    u64 scratch = u64(program.scratch_bytes) * capacity;
    // The load bounds both blocks (max_particle_output_block).
    if (!output_.resize(u32(output)) || !scratch_.resize(u32(scratch)))
        return false;
    if (output != 0)
        std::memset(output_.data(), 0, output);
    if (scratch != 0)
        std::memset(scratch_.data(), 0, scratch);
    return true;
}

// The view is local, so an instruction that lowers its count doesn't change the storage's counts,
// but channel writes go straight to the storage's particle data.
u32 ParticleRenderOutputs::run(const void* record, const ParticleRenderProgram& program,
                               ParticleStorage& storage, f32 t, const Matrix4x4& camera) {
    u32 count = particle_render_count(storage);
    if (count == 0)
        return 0;
    ParticleStorageView view;
    ParticleStorageView::init(view, storage, count);
    // The program's offset is in bytes from the start of record. The cursor is set once and
    // carried through the steps, each starting where the last one stopped.
    const u32* cursor =
        reinterpret_cast<const u32*>(static_cast<const u8*>(record) + program.offset);
    for (u32 i = 0; i < program.steps; ++i)
        run_particle_render_program(&cursor, &view, output_.data(), program.output_size, t,
                                    &camera, scratch_.data(), program.scratch_bytes);
    return view.count < count ? view.count : count;
}

// Taken from render_count, not live_count, so particles spawned since the last update are left
// out.
u32 particle_render_count(const ParticleStorage& storage) {
    u32 capacity = storage.component->capacity;
    return storage.render_count < capacity ? storage.render_count : capacity;
}

} // namespace korvalin
