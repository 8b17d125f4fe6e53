#include "foundation/memory/memory_globals.h"
#include "renderer/core/shader_matrix.h"
#include "renderer/shading/layer_config.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/shading/render_material.h"
#include "renderer/shading/shader_constants.h"
#include "renderer/shading/shader_manager.h"
#include "renderer/shading/shader_program.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_mesh_object.h"
#include "tests/renderer/translation_matrix.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_globals_scope.h"
#include "tests/support/render_world_pair.h"
#include "tools/data_writer/material_writer.h"

#include <cstring>
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::id32;
using test::translation;

// Materials "a" (shader sa) and "b" (shader sb), loaded and online.
struct UnitMaterials {
    UnitMaterials() {
        std::string bytes =
            data_writer::write_material("material b shader=sb\nmaterial a shader=sa\n");
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        u64 name = 0x77;
        manager = static_cast<MaterialManager*>(
            load_material_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        manager->go_online(nullptr);
    }
    ~UnitMaterials() { unload_material_resource(nullptr, manager, default_allocator(), nullptr); }
    MaterialManager* manager = nullptr;
};

// A mesh of two material names and these batches {material index, first primitive, primitive
// count, bone set}, with its stream handles given.
struct Geometry {
    explicit Geometry(std::vector<MeshBatch> list, std::vector<const char*> names = {"b", "a"})
        : mesh(default_allocator()) {
        for (const char* name : names)
            mesh.materials.push_back(String(default_allocator(), name));
        for (const MeshBatch& batch : list)
            mesh.batches.push_back(batch);
        mesh.vertices.handle = 0x05000001;
        mesh.layout.handle = 0x09000002;
        mesh.indices.handle = 0x06000003;
        mesh.bounds = {{-1, -1, -1}, {1, 1, 1}, 1.8f};
    }
    MeshData mesh;
};

// A mesh object over a geometry, registered with a render world pair with its materials and a
// scene graph of one node at world, and its twin.
struct Registered {
    Registered(const MeshData& geometry, const MaterialManager* materials,
               const Matrix4x4& world = Matrix4x4::identity())
        : Registered(geometry, materials, &world, 1, nullptr) {}
    // Skinned: the mesh at node 0 of a graph of these nodes.
    Registered(const MeshData& geometry, const MaterialManager* materials, const Matrix4x4* nodes,
               u32 node_count, const SkinData* skin)
        : mesh(default_allocator(), description(geometry, skin), nodes, materials, 0x1234) {
        RenderWorld::create_scene_graph(worlds.writer, graph, node_count, nodes);
        for (Material* material : mesh.materials) {
            if (material)
                RenderWorld::create_object(worlds.writer, *material);
        }
        RenderWorld::register_object(worlds.writer, mesh.link, [&](Allocator& twins) {
            return make_object<RenderMeshObject>(twins, twins, mesh, graph.handle);
        });
        worlds.apply();
    }
    ~Registered() {
        RenderWorld::destroy_object(worlds.writer, mesh.link.handle);
        for (Material* material : mesh.materials) {
            if (material)
                RenderWorld::destroy_object(worlds.writer, material->link.handle);
        }
        RenderWorld::destroy_object(worlds.writer, graph.handle);
        worlds.apply();
    }
    static MeshDescription description(const MeshData& geometry, const SkinData* skin) {
        MeshDescription d;
        d.flags = 1;
        d.geometry = &geometry;
        d.skin = skin;
        return d;
    }
    RenderMeshObject& twin() {
        return *static_cast<RenderMeshObject*>(worlds.world.object_for_handle(mesh.link.handle));
    }
    std::vector<u64> ids(u32 batch) {
        DrawCommand* head = twin().batches[batch].head;
        const u64* ids = prepared_resource_ids(head);
        return std::vector<u64>(ids, ids + head->resource_count);
    }

