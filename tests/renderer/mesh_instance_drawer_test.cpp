// The instance drawer: ranges of decoration instances drawn with their mesh's slots, the instance
// buffer and the range's first instance reaching the shader, empty or unknown ranges skipped and
// the drawer's own prepared draws left as built.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/device/render_context.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/mesh_instance_drawer.h"
#include "renderer/twins/render_camera.h"
#include "tests/support/render_globals_scope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

constexpr u32 material_handle = 7;

class Resolver final : public RenderObjectResolver {
public:
    RenderObject* object_for_handle(u32 handle) override {
        return handle == material_handle ? material : nullptr;
    }
    u32 slot_for_handle(u32 handle) override { return handle; }

    RenderObject* material = nullptr;
};

// A material drawing at pass slot 1 of layer configuration 1 with a program whose block holds a
// local buffer (slot at 0, values from 48) with the "instance_offset" scalar, and the
// "instance_data" slot at 24.
struct DecorationProgram {
    DecorationProgram() {
        layout.push_back({IdHash32("values").id, shader_resource_local_constants, 0});
        layout.push_back({IdHash32("instance_data").id, shader_resource_texture, 24});
        values.variables.push_back({shader_scalar, 1, IdHash32("instance_offset").id, 4});
        values.size = 16;
        values.offset = 48;
        constants.layout = &layout;
        constants.data = data;
        constants.description_count = 1;
        constants.descriptions = &values;
        program.passes.resize(1);
        program.passes[0].layer_configs[1] = {0, layer_sort_front_back,
                                              u64(2) << sort_key::layer_shift};
        program.instance_data_size = sizeof data;
        instance.resource.handle = (10u << 24) | 9;
        instance.program = &program;
        material.cache.entries.resize(2);
        material.cache.entries[0] = {};
        material.cache.entries[1] = {&instance, &constants};
    }

    PodArray<ShaderProgramResource> layout{default_allocator()};
    ShaderConstantBufferDesc values{default_allocator()};
    alignas(16) u8 data[64] = {};
    ShaderConstantBlock constants;
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    RenderMaterial material{default_allocator()};
};

struct Drawn {
    u32 instance_count;
    u32 start_index;
    u32 primitive_count;
    u32 instance_data;
    f32 instance_offset;
};

TEST(MeshInstanceDrawer, DrawsRangesWithInstancesAndTheirFirstInstanceAsAFloat) {
    test::RenderGlobalsScope globals;
    DecorationProgram shader;
    Material clone(default_allocator());
    clone.link.handle = material_handle;

    // Mesh 0: two slots (triangles 4 to 9 with the clone, a slot whose material is missing);
    // mesh 1: a mesh the unit lacked, kept so that the indices after it stay in place.
    MeshDatabaseEntry mesh(default_allocator()), missing(default_allocator());
    mesh.materials.push_back({4, 6, &clone});
    mesh.materials.push_back({10, 2, nullptr});
    Array<MeshDatabaseEntry*> database(default_allocator());
    database.push_back(&mesh);
    database.push_back(&missing);

    MeshInstanceDrawer drawer(default_allocator());
    drawer.build(database);
    ASSERT_EQ(drawer.entries().size(), 2u);
    ASSERT_EQ(drawer.entries()[0]->batches.size(), 2u);
    EXPECT_TRUE(drawer.entries()[1]->batches.empty());
    Resolver resolver;
    resolver.material = &shader.material;
    drawer.resolve_handles(resolver);

    RenderContext context(default_allocator());
    LayerConfig config(default_allocator());
    config.index = 1;
    context.set_layer_config(&config, nullptr);
    context.set_pass_slot(1);
    CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
    RenderCamera camera(projection, Matrix4x4::identity());
    RenderResource instances{render_resource_typed_buffer};
    instances.handle = 0x0500002A;
    const DecorationBatch ranges[] = {
        {5, 0, 0},  // no instances
        {17, 3, 0}, // drawn
        {2, 4, 1},  // a mesh without slots
        {0, 1, 9},  // no such mesh
        {1u << 24, 2, 0},
    };
    drawer.draw_batches(context, camera, nullptr, nullptr, nullptr, instances, 5, ranges);

    std::vector<Drawn> drawn;
    CommandRecord record;
    context.commands().rewind();
    while (context.commands().next_record(record)) {
        ASSERT_EQ(record.kind, render_command_draw);
        DrawCommand head;
        std::memcpy(&head, record.payload, sizeof head);
        ShaderConstantBlock block = shader.constants;
        block.data = const_cast<u8*>(record.payload) + head.constants_offset;
        Drawn d{head.instance_count, head.start_index, head.primitive_count, 0, -1.0f};
        std::memcpy(&d.instance_data, find_shader_variable("instance_data", block), 4);
        ShaderVariableCursor cursor;
        cursor.init(IdHash32("instance_offset").id, block);
        std::memcpy(&d.instance_offset, block.data + cursor.offsets[0], 4);
        drawn.push_back(d);
    }
    // Only the slot with a material draws; a first instance past a float's exact integers is
    // rounded as the conversion rounds it.
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].instance_count, 3u);
    EXPECT_EQ(drawn[0].start_index, 12u);
    EXPECT_EQ(drawn[0].primitive_count, 6u);
    EXPECT_EQ(drawn[0].instance_data, instances.handle);
    EXPECT_EQ(drawn[0].instance_offset, 17.0f);
    EXPECT_EQ(drawn[1].instance_count, 2u);
    EXPECT_EQ(drawn[1].instance_offset, 16777216.0f);
    // The prepared draw every cell and view shares keeps its one instance.
    EXPECT_EQ(drawer.entries()[0]->batches[0].head->instance_count, 1u);
    clone.release();
}

} // namespace
} // namespace korvalin
