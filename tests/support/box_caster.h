// BoxCaster: a custom render object for the pixel tests: a box from min to max as triangles, a
// shadow caster of its render world, drawn with the shader "caster" at the pass slot of the
// context it is drawn into, through the camera it is drawn for, with the key bits of the view. The
// test owns it and its GPU resources (allocate, then release the stream and declaration).
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/draw_batch.h"
#include "renderer/device/render_context.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/twins/custom_render_object.h"
#include "renderer/twins/render_camera.h"

#include <vector>

namespace korvalin::test {

// A box from min to max as triangles, drawn with the "caster" shader at the context's pass slot
// through the camera it is drawn for.
struct BoxCaster {
    BoxCaster(const f32 low[3], const f32 high[3]) : batch(default_allocator()) {
        for (u32 i = 0; i < 3; ++i)
            min[i] = low[i], max[i] = high[i];
        // Each face as two triangles over its four corners.
        static const u32 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                                        {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (const auto& face : faces) {
            for (u32 corner : {face[0], face[1], face[2], face[0], face[2], face[3]}) {
                vertices.push_back(corner & 1 ? max[0] : min[0]);
                vertices.push_back(corner & 2 ? max[1] : min[1]);
                vertices.push_back(corner & 4 ? max[2] : min[2]);
            }
        }
        stream.vertex_count = u32(vertices.size() / 3);
        stream.stride = 12;
        stream.source_kind = stream_source_data;
        stream.source = vertices.data();
        declaration.channels[0] = {0, 2, 0, 0, 0}; // position, three floats
        declaration.channel_count = 1;
        description.create = [](const CustomCreateParams& params, Allocator&) {
            return params.user;
        };
        description.culling_info = [](void* data, CullingInfo& out) {
            const BoxCaster& caster = *static_cast<BoxCaster*>(data);
            out = {caster.culling,
                   {caster.min[0], caster.min[1], caster.min[2]},
                   {caster.max[0], caster.max[1], caster.max[2]},
                   nullptr};
        };
        description.render = [](void* data, const ObjectRenderParams& params) {
            static_cast<BoxCaster*>(data)->render(params);
        };
    }

    void allocate(RenderResourceContext& context, ShaderManager& shaders) {
        context.allocate(&stream);
        context.allocate(&declaration);
        batch.resources.push_back(render_resource_id(stream.kind, stream.handle));
        batch.resources.push_back(render_resource_id(declaration.kind, declaration.handle));
        batch.primitive_count = stream.vertex_count / 3;
        batch.vertex_count = stream.vertex_count;
        shaders.find_shader(IdHash32("caster").id, shader);
    }

    void render(const ObjectRenderParams& params) {
        ShaderInstanceEntry pass = shader.entry(params.context->pass_slot());
        u8* data = pass.instance && pass.constants
                       ? params.context->submit_draw(batch, pass, params.key_bits, 0, 0.0f)
                       : nullptr;
        if (!data)
            return;
        ShaderConstantBlock block = *pass.constants;
        block.data = data;
        ObjectShaderContext object;
        object.device = params.device;
        object.block = &block;
        object.world = object.last_world = Matrix4x4::identity();
        object.view = params.camera->view;
        object.projection = params.camera->projection_matrix;
        pass.instance->bindings.apply(object);
    }

    f32 min[3], max[3];
    // Culling flags: a shadow caster only, unless the test also draws it in its views.
    u32 culling = culling_shadow_caster;
    std::vector<f32> vertices;
    RenderVertexStream stream;
    RenderVertexDeclaration declaration;
    DrawBatch batch;
    ShaderInstanceCache shader{default_allocator()};
    CustomRenderObject description;
};

} // namespace korvalin::test