    test::RenderWorldPair worlds;
    ReflectionLink graph;
    MeshObject mesh;
};

TEST(MeshObject, AMissingMaterialFollowsTheSetting) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    Geometry geometry({{1, 0, 2, 0}, {0, 2, 1, 0}}, {"b", "absent"});
    struct Case {
        bool warning;
        u32 fallback; // the mapped shader; 0: none mapped
        u32 expected; // shader of the second material; 0: no material
    };
    const Case cases[] = {
        {true, 0, id32("missing_shader")},
        {true, id32("pink"), id32("pink")},
        {false, id32("pink"), 0},
    };
    for (const Case& c : cases) {
        render_error_levels()->flags[ErrorLevels::missing_material_is_error] = !c.warning;
        render_fallback_resources()->set(id32("missing_shader"), c.fallback);
        test::LogCapture log;
        Registered r(geometry.mesh, unit.manager);
        ASSERT_EQ(r.mesh.materials.size(), 2u);
        EXPECT_EQ(r.mesh.materials[0]->shader, id32("sb"));
        Material* missing = r.mesh.materials[1];
        EXPECT_EQ(log.contains("Failed looking up material: 'absent' in material manager"),
                  c.warning);
        if (c.expected) {
            ASSERT_NE(missing, nullptr);
            // The unit's first material by name, drawn with the fallback shader.
            EXPECT_EQ(missing->shader, c.expected);
        } else {
            EXPECT_EQ(missing, nullptr);
            // Its batch (the first, material index 1) is built but never resolved.
            EXPECT_TRUE(log.contains("Batch 0 of mesh"));
            ASSERT_EQ(r.twin().batches.size(), 2u);
            EXPECT_EQ(r.twin().batches[0].material, nullptr);
            EXPECT_NE(r.twin().batches[1].material, nullptr);
        }
    }
}

TEST(MeshObject, TwinBatchesCarryTheirDrawAndBakedLightingIds) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    Geometry geometry({{1, 4, 2, 3}});
    Registered r(geometry.mesh, unit.manager);
    ASSERT_EQ(r.twin().batches.size(), 1u);
    const RenderMeshObject::MeshBatch& batch = r.twin().batches[0];
    EXPECT_EQ(batch.head->primitive_type, 0u);
    EXPECT_EQ(batch.head->primitive_count, 2u);
    EXPECT_EQ(batch.head->start_index, 12u);
    EXPECT_EQ(batch.head->instance_count, 1u);
    EXPECT_EQ(batch.head->resources_offset, 88u);
    EXPECT_EQ(batch.bone_set, 3u);
    EXPECT_EQ(batch.material->shader_name, id32("sa"));
    const std::vector<u64> draw_ids = {
        draw_resource_id(render_resource_vertex_stream, 0x05000001),
        draw_resource_id(render_resource_vertex_declaration, 0x09000002),
        draw_resource_id(render_resource_index_stream, 0x06000003),
    };
    EXPECT_EQ(r.ids(0), draw_ids);

    // The same handle twice gives two ids (the head grows), one removal takes both.
    const u32 lighting = 0x0B000044, other = 0x0B000045;
    r.mesh.post_add_baked_lighting(lighting);
    r.mesh.post_add_baked_lighting(other);
    r.mesh.post_add_baked_lighting(lighting);
    r.worlds.apply();
    std::vector<u64> with = draw_ids;
    for (u32 handle : {lighting, other, lighting})
        with.push_back(draw_resource_id(0x0B, handle));
    EXPECT_EQ(r.ids(0), with);
    r.mesh.post_remove_baked_lighting(lighting);
    r.worlds.apply();
    std::vector<u64> without = draw_ids;
    without.push_back(draw_resource_id(0x0B, other));
    EXPECT_EQ(r.ids(0), without);
}

TEST(MeshObject, SortValuesAreMaskedIntoKeyBitsThree) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    Geometry geometry({{0, 0, 1, 0}});
    Registered r(geometry.mesh, unit.manager);
    const std::pair<u32, u64> cases[] = {{5, 40}, {65537, 8}, {0xFFFF, u64(0xFFFF) << 3}};
    for (auto [value, bits] : cases) {
        r.mesh.set_explicit_sort_value(value);
        r.worlds.apply();
        EXPECT_EQ(r.twin().explicit_sort_bits, bits) << value;
    }
}

TEST(MeshObject, BatchKeysFollowDrawMaterialAndVariation) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    // Batches 0 and 1 draw the same range with the same material; 2 another material.
    Geometry geometry({{1, 0, 4, 0}, {1, 0, 4, 0}, {0, 0, 4, 0}, {1, 4, 4, 0}});
    Registered r(geometry.mesh, unit.manager);
    auto key = [&](u32 b) { return r.twin().batches[b].head->batch_key; };
    EXPECT_EQ(key(0), key(1));
    EXPECT_NE(key(0), key(2));
    EXPECT_NE(key(0), key(3));

    u64 before = key(0);
    r.twin().batches[1].material->texture_slots.push_back({id32("diffuse_map"), 0, 0x0100007});
    r.twin().update_batch_key(r.twin().batches[1]);
    EXPECT_NE(key(1), before);

    r.mesh.set_variation(2);
    r.worlds.apply();
    EXPECT_NE(key(0), before);
    EXPECT_EQ(r.twin().variation, 2u);
}

