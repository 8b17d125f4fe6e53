// The textured frames that executor tests and the executor's benchmark play: a program whose
// passes draw position_uv_vs and textured_ps over streams of TexturedVertex, its vertex
// declaration, the draw records that give each draw a transform and a texture, and the state
// block that binds a target (and depth), the whole viewport and a clear.
//
// The program's descriptions live in the object, which must outlive the manager's use of them.
// Main thread.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "renderer/d3d11/d3d_resource_manager.h"
#include "renderer/resources/render_resource.h"
#include "tests/support/render_entries.h"
#include "tests/support/test_shaders.h"

#include <cstring>
#include <vector>

namespace korvalin::test {

constexpr u32 render_handle(u32 kind, u32 slot) {
    return kind << render_handle_kind_shift | slot;
}

inline void set_stage_code(ShaderStageCode& stage, const std::vector<uint32_t>& blob) {
    stage.bytecode.resize(u32(blob.size() * 4));
    std::memcpy(stage.bytecode.data(), blob.data(), blob.size() * 4);
}

struct TexturedVertex {
    f32 x, y, z, u, v;
};

class TexturedProgram {
public:
    // Local constants (a transform) and a texture handle at 24 in each draw's data.
    static constexpr u32 data_size = 96;

    // passes alike passes; the program and its declaration take the handle slots given.
    TexturedProgram(D3DResourceManager& manager, u32 passes, u32 program_slot,
                    u32 declaration_slot) {
        variants_.variants.resize(passes);
        for (u32 p = 0; p < passes; ++p) {
            ShaderVariant& pass = variants_.variants[p];
            set_stage_code(pass.stages[0], shader_blob("position_uv_vs"));
            set_stage_code(pass.stages[4], shader_blob("textured_ps"));
            pass.stages[0].constant_buffers.push_back({0, 64, 0, 0});
            pass.stages[4].resource_views.push_back({0, 1, 0, 0});
        }
        program_.variants = &variants_;
        program_.instance_data_size = data_size;
        program_.resources.push_back({0, shader_resource_local_constants, 0});
        program_.resources.push_back({1, shader_resource_texture, 24});
        description_.handle = render_handle(render_resource_shader_program, program_slot);
        description_.program = &program_;
        manager.create(description_);
        RenderVertexDeclaration declaration;
        declaration.handle = render_handle(render_resource_vertex_declaration, declaration_slot);
        declaration.channels[0] = {0, 2, 0, 0, 0};
        declaration.channels[1] = {4, 1, 0, 0, 0};
        declaration.channel_count = 2;
        manager.create(declaration);
        declaration_ = declaration.handle;
    }
    TexturedProgram(const TexturedProgram&) = delete;
    TexturedProgram& operator=(const TexturedProgram&) = delete;

    u32 handle() const { return description_.handle; }

    // A draw of the stream's vertices (triangles) through the matrix, reading the texture.
    std::vector<u8> draw(u32 stream, u32 vertex_count, u32 texture, const f32 matrix[16]) const {
        u8 data[data_size] = {};
        u32 local[2] = {0, no_render_handle};
        u64 values_at = 32;
        std::memcpy(data, local, 8);
        std::memcpy(data + 8, &values_at, 8);
        std::memcpy(data + 24, &texture, 4);
        std::memcpy(data + 32, matrix, 64);
        return draw_record(description_.handle, {{5, stream}, {9, declaration_}}, data, data_size,
                           vertex_count / 3, vertex_count);
    }

private:
    ShaderVariantList variants_{default_allocator()};
    ShaderProgram program_{default_allocator()};
    RenderShaderProgram description_;
    u32 declaration_ = 0;
};

// An entry of its own (key 0) binding the colour target, the depth target when given and the
// whole viewport, then clearing with the flags when they are not zero.
inline void add_target_block(RenderEntries& entries, const RenderResource* colour,
                             const RenderResource* depth = nullptr, u32 clear_flags = 0) {
    u8 set_target[24] = {};
    std::memcpy(set_target + 8, &colour, 8);
    entries.add(0, render_command_set_render_target, set_target, sizeof set_target,
                sort_entry_state_block);
    if (depth) {
        u8 set_depth[16] = {};
        std::memcpy(set_depth, &depth, 8);
        entries.append(render_command_set_depth_stencil_target, set_depth, sizeof set_depth);
    }
    u8 viewports[8 + sizeof(RenderViewportRect)] = {1, 0, 0, 0, 8};
    RenderViewportRect whole{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    std::memcpy(viewports + 8, &whole, sizeof whole);
    entries.append(render_command_set_viewports, viewports, sizeof viewports);
    if (clear_flags)
        entries.append(render_command_clear, &clear_flags, 4);
}

} // namespace korvalin::test
