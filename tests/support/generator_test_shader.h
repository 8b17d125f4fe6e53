// A stand-in program for generator steps whose per-draw constants a test reads back: it draws in
// layer configuration slot 1, has a local constant buffer "Lights" (n_lights, then three
// two-element arrays of float4 as a compute shader declares them), a buffer "globals" with
// input_texture0_size and inv_input_texture0_size, a texture slot input_texture0, and the view
// and projection matrices bound at the start of the data.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/object_shader_bindings.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"

#include <cstring>

namespace korvalin::test {

struct GeneratorTestShader {
    static constexpr u64 layer = u64(3) << 55;
    // Offsets in the data block.
    static constexpr u32 view = 0, projection = 64, input_texture0 = 176, lights = 192,
                         n_lights = lights, positions = lights + 16, spheres = lights + 48,
                         colours = lights + 80, input_size = lights + 112,
                         inverse_input_size = lights + 120, data_size = lights + 128;

    GeneratorTestShader() {
        program.passes.resize(1);
        program.passes[0].layer_configs[1] = {0, layer_sort_explicit, layer};
        program.instance_data_size = data_size;
        auto id = [](const char* name) { return IdHash32(name).id; };
        // Slots: "Lights" at 128, "globals" at 152, the texture at 176.
        layout.push_back({id("Lights"), shader_resource_local_constants, 128});
        layout.push_back({id("globals"), shader_resource_local_constants, 152});
        layout.push_back({id("input_texture0"), shader_resource_texture, input_texture0});
        buffers[0].offset = lights;
        buffers[0].variables.push_back({shader_scalar, 1, id("n_lights"), 0});
        buffers[0].variables.push_back({shader_vector4_array, 2, id("light_positions"), 16});
        buffers[0].variables.push_back({shader_vector4_array, 2, id("light_screen_spheres"), 48});
        buffers[0].variables.push_back({shader_vector4_array, 2, id("light_colors"), 80});
        buffers[0].size = 112;
        buffers[1].offset = input_size;
        buffers[1].variables.push_back({shader_vector2, 1, id("input_texture0_size"), 0});
        buffers[1].variables.push_back({shader_vector2, 1, id("inv_input_texture0_size"), 8});
        buffers[1].size = 16;
        constants.layout = &layout;
        constants.data = data;
        constants.description_count = 2;
        constants.descriptions = buffers;
        instance.program = &program;
        instance.bindings.add_automatic(object_view, view);
        instance.bindings.add_automatic(object_proj, projection);
        config.index = 1;
    }

    // Makes the cache draw with this program, and the context draw in its layer configuration.
    void install(ShaderInstanceCache& cache, RenderContext& context,
                 RenderResourceSet* resources) {
        cache.entries.clear();
        cache.entries.push_back({&instance, &constants});
        context.set_pass_slot(0);
        context.set_layer_config(&config, resources);
    }

    // A value of a recorded draw's copied constants.
    template <class T> static T read(const CommandRecord& draw, u32 offset) {
        u32 constants;
        std::memcpy(&constants, draw.payload + offsetof(DrawCommand, constants_offset), 4);
        T value;
        std::memcpy(&value, draw.payload + constants + offset, sizeof value);
        return value;
    }

    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    PodArray<ShaderProgramResource> layout{default_allocator()};
    ShaderConstantBufferDesc buffers[2] = {ShaderConstantBufferDesc(default_allocator()),
                                           ShaderConstantBufferDesc(default_allocator())};
    alignas(16) u8 data[data_size] = {};
    ShaderConstantBlock constants;
    LayerConfig config{default_allocator()};
};

} // namespace korvalin::test