// A hand-made program drawing in layer configuration 1, with "world" at 0, two "bones" at 64 and,
// when asked, two "last_bones" at 192 of its constants, placed in a material's cache at pass
// slot 1.
struct DrawingProgram {
    explicit DrawingProgram(u32 sort_mode, bool last_bones = false) {
        program.passes.resize(1);
        program.passes[0] = ShaderPass{}; // resizing leaves the slot as the heap had it
        program.passes[0].layer_configs[1] = {0, sort_mode, u64(2) << sort_key::layer_shift};
        program.instance_data_size = last_bones ? 64 + 4 * 64 : 64 + 2 * 64;
        instance.resource.handle = (10u << 24) | 9;
        instance.program = &program;
        instance.bindings.add_automatic(object_world, 0);
        instance.bindings.add_automatic(object_bones, 64);
        if (last_bones)
            instance.bindings.add_automatic(object_last_bones, 192);
        constants.data = data;
    }
    void install(RenderMaterial& material) {
        material.cache.entries.resize(2);
        material.cache.entries[0] = {};
        material.cache.entries[1] = {&instance, &constants};
    }
    ShaderProgram program{default_allocator()};
    ShaderProgramInstance instance{default_allocator()};
    alignas(16) u8 data[320] = {};
    ShaderConstantBlock constants;
};

struct Frame {
    Frame() : context(default_allocator()), config(default_allocator()) {
        config.index = 1;
        context.set_layer_config(&config, nullptr);
        context.set_pass_slot(1);
        CameraProjection projection = {0.1f, 100.0f, 1.0f, 0, 0, 0, 0, 1};
        camera = std::make_unique<RenderCamera>(projection, Matrix4x4::identity());
        camera->frustum[0] = {{0, 1, 0}, {0, 1, 0, 0}, 0};
    }
    std::vector<const u8*> draws() {
        std::vector<const u8*> out;
        CommandRecord record;
        context.commands().rewind();
        while (context.commands().next_record(record))
            out.push_back(record.payload);
        return out;
    }
    RenderContext context;
    LayerConfig config;
    std::unique_ptr<RenderCamera> camera;
};

TEST(RenderMeshObject, DrawsBatchesWithAProgramInDepthOrderWithTheirConstants) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    // Batch 1 draws with "b", whose cache has no program at the pass slot.
    Geometry geometry({{1, 0, 1, 0}, {0, 1, 1, 0}, {1, 2, 1, 0}});
    Matrix4x4 world = translation(0, 50, 0);
    Registered r(geometry.mesh, unit.manager, world);
    DrawingProgram program(layer_sort_front_back);
    RenderMeshObject& twin = r.twin();
    program.install(*twin.batches[0].material);
    r.mesh.set_explicit_sort_value(5);
    r.worlds.apply();

    Frame f;
    twin.render(f.context, *f.camera, nullptr, nullptr, 0, nullptr);
    std::vector<const u8*> draws = f.draws();
    ASSERT_EQ(draws.size(), 2u);
    ASSERT_EQ(f.context.entries().size(), 2u);
    // Distance 50 of a far range of 100, less three batch steps; batch j adds j steps.
    f32 d = 0.5f - 3.0f / 65536.0f;
    for (u32 i = 0; i < 2; ++i) {
        u32 j = i * 2;
        u64 expected = (u64(2) << sort_key::layer_shift) | 40 |
                       sort_key::depth_bits(d + f32(j) / 65536.0f, layer_sort_front_back);
        EXPECT_EQ(f.context.entries()[i].key, expected) << "batch " << j;
        DrawCommand head;
        std::memcpy(&head, draws[i], sizeof(head));
        EXPECT_EQ(head.start_index, 3 * j);
        f32 written[16];
        std::memcpy(written, draws[i] + head.constants_offset, sizeof(written));
        EXPECT_EQ(written[7], 50.0f); // the world matrix, transposed
    }
}

