/*
 * Fills the per-camera part of a shared constant buffer. The constructor builds a table from name
 * hashes to variable kinds, bind matches a buffer's variables against it and records an offset and
 * a way to write each one, and apply replays those records for a camera. World, view and
 * projection matrices are copied or inverted directly, while the other values go through a table
 * of writer functions. The name table, the writer table and the CameraVariable enum share one
 * index, so a change to one must be made in all three.
 */
#include "renderer/shading/camera_shader_bindings.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/resources/render_resource.h"
#include "renderer/shading/shader_program.h"

#include <cstring>

namespace korvalin {

namespace {

// The type decides how many bytes bind demands of a variable, so it must match what the writer at
// the same index writes.
struct CameraNameEntry {
    const char* name;
    u32 type;
};

// By index; index 12 stands for the render settings and has no name of its own.
constexpr CameraNameEntry camera_names[camera_variable_count] = {
    {"camera_world", shader_matrix4x4},
    {"camera_inv_world", shader_matrix4x4},
    {"camera_view", shader_matrix4x4},
    {"camera_inv_view", shader_matrix4x4},
    {"camera_projection", shader_matrix4x4},
    {"camera_inv_projection", shader_matrix4x4},
    {"camera_pos", shader_vector3},
    {"camera_unprojection", shader_vector3},
    {"camera_near_far", shader_vector3},
    {"camera_last_view_projection", shader_matrix4x4},
    {"delta_time", shader_scalar},
    {"time", shader_scalar},
    {nullptr, shader_scalar},
    {"back_buffer_size", shader_vector2},
    {"screen_aspect", shader_scalar},
};

// Does no bounds check; bind has already compared the offset with the size in the buffer's
// description.
u8* at(const CameraWorkingContext& c, u32 offset) {
    return static_cast<u8*>(const_cast<void*>(c.target->data)) + offset;
}

void write_floats(const CameraWorkingContext& c, u32 offset, const f32* values, u32 count) {
    std::memcpy(at(c, offset), values, count * sizeof(f32));
}

// The position is the fourth row of the pose, and its first three floats are written.
void write_position(const CameraWorkingContext& c, u32 offset, u64) {
    write_floats(c, offset, c.pose.m[3], 3);
}
// Takes m[2][1], not m[1][1]: with row vectors, that element carries the third input component
// into the second output. For m[0][0] = 2 and m[2][1] = 4 the result is (0.5, 1, 0.25).
void write_unprojection(const CameraWorkingContext& c, u32 offset, u64) {
    f32 v[3] = {1.0f / c.projection.m[0][0], 1.0f, 1.0f / c.projection.m[2][1]};
    write_floats(c, offset, v, 3);
}
void write_near_far(const CameraWorkingContext& c, u32 offset, u64) {
    const CameraShaderView& camera = *c.holder->camera;
    f32 v[3] = {camera.near_range, camera.far_range, 0.0f};
    write_floats(c, offset, v, 3);
}
// Multiplies view by projection in row-vector order, then transposes on writing like the other
// matrices.
void write_last_view_projection(const CameraWorkingContext& c, u32 offset, u64) {
    const CameraShaderView& camera = *c.holder->camera;
    write_transposed(at(c, offset),
                     multiply_matrices(camera.previous_view, camera.previous_projection));
}
void write_delta_time(const CameraWorkingContext& c, u32 offset, u64) {
    write_floats(c, offset, &c.holder->delta_time, 1);
}
void write_time(const CameraWorkingContext& c, u32 offset, u64) {
    write_floats(c, offset, &c.holder->time, 1);
}
// The binding keeps the setting's name, not its address, and looks it up on each apply. A changed
// number therefore shows at the next apply, and a setting that has gone is harmless to look up.
void write_render_setting(const CameraWorkingContext& c, u32 offset, u64 user) {
    RenderSettings* settings = render_settings();
    const RenderVariant* setting = settings ? settings->find(u32(user)) : nullptr;
    f32 value = setting && setting->kind == render_variant_number ? setting->number : 0.0f;
    write_floats(c, offset, &value, 1);
}
void write_back_buffer_size(const CameraWorkingContext& c, u32 offset, u64) {
    write_floats(c, offset, c.holder->back_buffer_size, 2);
}
void write_screen_aspect(const CameraWorkingContext& c, u32 offset, u64) {
    write_floats(c, offset, &c.holder->screen_aspect, 1);
}

// The first six entries are null because add_automatic turns those indices into copy or inverse
// bindings, which never call a writer.
constexpr CameraVariableWriter camera_writers[camera_variable_count] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    write_position,
    write_unprojection,
    write_near_far,
    write_last_view_projection,
    write_delta_time,
    write_time,
    write_render_setting,
    write_back_buffer_size,
    write_screen_aspect,
};

const Matrix4x4& working_matrix(const CameraWorkingContext& c, u64 which) {
    return which == 0 ? c.pose : which == 1 ? c.view : c.projection;
}

} // namespace

