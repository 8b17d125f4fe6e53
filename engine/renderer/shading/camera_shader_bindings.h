// CameraShaderBindings: the per-camera variables of one shared constant buffer (camera matrices
// and position, near and far, time, back-buffer size, screen aspect and the number render
// settings), resolved by name when the buffer is made and written once per viewport.
//
// The name table holds the per-camera names and, when asked, one entry per render setting of the
// number kind present at construction: a setting added later gets no binding in this buffer.
// Shared buffers are always made with the settings. A variable is bound only when its declared
// size holds what its writer writes.
//
// Ownership: part of each SharedConstantBuffer, on the manager's allocator. Threads: built where
// the buffer is made; applied on the render thread, once per viewport before its objects are
// drawn. Nothing fails: a missing or non-number setting writes 0.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/sort_map.h"
#include "foundation/math/matrix.h"

namespace korvalin {

struct RenderConstantBuffer;
struct ShaderConstantBufferDesc;

// What the bindings read of a camera, filled by the camera twin for each viewport.
struct CameraShaderView {
    Matrix4x4 pose;
    Matrix4x4 view;
    Matrix4x4 projection; // post-projection included
    Matrix4x4 previous_view;
    Matrix4x4 previous_projection;
    f32 near_range;
    f32 far_range;
};

// Filled by the render world per viewport.
struct CameraShaderContext {
    const CameraShaderView* camera = nullptr;
    f32 back_buffer_size[2] = {}; // width, height
    f32 time = 0.0f;
    f32 delta_time = 0.0f;
    f32 screen_aspect = 1.0f; // the viewport's own aspect unless -1, else the output's
};

// What the writers see while one buffer is applied.
struct CameraWorkingContext {
    RenderConstantBuffer* target;
    const CameraShaderContext* holder;
    Matrix4x4 pose;
    Matrix4x4 view;
    Matrix4x4 projection;
};

// The per-camera names, by index; index 12 is every render setting.
enum CameraVariable : u32 {
    camera_world = 0,
    camera_inv_world = 1,
    camera_view = 2,
    camera_inv_view = 3,
    camera_projection = 4,
    camera_inv_projection = 5,
    camera_pos = 6,
    camera_unprojection = 7,
    camera_near_far = 8,
    camera_last_view_projection = 9,
    camera_delta_time = 10,
    camera_time = 11,
    camera_render_setting = 12,
    camera_back_buffer_size = 13,
    camera_screen_aspect = 14,
    camera_variable_count = 15,
};

using CameraVariableWriter = void (*)(const CameraWorkingContext& context, u32 offset, u64 user);

enum CameraBindingKind : u32 {
    camera_binding_writer = 0,
    camera_binding_copy = 1, // source: 0 pose, 1 view, 2 projection
    camera_binding_inverse = 2,
};

struct CameraBinding {
    u32 offset;
    u32 kind;
    u64 source;
    u64 user; // a render setting's name
    CameraVariableWriter writer;
};
static_assert(sizeof(CameraBinding) == 32);

struct CameraName {
    u32 type;
    u32 index;
    u64 user;
};

class CameraShaderBindings {
public:
    CameraShaderBindings(Allocator& allocator, bool with_render_settings);

    // Rebuilds the bindings for a shared buffer's variables; offsets are the description's
    // offset word plus the variable's.
    void bind(const ShaderConstantBufferDesc& description);
    void add_automatic(const CameraName& name, u32 offset);
    // Writes every bound value into the target's data.
    void apply(RenderConstantBuffer& target, const CameraShaderContext& holder) const;

    const PodArray<CameraBinding>& bindings() const { return bindings_; }
    const SortMap<CameraName>& names() const { return names_; }

private:
    PodArray<CameraBinding> bindings_;
    SortMap<CameraName> names_;
};

} // namespace korvalin