TEST(RenderMeshObject, DepthOfAMeshBehindOrUnmeasurableIsNearest) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    Geometry geometry({{1, 0, 1, 0}});
    Matrix4x4 world = translation(0, -10, 0);
    Registered r(geometry.mesh, unit.manager, world);
    DrawingProgram program(layer_sort_front_back);
    program.install(*r.twin().batches[0].material);
    for (f32 far : {100.0f, std::numeric_limits<f32>::quiet_NaN()}) {
        Frame f;
        f.camera->projection.far_range = far;
        r.twin().render(f.context, *f.camera, nullptr, nullptr, 0, nullptr);
        ASSERT_EQ(f.context.entries().size(), 1u);
        EXPECT_EQ(f.context.entries()[0].key, u64(2) << sort_key::layer_shift) << far;
    }
}

// Transposed: the translation lies in the last column.
std::vector<f32> translation_of(const f32* m) {
    return {m[3], m[7], m[11]};
}

// A skin of bones at nodes, each with its bind matrix, and one bone set.
void fill_skin(SkinData& skin, std::initializer_list<Matrix4x4> matrices,
               std::initializer_list<u32> nodes, std::initializer_list<u32> bones) {
    for (const Matrix4x4& matrix : matrices)
        skin.matrices.push_back(matrix);
    for (u32 node : nodes)
        skin.indices.push_back(node);
    PodArray<u32> set(default_allocator());
    for (u32 bone : bones)
        set.push_back(bone);
    skin.index_lists.push_back(set);
}

TEST(RenderMeshObject, BoneMatricesFollowTheBoneSet) {
    // Bone 0 at node 1, bone 1 at node 2, bone 2 at node 7 (outside the pose); the set lists bone
    // 1 first, then 0, then 2 and a bone outside the skin, which are skipped.
    SkinData skin(default_allocator());
    fill_skin(skin, {translation(-1, 0, 0), translation(0, -2, 0), translation(0, 0, -3)},
              {1, 2, 7}, {1, 0, 2, 9});
    Matrix4x4 nodes[3] = {translation(1, 0, 0), translation(3, 0, 0), translation(0, 5, 0)};
    Matrix4x4 inverse_world = translation(-1, 0, 0);
    Matrix4x4 palette[3];
    build_bone_palette(palette, 3, skin, nodes, 3, inverse_world);

    f32 out[48] = {};
    write_bone_set(reinterpret_cast<u8*>(out), sizeof(out), skin, 0, palette, 3, 3);
    EXPECT_EQ(translation_of(out), (std::vector<f32>{-1, 3, 0}));     // -2 + 5 in y, -1 in x
    EXPECT_EQ(translation_of(out + 16), (std::vector<f32>{1, 0, 0})); // -1 + 3 - 1 in x
    EXPECT_EQ(out[15], 1.0f);
    EXPECT_EQ(out[32], 0.0f);

    // Room for one matrix, a palette of fewer bones, or a bone set the skin does not have:
    // nothing past what is written.
    f32 small[32] = {};
    write_bone_set(reinterpret_cast<u8*>(small), 64, skin, 0, palette, 3, 3);
    EXPECT_EQ(small[16], 0.0f);
    write_bone_set(reinterpret_cast<u8*>(small + 16), 64, skin, 0, palette, 1, 3);
    EXPECT_EQ(translation_of(small + 16), (std::vector<f32>{1, 0, 0}));
    f32 none[16] = {};
    write_bone_set(reinterpret_cast<u8*>(none), 64, skin, 1, palette, 3, 3);
    EXPECT_EQ(none[15], 0.0f);
}