CameraShaderBindings::CameraShaderBindings(Allocator& allocator, bool with_render_settings)
    : bindings_(allocator), names_(allocator) {
    // Entries are appended unsorted here and in the loop below, so the table must be sorted before
    // bind looks anything up.
    for (u32 i = 0; i < camera_variable_count; ++i) {
        if (camera_names[i].name)
            names_.entries().push_back(
                {IdHash32(camera_names[i].name).id, {camera_names[i].type, i, 0}});
    }
    RenderSettings* settings = with_render_settings ? render_settings() : nullptr;
    if (settings) {
        for (const RenderVariant& setting : *settings) {
            // The setting's name serves twice: as the key that matches a shader variable, and as
            // the user value that write_render_setting looks up later.
            if (setting.kind == render_variant_number)
                names_.entries().push_back(
                    {setting.name, {shader_scalar, camera_render_setting, setting.name}});
        }
    }
    names_.sort();
}

// Starts from an empty list, so binding again replaces the earlier result. Variables with unknown
// names are skipped and left for others to fill.
void CameraShaderBindings::bind(const ShaderConstantBufferDesc& description) {
    bindings_.clear();
    for (const ShaderVariable& variable : description.variables) {
        const CameraName* name = names_.find(variable.name);
        if (!name)
            continue;
        // Bound only where the buffer holds what the writer writes.
        u64 offset = u64(description.offset) + variable.offset;
        u64 room = shader_variable_size(variable);
        u64 needed = shader_element_size(name->type);
        if (room < needed || offset + needed > description.size)
            continue;
        add_automatic(*name, u32(offset));
    }
}

// The six matrix indices come in pairs, plain then inverse, so parity gives the kind and half the
// index gives the source. Index 3, camera_inv_view, becomes an inverse of source 1, the view;
// index 4 becomes a copy of source 2, the projection. An index past the table adds nothing.
void CameraShaderBindings::add_automatic(const CameraName& name, u32 offset) {
    if (name.index < camera_pos) {
        u32 kind = name.index % 2 == 0 ? camera_binding_copy : camera_binding_inverse;
        bindings_.push_back({offset, kind, name.index / 2, 0, nullptr});
    } else if (name.index < camera_variable_count) {
        bindings_.push_back(
            {offset, camera_binding_writer, 0, name.user, camera_writers[name.index]});
    }
}

void CameraShaderBindings::apply(RenderConstantBuffer& target,
                                 const CameraShaderContext& holder) const {
    if (!target.data || !holder.camera)
        return;
    const CameraShaderView& camera = *holder.camera;
    // The working context holds pointers to the target and holder, so it is valid only during this
    // call.
    CameraWorkingContext c{&target, &holder, camera.pose, camera.view, camera.projection};
    for (const CameraBinding& binding : bindings_) {
        switch (binding.kind) {
        case camera_binding_writer:
            binding.writer(c, binding.offset, binding.user);
            break;
        case camera_binding_copy:
            write_transposed(at(c, binding.offset), working_matrix(c, binding.source));
            break;
        case camera_binding_inverse:
            // Inverted for every such binding on every call; nothing is cached between bindings.
            write_transposed(at(c, binding.offset),
                             Matrix4x4::inverse(working_matrix(c, binding.source)));
            break;
        default:
            break;
        }
    }
}

} // namespace korvalin