// One frame moves the bones and three views draw the mesh: the palettes are built once, when the
// frame's state is applied, and every view shows the new pose; the previous pose stays the one
// the scene graph was made with, and a frame that moves nothing builds nothing.
TEST(RenderMeshObject, ASkinnedMeshBuildsItsPalettesOncePerFrameForEveryView) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    // Bone 0 at node 1, bone 1 at node 2; both batches draw the set {1, 0}.
    SkinData skin(default_allocator());
    fill_skin(skin, {translation(-1, 0, 0), translation(0, -2, 0)}, {1, 2}, {1, 0});
    Geometry geometry({{1, 0, 1, 0}, {1, 1, 1, 0}});
    Matrix4x4 nodes[3] = {translation(1, 0, 0), translation(3, 0, 0), translation(0, 5, 0)};
    Registered r(geometry.mesh, unit.manager, nodes, 3, &skin);
    DrawingProgram program(layer_sort_front_back, true);
    program.install(*r.twin().batches[0].material);
    RenderWorld& world = r.worlds.world;
    const u64 built = world.palette_builds();
    EXPECT_EQ(built, 1u);

    // Bone 1 (set position 0) and bone 0 (set position 1), this frame's pose and the previous.
    using Pose = std::vector<std::vector<f32>>;
    auto draw_views = [&](const Pose& expected) {
        for (u32 view = 0; view < 3; ++view) {
            Frame f;
            r.twin().render(f.context, *f.camera, nullptr, nullptr, 0, nullptr);
            std::vector<const u8*> draws = f.draws();
            ASSERT_EQ(draws.size(), 2u);
            for (const u8* draw : draws) {
                DrawCommand head;
                std::memcpy(&head, draw, sizeof(head));
                f32 bones[64];
                std::memcpy(bones, draw + head.constants_offset + 64, sizeof(bones));
                Pose written;
                for (u32 m = 0; m < 4; ++m)
                    written.push_back(translation_of(bones + 16 * m));
                EXPECT_EQ(written, expected) << "view " << view;
            }
        }
    };
    const Pose first = {{-1, 3, 0}, {1, 0, 0}, {-1, 3, 0}, {1, 0, 0}};
    draw_views(first);
    EXPECT_EQ(world.palette_builds(), built);

    // Node 2 moves by 4 in x.
    std::vector<u8> message(8 + scene_graph_update_record_size);
    const u32 head[2] = {1, 16};
    std::memcpy(message.data(), head, sizeof(head));
    SceneGraphUpdateRecord record{translation(4, 5, 0), 2, 0};
    std::memcpy(message.data() + 8, &record, scene_graph_update_record_size);
    write_reflection_message(r.worlds.writer.stream()->update_buffer(0), 0, render_type_scene_graph,
                             r.graph.handle, message.data(), u32(message.size()),
                             reflection_transform_alignment);
    r.worlds.apply();
    EXPECT_EQ(world.palette_builds(), built + 1);
    draw_views({{3, 3, 0}, {1, 0, 0}, {-1, 3, 0}, {1, 0, 0}});
    EXPECT_EQ(world.palette_builds(), built + 1);

    r.worlds.apply();
    EXPECT_EQ(world.palette_builds(), built + 1);
}

// A bone whose node the graph does not have yet is left out of both palettes; once an update
// adds the node (its previous world starting as its world), both palettes have it.
TEST(RenderMeshObject, ANodeAddedToTheGraphJoinsThePreviousPaletteToo) {
    test::RenderGlobalsScope globals;
    UnitMaterials unit;
    // Bone 0 at node 1, bone 1 at node 3, past the graph's three nodes.
    SkinData skin(default_allocator());
    fill_skin(skin, {translation(-1, 0, 0), translation(0, -2, 0)}, {1, 3}, {0, 1});
    Geometry geometry({{1, 0, 1, 0}});
    Matrix4x4 nodes[3] = {translation(1, 0, 0), translation(3, 0, 0), translation(0, 5, 0)};
    Registered r(geometry.mesh, unit.manager, nodes, 3, &skin);
    DrawingProgram program(layer_sort_front_back, true);
    program.install(*r.twin().batches[0].material);
    // This frame's two bones, then the previous frame's.
    using Pose = std::vector<std::vector<f32>>;
    auto drawn = [&] {
        Frame f;
        r.twin().render(f.context, *f.camera, nullptr, nullptr, 0, nullptr);
        std::vector<const u8*> draws = f.draws();
        Pose written;
        if (draws.size() != 1)
            return written;
        DrawCommand head;
        std::memcpy(&head, draws[0], sizeof(head));
        f32 bones[64];
        std::memcpy(bones, draws[0] + head.constants_offset + 64, sizeof(bones));
        for (u32 m = 0; m < 4; ++m)
            written.push_back(translation_of(bones + 16 * m));
        return written;
    };
    EXPECT_EQ(drawn(), (Pose{{1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}}));

    // Node 3 arrives at 7 in z; node 1 moves on by 1 in x, which only this frame's palette shows.
    std::vector<u8> message(8 + 2 * scene_graph_update_record_size);
    const u32 head[2] = {2, 16};
    std::memcpy(message.data(), head, sizeof(head));
    SceneGraphUpdateRecord records[2] = {{translation(0, 0, 7), 3, 0},
                                         {translation(4, 0, 0), 1, 0}};
    for (u32 i = 0; i < 2; ++i)
        std::memcpy(message.data() + 8 + i * scene_graph_update_record_size, &records[i],
                    scene_graph_update_record_size);
    write_reflection_message(r.worlds.writer.stream()->update_buffer(0), 0, render_type_scene_graph,
                             r.graph.handle, message.data(), u32(message.size()),
                             reflection_transform_alignment);
    r.worlds.apply();
    EXPECT_EQ(drawn(), (Pose{{2, 0, 0}, {-1, -2, 7}, {1, 0, 0}, {-1, -2, 7}}));
}

// A triangle tree blob: a header, the nodes, then the item list.
struct Node {
    f32 box[6];
    i32 first, end;
};
std::vector<u8> tree(const std::vector<Node>& nodes, const std::vector<u32>& items,
                     u32 count_override = 0) {
    u32 header[3] = {count_override ? count_override : u32(nodes.size()), 12,
                     u32(12 + 32 * nodes.size())};
    std::vector<u8> blob(12 + 32 * nodes.size() + 4 * items.size());
    std::memcpy(blob.data(), header, 12);
    if (!nodes.empty())
        std::memcpy(blob.data() + 12, nodes.data(), 32 * nodes.size());
    if (!items.empty())
        std::memcpy(blob.data() + header[2], items.data(), 4 * items.size());
    return blob;
}

TEST(RenderMeshObject, TriangleTreeQueries) {
    // A root over two leaves; the root skips to node 3 when missed.
    const std::vector<Node> nodes = {
        {{0, 0, 0, 10, 10, 10}, -3, 0}, {{0, 0, 0, 5, 5, 5}, 0, 2}, {{5, 5, 5, 10, 10, 10}, 2, 3}};
    const std::vector<u32> items = {70, 71, 72};
    struct Case {
        f32 box[6];
        std::vector<u32> found;
    };
    const Case cases[] = {
        {{1, 1, 1, 2, 2, 2}, {70, 71}},
        {{4, 4, 4, 6, 6, 6}, {70, 71, 72}},
        {{5, 5, 5, 5, 5, 5}, {70, 71, 72}}, // touching counts
        {{20, 20, 20, 21, 21, 21}, {}},
    };
    std::vector<u8> blob = tree(nodes, items);
    for (const Case& c : cases) {
        PodArray<u32> found(default_allocator());
        query_triangle_tree(blob.data(), u32(blob.size()), c.box, found);
        EXPECT_EQ(std::vector<u32>(found.begin(), found.end()), c.found) << c.box[0];
    }
}

TEST(RenderMeshObject, ADamagedTriangleTreeStopsItsQuery) {
    const f32 miss[6] = {20, 20, 20, 21, 21, 21}, hit[6] = {1, 1, 1, 2, 2, 2};
    struct Case {
        const char* what;
        std::vector<u8> blob;
        const f32* box;
    };
    const Case cases[] = {
        {"skip backwards",
         tree({{{0, 0, 0, 1, 1, 1}, 0, 0}, {{0, 0, 0, 1, 1, 1}, 0, 0}, {{0, 0, 0, 1, 1, 1}, -1, 0}},
              {}),
         miss},
        {"skip to itself", tree({{{0, 0, 0, 1, 1, 1}, 0, 0}, {{0, 0, 0, 1, 1, 1}, -1, 0}}, {}),
         miss},
        {"items past the list", tree({{{0, 0, 0, 10, 10, 10}, 0, 3}}, {1, 2}), hit},
        {"items backwards", tree({{{0, 0, 0, 10, 10, 10}, 2, 1}}, {1, 2}), hit},
        {"nodes past the blob", tree({{{0, 0, 0, 10, 10, 10}, 0, 1}}, {1}, 9), hit},
        {"no header", std::vector<u8>(8), hit},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        PodArray<u32> found(default_allocator());
        query_triangle_tree(c.blob.data(), u32(c.blob.size()), c.box, found);
        EXPECT_TRUE(found.empty()) << c.what;
        EXPECT_EQ(log.lines().size(), 1u) << c.what;
    }
}

} // namespace
} // namespace korvalin
