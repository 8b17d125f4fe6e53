/*
 * Checks that unit resources are written, loaded, prepared and unloaded as the byte format
 * demands. Loaded carries most tests: it turns a text description into bytes with the writer,
 * loads them into a MeshGeometry and unloads that at the end, holding null if the body was
 * refused. Bringing in, which makes physics meshes, and going online, which prepares the flow, are
 * later steps that tests call on a loaded resource. Since most bodies come from the writer, one is
 * laid out by hand and record sizes are pinned as numbers. The remaining tests feed damaged or
 * shortened bodies and expect null.
 */
#include "tests/support/shader_fixture.h"
#include "world/unit_resource.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/vehicle_description.h"
#include "render_objects/camera.h"
#include "render_objects/terrain_data.h"
#include "renderer/resources/mesh_data.h"
#include "renderer/resources/render_resource_context.h"
#include "renderer/twins/render_mesh_object.h"
#include "script/flow/flow_resource.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/temp_directory.h"
#include "tests/world/recording_physics_sdk.h"
#include "tools/data_writer/animation_writer.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/unit_writer.h"
#include "world/scene_graph.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <array>
#include <cstring>
#include <vector>

namespace korvalin {
namespace {

using data_writer::unit_resource;

using test::id32;

// A body's bytes as they stand, not through the writer.
struct Body {
    // A type of its own lets Loaded tell finished bytes from text that still has to go through the
    // writer.
    std::string bytes;
};

// Owns one loaded resource together with its bytes. The text constructor puts a byte_order line in
// front when big is set, writes the body and delegates to the Body constructor, so both ways share
// one load. A refused body leaves geometry null, so tests must check it before using the arrow
// operator.
struct Loaded {
    explicit Loaded(const std::string& text, bool big = false,
                    RenderResourceContext* context = nullptr)
        : Loaded(Body{unit_resource(big ? "byte_order big\n" + text : text)}, big, context) {}
    explicit Loaded(Body body, bool big = false, RenderResourceContext* context = nullptr)
        : bytes(std::move(body.bytes)) {
        // Reads from the member, which has already taken over the bytes, and not from the
        // parameter that was moved from.
        InputArchive archive = test::memory_archive(bytes, default_allocator(), big);
        // The fixed name under which the unit is loaded. The sub-flow test looks for its hash in
        // the log.
        u64 name = IdHash64("units/box").id;
        geometry = static_cast<MeshGeometry*>(
            load_unit_resource(nullptr, &name, archive, default_allocator(), context, nullptr));
    }
    // Unloads without a render context. A test that loaded with one unloads by itself and sets
    // geometry to null, so that the resource is not freed twice here.
    ~Loaded() {
        if (geometry)
            unload_unit_resource(nullptr, geometry, default_allocator(), nullptr);
    }
    MeshGeometry* operator->() const { return geometry; }

    std::string bytes;
    MeshGeometry* geometry = nullptr;
};

// A two-bone arm skinned by the writer: every vertex keeps its bind position through the bone
// matrices the renderer writes for the authored pose, and the corners at the elbow share their
// weight with the shoulder.
TEST(UnitResource, ASkinnedMeshBindsItsLimbsToTheirBones) {
    test::LogCapture log;
    // The nodes are numbered root 0, shoulder 1, elbow 2 and hand 3. The elbow's scale of 2 is
    // there so that the bone matrices must undo a scale and not only a translation.
    Loaded unit("node root\nnode shoulder parent=0 position=0,0,1\n"
                "node elbow parent=1 position=1,0,0 scale=2,2,2\nnode hand parent=2 position=0.5,0,0\n"
                "skinned_mesh body bones=shoulder,elbow limb=shoulder:elbow:0.2 "
                "limb=elbow:hand:0.1 material=skin\n");
    ASSERT_NE(unit.geometry, nullptr) << (log.lines().empty() ? "" : log.lines().back());
    ASSERT_EQ(unit->meshes.size(), 1u);
    ASSERT_EQ(unit->skins.size(), 1u);
    ASSERT_EQ(unit->mesh_templates.size(), 1u);
    EXPECT_EQ(unit->mesh_templates[0]->skin, unit->skins[0]);
    EXPECT_EQ(unit->mesh_templates[0]->name, id32("body"));
    const MeshData& mesh = *unit->meshes[0];
    ASSERT_EQ(mesh.layout.channel_count, 5u);
    EXPECT_EQ(mesh.layout.channels[3].semantic, 6u); // BLENDINDICES
    EXPECT_EQ(mesh.layout.channels[4].semantic, 7u); // BLENDWEIGHTS
    // Each of the two limbs is a box of 24 vertices.
    EXPECT_EQ(mesh.vertices.vertex_count, 48u);
    EXPECT_EQ(mesh.batches.size(), 1u);
    const SkinData& skin = *unit->skins[0];
    // The skin's indices are scene graph nodes: bone 0 is node 1, the shoulder, and bone 1 is node
    // 2, the elbow.
    EXPECT_EQ(skin.indices[0], 1u);
    EXPECT_EQ(skin.indices[1], 2u);
    ASSERT_EQ(skin.index_lists.size(), 1u);
    EXPECT_EQ(skin.index_lists[0].size(), 2u);

    SceneGraph graph;
    ASSERT_TRUE(graph.copy_from(unit->scene_graph));
    // The palette combines the skin's matrices with the node worlds. In the pose the mesh was
    // authored in, the two cancel out, so each bone should leave a vertex where it is.
    std::vector<Matrix4x4> palette(skin.matrices.size());
    build_bone_palette(palette.data(), u32(palette.size()), skin, graph.worlds, graph.node_count,
                       Matrix4x4::identity());
    // Room for two bones of 64 bytes each.
    u8 matrices[128];
    write_bone_set(matrices, sizeof matrices, skin, 0, palette.data(), u32(palette.size()),
                   graph.node_count);
    const f32* v = reinterpret_cast<const f32*>(mesh.vertex_data.data());
    // A vertex is 16 floats: the position at 0, the bone indices at 8 and the weights at 12. The
    // indices are stored as floats, hence the conversion below.
    for (u32 i = 0; i < mesh.vertices.vertex_count; ++i, v += 16) {
        f32 skinned[3] = {0, 0, 0};
        // With two bones, two influences are enough. The sum of weights checked further down shows
        // that nothing is left for the other two slots.
        for (u32 k = 0; k < 2; ++k) {
            f32 m[16]; // transposed: row c holds column c
            std::memcpy(m, matrices + 64 * u32(v[8 + k]), sizeof m);
            for (u32 c = 0; c < 3; ++c)
                skinned[c] += v[12 + k] * (v[0] * m[4 * c] + v[1] * m[4 * c + 1] +
                                          v[2] * m[4 * c + 2] + m[4 * c + 3]);
        }
        for (u32 c = 0; c < 3; ++c)
            EXPECT_NEAR(skinned[c], v[c], 1e-4f) << "vertex " << i;
        EXPECT_FLOAT_EQ(v[12] + v[13], 1.0f);
    }
    // The upper arm's corners at the shoulder are the shoulder's alone (no parent bone); the
    // forearm's at the elbow are half the shoulder's.
    const f32* vertices = reinterpret_cast<const f32*>(mesh.vertex_data.data());
    // Counts vertices whose second weight is exactly one half. The forearm's box has 4 corners at
    // the elbow, and each belongs to 3 faces with vertices of their own, which makes 12. A larger
    // count would mean that the upper arm shares weight as well.
    u32 shared = 0;
    for (u32 i = 0; i < 48; ++i)
        shared += vertices[16 * i + 13] == 0.5f;
    EXPECT_EQ(shared, 12u);

    // Two descriptions the writer itself refuses: a skinned mesh without a limb, and a limb that
    // starts at a node its bone list does not name.
    EXPECT_THROW(unit_resource("node root\nskinned_mesh m bones=root\n"), std::invalid_argument);
    EXPECT_THROW(unit_resource("node root\nnode a parent=0\nskinned_mesh m bones=a "
                               "limb=root:a:1\n"),
                 std::invalid_argument);
}

TEST(UnitResource, ANodesOnlyBodyLoadsAndItsGraphCopies) {
    Loaded unit("node root\nnode arm parent=0 position=1,2,3 scale=2,2,2\n");
    ASSERT_NE(unit.geometry, nullptr);
    EXPECT_EQ(unit->meshes.size(), 0u);
    EXPECT_EQ(unit->mesh_templates.size(), 0u);
    EXPECT_TRUE(unit->state_machine.empty());
    // No script data was described, and the first word still reads as -1, the same value that the
    // full description below spells out as ffffffff.
    EXPECT_EQ(unit->script_data.read_word(0), -1);

    // The copy is checked instead of the loaded graph, so both the reading and the copying are
    // covered.
    SceneGraph copy;
    ASSERT_TRUE(copy.copy_from(unit->scene_graph));
    ASSERT_EQ(copy.node_count, 2u);
    EXPECT_EQ(copy.find_node(IdHash32("arm")), 1);
    EXPECT_EQ(copy.links[1].kind, node_child);
    EXPECT_EQ(copy.links[1].parent, 0);
    EXPECT_EQ(copy.locals[1].position.y, 2.0f);
    EXPECT_EQ(copy.locals[1].scale.z, 2.0f);
    // The scale of 2 is kept apart from the rotation, whose rows stay at unit length.
    EXPECT_EQ(copy.locals[1].rotation[2][2], 1.0f);
    EXPECT_EQ(copy.worlds[1].m[3][2], 3.0f);
}

// The simple-animation clip: one bone, one second.
const std::string simple_clip = data_writer::to_hex(data_writer::write_animation("length 1\n"));

// One record in every section, read back field by field in either byte order.
const std::string every_section = R"(
node root
node wheel parent=0
mesh vertices=0.0,0.0,0.0,1.0,1.0,0.0,0.0,1.0,1.0,0.0,0.0,1.0 stride=16 channel=0:2 channel=5:4:1:0:1 indices=0,1,2 batch=1,2,3,4 bounds=0.0,0.0,0.0,1.0,1.0,0.0,1.5 material=steel words=7,8,9,10
skin matrices=2 indices=4,5 list=1,2,3
simple_animation )" + simple_clip + R"(
animation_group spin nodes=1
mesh_template body node=1 mesh=1 skin=2 flags=6
actor hull template=solid node=wheel mass=12.5 events=1,2,3,4,5,-1 create=0
shape kind=1 material=rubber template=wheel_shape position=0.0,0.0,1.0 further=9 params=0.5,0.25,2.0
camera eye node=1 near=0.25 far=500.0 fov=0.75 projection=0
light lamp node=0 color=1.0,0.5,0.25 settings=3.0,1.0,9.0,2.0,0.5,1.0,4.0 type=1 flags=1 material=bulb
lod far node=1 step=1,2:0 bounds=0.0,0.0,0.0,1.0,1.0,1.0,2.0 further=5
terrain words=11,12,13 flags=3 bounds=-1.0,-1.0,0.0,1.0,1.0,2.0 patch=0.0,2.0,4294967295,0,0,0 material=ground extra=ff
layer texture=grass word=3 kind=1 materials=a,b,c,d property=wet:1,2,3,4
joint hinge create=0 actors=hull, break=5.0,6.0 further=2 type=1 params=1,2,3,4,0.5,0.5,0.5
mover walker height=1.75 radius=0.4 filter=characters slope=0.5 events=3,4
name_pair 0x10 left right
has_bones
state_machine units/box
script_data ffffffff
visibility_group body meshes=0
mesh_extra 01000000 00000000 0c000000 aabbccdd
discarded_physics 0102030405
physics_data 0a0b0c0d
default_material units/box_material
extra 77
vehicle flag=1 value=4 actor=hull type=wheeled chassis_node=wheel attached=1,2 mass=1500.0 engine=1.0,2.0,500.0,600.0,0.15,2.0,0.35 gears=-4.0,0.0,4.0 steer=0.0,1.0,100.0,0.5
wheel node=wheel position=1.0,2.0,0.5 mass=20.0 tire_type=summer friction=0.0,1.0 suspension=0.3,0.1,35000.0,4500.0,0.0
)";

// Compares fields with the description above, mostly picking the last value of a group, because a
// wrong size or order earlier in the group would shift it. The big-endian pass finds any field
// read without its byte swap, or swapped at the wrong width.
TEST(UnitResource, EverySectionReadsBackInEitherByteOrder) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        Loaded unit(every_section, big);
        ASSERT_NE(unit.geometry, nullptr);
        MeshGeometry& g = *unit.geometry;

        ASSERT_EQ(g.meshes.size(), 1u);
        const MeshData& mesh = *g.meshes[0];
        EXPECT_EQ(mesh.vertices.vertex_count, 3u);
        EXPECT_EQ(mesh.vertices.stride, 16u);
        // The four numbers of words= are spread out: the first two belong to the vertex stream and
        // the last two to the index stream, so 7 appears here and 10 in the index stream's
        // reserved word.
        EXPECT_EQ(mesh.vertices.mode, 7u);
        EXPECT_EQ(mesh.indices.reserved, 10u);
        EXPECT_EQ(mesh.indices.index_count, 3u);
        EXPECT_EQ(mesh.layout.channel_count, 2u);
        EXPECT_EQ(mesh.layout.channels[1].semantic, 5u);
        EXPECT_EQ(mesh.layout.channels[1].per_instance, 1u);
        EXPECT_EQ(mesh.batches.size(), 1u);
        EXPECT_EQ(mesh.batches[0].words[3], 4u);
        EXPECT_EQ(mesh.bounds.radius, 1.5f);
        ASSERT_EQ(mesh.materials.size(), 1u);
        EXPECT_STREQ(mesh.materials[0].c_str(), "steel");
        EXPECT_EQ(g.skins[0]->matrices.size(), 2u);
        EXPECT_EQ(g.skins[0]->index_lists[0].size(), 3u);
        // The clip is described in hex, two digits to a byte.
        EXPECT_EQ(g.simple_animation_data.size(), simple_clip.size() / 2);
        ASSERT_NE(find_node_group(g.simple_animation_groups, id32("spin")), nullptr);

        const MeshTemplate& body = *g.mesh_templates[0];
        EXPECT_EQ(body.name, id32("body"));
        EXPECT_EQ(body.geometry, g.meshes[0]);
        // References count from 1 over the meshes and then the skins. With one mesh, skin=2 is the
        // first skin.
        EXPECT_EQ(body.skin, g.skins[0]);
        EXPECT_EQ(body.flags, 6u);

        const UnitActorTemplate& hull = *g.actor_templates[0];
        EXPECT_EQ(hull.node, id32("wheel"));
        EXPECT_EQ(hull.mass, 12.5f);
        // The sixth event is the negative one, which shows that events are read as signed values.
        EXPECT_EQ(hull.events[5], -1);
        EXPECT_EQ(hull.create_with_unit, 0);
        ASSERT_EQ(hull.shapes.size(), 1u);
        EXPECT_EQ(hull.shapes[0].geometry.half_extents.y, 0.25f);
        EXPECT_EQ(hull.shapes[0].material, id32("rubber"));
        EXPECT_EQ(hull.shapes[0].local_pose.m[3][2], 1.0f);
        EXPECT_EQ(hull.shapes[0].further_word, 9u);

        const Camera& eye = *g.cameras[0];
        EXPECT_EQ(eye.tag, Camera::script_tag);
        EXPECT_EQ(eye.node, 1u);
        EXPECT_EQ(eye.projection.far_range, 500.0f);
        EXPECT_EQ(eye.projection.vertical_fov, 0.75f);
        // The description's projection=0 stands for the orthographic kind.
        EXPECT_EQ(eye.projection.projection_type, camera_orthographic);

        const LightSettings& lamp = g.lights[0]->settings;
        EXPECT_EQ(lamp.color.z, 0.25f);
        EXPECT_EQ(lamp.falloff_end, 9.0f);
        EXPECT_EQ(lamp.spot_falloff_exponent, 4.0f);
        EXPECT_EQ(lamp.type, u32(light_spot));
        EXPECT_EQ(lamp.flags, u32(light_casts_shadows));
        EXPECT_EQ(lamp.material, id32("bulb"));

        const LodTemplate& lod = *g.lod_templates[0];
        EXPECT_EQ(lod.orientation_node, 1u);
        // In step=1,2:0 the two words come before the colon and the mesh indices after it. These
        // count from 0, unlike the references of a mesh template.
        EXPECT_EQ(lod.steps[0].words[1], 2u);
        EXPECT_EQ(lod.steps[0].meshes[0], 0u);
        EXPECT_EQ(lod.further_word, 5u);

        const TerrainData& terrain = *g.terrain_templates[0];
        EXPECT_EQ(terrain.word_c, 11u);
        EXPECT_EQ(terrain.flags, 3u);
        EXPECT_EQ(terrain.bounds_max.z, 2.0f);
        // The value 4294967295 in the first child marks a patch without children.
        EXPECT_EQ(terrain.patch_nodes[0].children[0], 0xFFFFFFFFu);
        EXPECT_EQ(terrain.base_material, id32("ground"));
        ASSERT_EQ(terrain.layer_count, 1u);
        EXPECT_EQ(terrain.layers[0].texture, IdHash64("grass").id);
        EXPECT_EQ(terrain.layers[0].sub_layer_materials[3], id32("d"));
        EXPECT_EQ(terrain.layers[0].property_count, 1u);
        EXPECT_EQ(terrain.layers[0].properties[0].values[3], 4u);
        EXPECT_EQ(terrain.extra.size(), 1u);

        const JointTemplate& hinge = g.joint_templates[0];
        EXPECT_EQ(hinge.create_with_unit, 0);
        EXPECT_EQ(hinge.first_actor, id32("hull"));
        // Nothing follows the comma in actors=hull, so the second actor is 0.
        EXPECT_EQ(hinge.second_actor, 0u);
        // The joint's text gives no frames, so the value comes from the writer's default axes.
        EXPECT_EQ(hinge.frames[2].z, 1.0f);
        EXPECT_EQ(hinge.break_torque, 6.0f);
        EXPECT_EQ(hinge.type, 1u);
        EXPECT_EQ(hinge.parameters[3], 4u);

        const MoverTemplate& walker = g.mover_templates[0];
        EXPECT_EQ(walker.height, 1.75f);
        EXPECT_EQ(walker.collision_filter, id32("characters"));
        EXPECT_EQ(walker.mover_event, 4);

        EXPECT_EQ(g.name_pairs[0].id, 0x10u);
        EXPECT_STREQ(g.name_pairs[0].second.c_str(), "right");
        EXPECT_EQ(g.has_bones, 1);
        EXPECT_STREQ(g.state_machine.c_str(), "units/box");
        // Eight hex digits give the four bytes of a single word.
        EXPECT_EQ(g.script_data.size(), 4u);
        EXPECT_NE(find_node_group(g.visibility_groups, id32("body")), nullptr);
        EXPECT_EQ(g.physics_data.size(), 4u);
        EXPECT_EQ(g.default_material, IdHash64("units/box_material").id);
        EXPECT_EQ(g.extra.size(), 1u);

        ASSERT_EQ(g.vehicle_templates.size(), 1u);
        const VehicleDescription& car = *g.vehicle_templates[0];
        EXPECT_EQ(car.flag, 1);
        EXPECT_EQ(car.actor, id32("hull"));
        EXPECT_EQ(car.type, id32("wheeled"));
        EXPECT_EQ(car.chassis_node, id32("wheel"));
        // Attached nodes are pairs of node and mode, so attached=1,2 is one entry with mode 2.
        EXPECT_EQ(car.chassis_attached[0].mode, 2u);
        EXPECT_EQ(car.mass, 1500.0f);
        // The last of the seven engine numbers, which stands only if the six before it were read
        // in order.
        EXPECT_EQ(car.damping_zero_throttle_clutch_disengaged, 0.35f);
        // The description does not mention this flag or the wheel's radius scale. Both expected
        // values of 1 are what the writer fills in.
        EXPECT_EQ(car.auto_gears, 1);
        ASSERT_EQ(car.gear_ratios.size(), 3u);
        EXPECT_EQ(car.gear_ratios[0], -4.0f);
        ASSERT_EQ(car.steer_speed_table.size(), 2u);
        // The table is made of pairs: 0.0,1.0 is its first entry and 100.0,0.5 its second.
        EXPECT_EQ(car.steer_speed_table[1].factor, 0.5f);
        ASSERT_EQ(car.wheels.size(), 1u);
        EXPECT_EQ(car.wheels[0].position.z, 0.5f);
        EXPECT_EQ(car.wheels[0].radius_scale, 1.0f);
        EXPECT_EQ(car.wheels[0].tire_type, id32("summer"));
        EXPECT_EQ(car.wheels[0].friction_vs_slip.size(), 2u);
        EXPECT_EQ(car.wheels[0].spring_damper_rate, 4500.0f);
    }
}

TEST(UnitResource, PhysicsBlobsAreKeptOnlyWhereTheyBelong) {
    Loaded unit(every_section);
    ASSERT_NE(unit.geometry, nullptr);
    // The discarded blob is read past and freed; the physics data is aligned for in-place use.
    EXPECT_EQ(unit->discarded_physics.size(), 0u);
    // The empty array alone would not show that the memory was given back, so the allocator's own
    // count is checked too.
    EXPECT_EQ(unit->discarded_physics_allocator.total_allocated(), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(unit->physics_data.data()) % 128, 0u);
    // At least the four bytes of the blob; the allocator may count more than was asked for.
    EXPECT_GE(unit->physics_data_allocator.total_allocated(), 4u);

    // Tries the allocator by itself. A request aligned to 4 is raised to 128, and one that asks
    // for 16 gets at least that. An allocation of no bytes gives null, and null may be passed to
    // deallocate, which reports 0.
    PhysicsDataAllocator physics(default_allocator());
    AllocResult first = physics.allocate(24, 4);
    AllocResult second = physics.allocate(24, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.pointer) % 128, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.pointer) % 16, 0u);
    EXPECT_EQ(physics.allocate(0, 4).pointer, nullptr);
    EXPECT_EQ(physics.deallocate(nullptr), 0u);
    physics.deallocate(first.pointer);
    physics.deallocate(second.pointer);
    // Both blocks must be returned before the count is read.
    EXPECT_EQ(physics.total_allocated(), 0u);
}

// Meshes are read before skins, so the first mesh is record 1 and the first skin follows them.
TEST(UnitResource, SkinReferencesNameRecordsReadBefore) {
    // Reference 0 means no skin. Reference 2 is the first skin here, because the only mesh takes
    // 1.
    for (const char* skin : {"0", "2"}) {
        Loaded unit(std::string("node root\nmesh\nskin\nmesh_template a mesh=1 skin=") + skin);
        ASSERT_NE(unit.geometry, nullptr) << skin;
        EXPECT_EQ(unit->mesh_templates[0]->geometry, unit->meshes[0]);
        EXPECT_EQ(unit->mesh_templates[0]->skin, skin[0] == '0' ? nullptr : unit->skins[0]);
    }
}

TEST(UnitResource, RenderResourcesGetHandlesInTheContextOrNone) {
    const char* text = "node root\nmesh vertices=1.0,2.0,3.0 stride=12 channel=0:2\n";
    {
        // Without a context no stream or declaration gets a handle. The vertex data stays in
        // memory, and the position stream and the source object both point straight at it.
        Loaded unit(text);
        ASSERT_NE(unit.geometry, nullptr);
        const MeshData& mesh = *unit->meshes[0];
        EXPECT_EQ(mesh.vertices.handle, 0u);
        EXPECT_EQ(mesh.layout.handle, 0u);
        EXPECT_EQ(mesh.indices.handle, 0u);
        EXPECT_EQ(mesh_position_stream(mesh), mesh.vertex_data.data());
        EXPECT_EQ(source_object_data(mesh.vertices.source),
                  reinterpret_cast<u64>(mesh.vertex_data.data()));
    }
    test::RecordingRenderDevice device;
    RenderResourceContext* context = device.new_resource_context();
    Loaded unit(text, false, context);
    ASSERT_NE(unit.geometry, nullptr);
    const MeshData& mesh = *unit->meshes[0];
    // The top byte of a handle tells the kind of resource, so the shift by 24 leaves only that.
    EXPECT_EQ(mesh.vertices.handle >> 24, u32(render_resource_vertex_stream));
    EXPECT_EQ(mesh.layout.handle >> 24, u32(render_resource_vertex_declaration));
    EXPECT_EQ(mesh.indices.handle >> 24, u32(render_resource_index_stream));
    // Unloading with the context records the destruction of the three resources in it. Clearing
    // the pointer then keeps the destructor of Loaded from unloading the same geometry again
    // without a context.
    unload_unit_resource(nullptr, unit.geometry, default_allocator(), context);
    unit.geometry = nullptr;
    // The context only collects work; the device sees the calls once it is dispatched, so this has
    // to come before the calls are read.
    device.dispatch_resource_contexts(1, &context);
    std::vector<std::string> calls = device.calls_starting({"create_", "destroy_"});
    // Three creations, followed by three destructions from index 3 on.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].rfind("create_vertex_stream", 0), 0u) << calls[0];
    EXPECT_EQ(calls[3].rfind("destroy_vertex_stream", 0), 0u) << calls[3];
    device.release_resource_context(context);
}

TEST(UnitResource, AMeshSourceFillsVerticesChannelsIndicesAndOneBatch) {
    Loaded unit("node root\nmesh source=box:2,2,2 material=stone\nmesh_template box mesh=1\n");
    ASSERT_NE(unit.geometry, nullptr);
    const MeshData& mesh = *unit->meshes[0];
    EXPECT_EQ(mesh.vertices.stride, 32u);
    // A box has 6 faces with 4 vertices each, as corners are not shared between faces, and two
    // triangles a face give 12 triangles and 36 indices. The stride of 32 bytes is 3 floats of
    // position, 3 of normal and 2 of texture coordinate.
    EXPECT_EQ(mesh.vertices.vertex_count, 24u);
    EXPECT_EQ(mesh.indices.index_count, 36u);
    EXPECT_FALSE(mesh.indices.index_32);
    ASSERT_EQ(mesh.layout.channel_count, 3u);
    u32 offset, size;
    ASSERT_TRUE(mesh_position_channel(mesh.layout, offset, size));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(mesh.layout.channels[2].semantic, 4u); // the texture coordinate, after the normal
    ASSERT_EQ(mesh.batches.size(), 1u);
    // This word of the batch holds the triangle count.
    EXPECT_EQ(mesh.batches[0].words[2], 12u);
    // The box is centred on the origin, so a side of 2 reaches from -1 to 1.
    EXPECT_EQ(mesh.bounds.max.y, 1.0f);
    EXPECT_EQ(mesh.bounds.min.z, -1.0f);
}

// A mesh laid out byte by byte as the format states, so that the reader and the writer cannot
// drift together: each vertex channel is 20 bytes (four words, the per-instance byte, three bytes
// of padding), and every other section is empty.
TEST(UnitResource, AMeshLaidOutByHandLoads) {
    std::string b;
    // Appends the four bytes as they lie in memory. The format has no padding except where a line
    // below adds it.
    auto word = [&b](u32 v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto real = [&](float f) {
        u32 v;
        std::memcpy(&v, &f, 4);
        word(v);
    };
    word(0);      // not interpreted
    word(1);      // one mesh
    // A position of 12 bytes and a colour of 4 make 16 for each vertex, so 48 in all. The stride
    // written after the data must agree.
    word(3 * 16); // vertex data: three vertices of a position and a colour
    for (int v = 0; v < 3; ++v) {
        real(float(v));
        real(0);
        real(1);
        word(0xFF0000FF);
    }
    for (u32 w : {7u, 8u, 3u, 16u}) // stream words A and B, vertex count, stride
        word(w);
    word(3); // channels
    // The order in a row is semantic, type, semantic index, stream and the per-instance flag. The
    // last row sets the three final values to 1, so that the checks on it can tell them from
    // zeros.
    for (std::array<u32, 5> c :
         {std::array<u32, 5>{0, 2, 0, 0, 0}, {5, 4, 0, 0, 0}, {4, 3, 1, 1, 1}}) {
        for (int i = 0; i < 4; ++i)
            word(c[i]);
        b += char(c[4]);
        // Filled with a value other than zero, so that a reader that took the flag as a whole word
        // would not get 1.
        b.append(3, '\xAB'); // padding, whatever it holds
    }
    for (u32 w : {9u, 10u, 0u, 3u}) // index words A and B, 16-bit, index count
        word(w);
    // Six bytes for the three 16-bit indices 0, 1 and 2, low byte first. The length is passed to
    // append because the literal begins with a zero byte, at which a plain C string would end.
    word(6);
    b.append("\0\0\1\0\2\0", 6);
    word(1); // one batch
    for (u32 w : {0u, 0u, 1u, 0u})
        word(w);
    for (float f : {0.f, 0.f, 0.f, 2.f, 0.f, 1.f, 1.5f}) // bounds: min, max, radius
        real(f);
    word(1); // one material name
    word(5);
    b += "steel";
    word(0); // skins
    word(0); // simple animation data
    word(0); // simple-animation groups
    word(1); // one node: local rotation rows, position, scale; world matrix; link; name
    // Nine floats of identity rotation, three of position and three of scale: 15 floats, or 60
    // bytes.
    for (float f : {1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1.f, 1.f})
        real(f);
    // Every fifth of the 16 elements lies on the diagonal, so this writes an identity matrix.
    for (int i = 0; i < 16; ++i)
        real(i % 5 == 0 ? 1.f : 0.f);
    word(0); // root, parent 0
    word(id32("root"));
    word(1); // one mesh template: name, node, mesh reference, no skin, flags
    for (u32 w : {id32("body"), 0u, 1u, 0u, 6u})
        word(w);
    for (int i = 0; i < 7; ++i) // actors, cameras, lights, LODs, terrains, joints, movers
        word(0);
    word(0);                    // name pairs
    // A single byte, so the words that follow are no longer aligned to 4 in the body.
    b += '\0';                  // has bones
    word(0);                    // state machine
    word(0);                    // script data
    for (int i = 0; i < 6; ++i) // visibility groups, flow, flow instance, extra, two physics blobs
        word(0);
    word(0); // default material (u64)
    word(0);
    word(0); // extra blob
    word(0); // vehicles

    Loaded unit{Body{b}};
    ASSERT_NE(unit.geometry, nullptr);
    ASSERT_EQ(unit->meshes.size(), 1u);
    const MeshData& mesh = *unit->meshes[0];
    EXPECT_EQ(mesh.vertices.mode, 7u);
    EXPECT_EQ(mesh.vertices.vertex_count, 3u);
    ASSERT_EQ(mesh.layout.channel_count, 3u);
    const VertexChannel& last = mesh.layout.channels[2];
    EXPECT_EQ(last.semantic, 4u);
    EXPECT_EQ(last.type, 3u);
    EXPECT_EQ(last.semantic_index, 1u);
    EXPECT_EQ(last.stream, 1u);
    EXPECT_EQ(last.per_instance, 1u);
    EXPECT_EQ(mesh.indices.reserved, 10u);
    EXPECT_EQ(mesh.indices.index_count, 3u);
    EXPECT_EQ(mesh.batches[0].words[2], 1u);
    EXPECT_EQ(mesh.bounds.radius, 1.5f);
    ASSERT_EQ(mesh.materials.size(), 1u);
    EXPECT_STREQ(mesh.materials[0].c_str(), "steel");
    ASSERT_EQ(unit->mesh_templates.size(), 1u);
    // Reference 1 has to be resolved to the address of the loaded mesh.
    EXPECT_EQ(unit->mesh_templates[0]->geometry, &mesh);
    EXPECT_EQ(unit->mesh_templates[0]->flags, 6u);
    EXPECT_EQ(unit->scene_graph.node_count, 1u);
}

// Every record takes the bytes the format states: one more record grows the body by exactly that
// much, and the reader takes exactly that much (the extra blob, read after it, is intact).
TEST(UnitResource, EachRecordTakesItsStatedBytes) {
    // A pair of descriptions that differ by one record, with the bytes that record takes. Text is
    // stored as a length word and its characters: material=steel adds 4 + 5 = 9, and name_pair 1
    // ab cde adds 4 + (4 + 2) + (4 + 3) = 17. Where a record needs another one, such as a template
    // its mesh, the base holds or the head precedes it, so the difference counts the new part
    // alone.
    struct Case {
        const char* base;
        const char* more;
        size_t bytes;
    } cases[] = {
        {"", "node a", 132}, // local transform 60, world matrix 64, link 4, name 4
        {"", "mesh", 80},
        {"mesh", "mesh channel=4:3:1:1:1", 20},
        {"mesh", "mesh batch=0,0,1,0", 16},
        {"mesh", "mesh material=steel", 9},
        {"mesh", "mesh\nmesh_template m mesh=1", 20},
        {"mesh\nmesh_template m mesh=1",
         "mesh\nmesh_template m mesh=1\nvisibility_group g meshes=0", 12},
        {"", "skin", 12},
        {"skin", "skin matrices=1", 64},
        {"", "animation_group g nodes=0", 12},
        {"", "camera c", 24},
        {"", "light l", 60}, // name, node and 52 bytes of settings
        {"", "lod l", 44},
        {"mesh\nmesh_template m mesh=1\nlod l", "mesh\nmesh_template m mesh=1\nlod l step=1,2:0",
         16},
        {"", "actor a", 45},
        {"actor a", "actor a\nshape kind=0 params=0.5", 88},
        {"actor a", "actor a\nshape kind=1 params=1.0,1.0,1.0", 96},
        {"actor a", "actor a\nshape kind=2 params=0.5,1.0", 92},
        {"actor a", "actor a\nshape kind=3", 84},
        {"actor a", "actor a\nshape kind=5 params=1,2,1.0,1.0,1.0,1", 105},
        {"", "joint j type=3", 125},
        {"", "joint j type=0 params=1.0,0.0,0.0,1,2,3,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0", 185},
        {"", "joint j type=1 params=1,2,3,4,0.0,0.0,0.0", 153},
        {"", "joint j type=5 params=1,2,0.0,0.0,0.0", 145},
        {"", "mover m", 28},
        {"", "name_pair 1 ab cde", 17},
        {"", "terrain", 56},
        {"terrain", "terrain patch=0.0,1.0,4294967295,0,0,0", 24},
        {"terrain", "terrain\nlayer", 308},
        {"terrain\nlayer", "terrain\nlayer property=wet:1,2,3,4", 20},
        {"", "vehicle", 210},
        {"vehicle", "vehicle\nwheel", 132},
    };
    // The extra blob is in the base and the longer body alike, so it cancels out in the
    // subtraction and is there for the reader to reach.
    const std::string head = "node root\nextra 5a5a5a5a\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.more);
        // Pins the writer's side; the load below pins the reader's. A size both got wrong in the
        // same way would still differ from the number in the table.
        EXPECT_EQ(unit_resource(head + c.more).size() - unit_resource(head + c.base).size(),
                  c.bytes);
        Loaded unit(head + c.more);
        ASSERT_NE(unit.geometry, nullptr);
        ASSERT_EQ(unit->extra.size(), 4u);
        EXPECT_EQ(unit->extra[3], 0x5a);
    }
}

TEST(UnitResource, PositionStreamSumsTheChannelsBeforeThePosition) {
    // Built directly, without a loader, so that the layout can be changed between the checks.
    MeshData mesh(default_allocator());
    u8 bytes[64] = {};
    mesh.vertex_data.resize(sizeof bytes);
    mesh.vertices.vertex_count = 2;
    // There are vertices, but the layout has no channel yet, so no position is found.
    EXPECT_EQ(mesh_position_stream(mesh), nullptr);
    mesh.layout.channel_count = 3;
    mesh.layout.channels[0] = {1, 7, 0, 0, 0};  // 6 bytes
    mesh.layout.channels[1] = {4, 14, 0, 0, 0}; // 2 bytes
    mesh.layout.channels[2] = {0, 2, 0, 0, 0};
    // The two channels in front take 6 and 2 bytes, which puts the position at byte 8 of the
    // vertex.
    EXPECT_EQ(mesh_position_stream(mesh), mesh.vertex_data.data() + 8);
    // Without vertices there is no position, wherever the layout would put it.
    mesh.vertices.vertex_count = 0;
    EXPECT_EQ(mesh_position_stream(mesh), nullptr);
    mesh.vertices.vertex_count = 2;
    // Semantic 0 marks the position. With the third channel changed to 5 no channel carries it,
    // and the result is null again.
    mesh.layout.channels[2].semantic = 5;
    EXPECT_EQ(mesh_position_stream(mesh), nullptr);
}

// A mesh without vertices may have any layout and stride: nothing reads a vertex of it.
TEST(UnitResource, AMeshWithoutVerticesLoadsWithoutAPosition) {
    // Nine bytes of data and a stride of 16777216 fit neither each other nor the channels. They
    // are accepted because the vertex count is 0.
    Loaded unit("node root\nmesh vertex_bytes=000000000000000000 stride=16777216 channel=4:3 "
                "channel=0:2\n");
    ASSERT_NE(unit.geometry, nullptr);
    EXPECT_EQ(mesh_position_stream(*unit->meshes[0]), nullptr);
}

// One shape that needs no cooked data and three that do, with blobs of 8, 3 and 8 bytes, so that
// the recorded calls can be told apart by their sizes.
const char* physics_unit = R"(
node root
mesh
actor body
shape kind=0 params=1.0
shape kind=3 cooked=0102030405060708
shape kind=4 cooked=010203
shape kind=5 cooked=0102030405060708 params=3,2,1.0,0.5,0.25,1
mesh_extra 00000000
)";

TEST(UnitResource, BringInMakesPhysicsMeshesAndBringOutReleasesThem) {
    test::RecordingPhysicsSdk sdk;
    // The functions under test take the address of the pointer to the SDK, which allows for a null
    // pointer behind it, as used at the end.
    PhysicsSdk* installed = &sdk;
    Loaded unit(physics_unit);
    ASSERT_NE(unit.geometry, nullptr);
    bring_in_unit_resource(&installed, unit.geometry);
    EXPECT_EQ(sdk.calls,
              (std::vector<std::string>{"triangle_mesh 8", "convex_mesh 3", "height_field 8 2x3"}));
    // These references stay valid through both steps, so the same shapes can be checked before and
    // after the release.
    const Array<UnitActorShape>& shapes = unit->actor_templates[0]->shapes;
    EXPECT_EQ(shapes[0].geometry.radius, 1.0f);
    // Once a mesh is made its cooked bytes are dropped. The loop starts at 1 because the sphere
    // never had any.
    for (u32 i = 1; i < 4; ++i)
        EXPECT_EQ(shapes[i].cooked.size(), 0u) << i;
    const UnitHeightFieldGeometry& field = shapes[3].geometry.height_field;
    EXPECT_NE(field.field, nullptr);
    // The description's params=3,2 give the columns first and then the rows, while the recorded
    // call prints rows by columns, 2x3.
    EXPECT_EQ(field.columns, 3u);
    EXPECT_EQ(field.rows, 2u);
    EXPECT_EQ(field.column_scale, 0.25f);
    EXPECT_EQ(field.four_materials, 1);
    // A count of 0 points no mesh anywhere.
    EXPECT_EQ(unit->meshes[0]->extra, nullptr);

    sdk.calls.clear();
    // The recorded numbers 1 to 3 follow the order in which the meshes were made.
    bring_out_unit_resource(&installed, unit.geometry);
    EXPECT_EQ(sdk.calls,
              (std::vector<std::string>{"release_triangle_mesh 1", "release_convex_mesh 2",
                                        "release_height_field 3"}));
    // The pointers are cleared along with the release, so no shape keeps a mesh that is gone; the
    // field's dimensions stay.
    EXPECT_EQ(shapes[1].geometry.triangle_mesh, nullptr);
    EXPECT_EQ(field.field, nullptr);
    EXPECT_EQ(field.rows, 2u);

    // Without physics nothing is made, and the extra data is still attached.
    PhysicsSdk* none = nullptr;
    // The words are a count of one pair, then mesh 1 and byte 8. Meshes count from 0 here, and the
    // byte is measured from the start of the whole blob, its count included, so the second mesh
    // gets the address of the third word.
    Loaded extra(std::string("node root\nmesh\nmesh\nmesh_extra 01000000 01000000 08000000\n"));
    ASSERT_NE(extra.geometry, nullptr);
    bring_in_unit_resource(&none, extra.geometry);
    EXPECT_EQ(extra->meshes[0]->extra, nullptr);
    EXPECT_EQ(extra->meshes[1]->extra, extra->mesh_extra_data.data() + 8);
}

TEST(UnitResource, OnlinePreparesTheFlowOnce) {
    Loaded unit("node root\n");
    ASSERT_NE(unit.geometry, nullptr);
    // Without flow data no sub-flow is looked up, so a null resource manager is enough. The flow
    // still counts as prepared, and its template stays empty.
    online_unit_resource(nullptr, unit.geometry, nullptr);
    EXPECT_TRUE(unit->flow_prepared);
    EXPECT_EQ(unit->flow_instance_template.size(), 0u);
    EXPECT_TRUE(unit->state_machine.empty());
}

using data_writer::to_hex;

// Online, a unit's flow gets the blocks of its sub-flows; a sub-flow that cannot be had turns the
// unit's flow off instead of leaving nodes without their blocks.
TEST(UnitResource, OnlineGivesTheFlowItsSubFlowsOrTurnsItOff) {
    test::MemoryResources resources;
    // The manager can only load sub-flows once their type is known and has its load and unload
    // functions.
    ResourceType* flow = resources.manager().add_type(IdHash64("flow").id);
    flow->load = load_flow_resource;
    flow->unload = unload_flow_resource;
    data_writer::FlowGraphBytes leaf = data_writer::flow_graph("node 1\nvariable x integer 9\n");
    // Only the leaf is added. The other name in the loop is found nowhere, which is the failing
    // case.
    resources.add("flow", "leaf", leaf.data);

    for (const char* embedded : {"leaf", "absent"}) {
        SCOPED_TRACE(embedded);
        data_writer::FlowGraphBytes graph =
            data_writer::flow_graph(std::string("node 1\nsubflow ") + embedded + "\n");
        // The graph and its defaults are separate blobs of the unit, both handed over as hex.
        Loaded unit("node root\nflow_data " + to_hex(graph.data) + "\nflow_instance " +
                    to_hex(graph.defaults) + "\n");
        ASSERT_NE(unit.geometry, nullptr);
        test::LogCapture log;
        online_unit_resource(nullptr, unit.geometry, &resources.manager());
        if (embedded == std::string("leaf")) {
            // The unit's own defaults come first and the sub-flow's block follows directly, so the
            // sizes add up.
            ASSERT_EQ(unit->flow_instance_template.size(),
                      graph.defaults.size() + leaf.defaults.size());
            u32 x;
            // The leaf's block starts after the graph's own defaults, and its variable x lies 24
            // bytes into it. Finding 9 there shows that the leaf's defaults were copied and not
            // merely given room.
            std::memcpy(&x, unit->flow_instance_template.data() + graph.defaults.size() + 24, 4);
            EXPECT_EQ(x, 9u);
        } else {
            // Both the graph and its template are emptied, and the log has to name the unit by its
            // hash, so that the cause can be traced.
            EXPECT_EQ(unit->flow_data.size(), 0u);
            EXPECT_EQ(unit->flow_instance_template.size(), 0u);
            EXPECT_TRUE(log.contains(IdHash64::to_string(IdHash64("units/box"))));
            EXPECT_TRUE(log.contains("is off"));
        }
    }
}

// A terrain's patch tree from a height map: full to the depth asked, children in quadrant order
// (-x, -y), (+x, -y), (+x, +y), (-x, +y) numbered depth first, each node's heights from the texels
// under its square (rows along y), red 255 at the bounds' height; decoration slots as written.
TEST(UnitResource, ATerrainsPatchTreeComesFromItsHeightMap) {
    test::TempDirectory directory;
    // 5 x 5: 0 everywhere but 51 at (4, 0) (+x, -y) and 255 at (0, 4) (-x, +y).
    std::vector<u8> rgba(5 * 5 * 4, 0);
    // A texel's index is its row times 5 plus its column, and each texel has four bytes, of which
    // red comes first.
    rgba[(0 * 5 + 4) * 4] = 51;
    rgba[(4 * 5 + 0) * 4] = 255;
    // The last argument is the length of a row: 5 texels of 4 bytes.
    ASSERT_NE(stbi_write_png((directory / "hills.png").c_str(), 5, 5, 4, rgba.data(), 20), 0);
    std::string text = "node root\nterrain bounds=-2.0,-2.0,0.0,2.0,2.0,10.0 "
                       "height_map=hills.png depth=1\nlayer kind=1 "
                       "slot=2:3:units/flora:blade:0.5\n";
    // The directory is passed so that the height map's plain file name can be found.
    Loaded made(Body{unit_resource(text, directory.path())});
    ASSERT_NE(made.geometry, nullptr);
    const TerrainData& t = *made->terrain_templates[0];
    // Depth 1 gives the root and its four children.
    ASSERT_EQ(t.patch_nodes.size(), 5u);
    EXPECT_EQ(std::vector<u32>(t.patch_nodes[0].children, t.patch_nodes[0].children + 4),
              (std::vector<u32>{1, 2, 3, 4}));
    struct Heights {
        // The bounds are 10 high, so red 51 becomes 51 / 255 * 10 = 2 and red 255 becomes 10. The
        // first raises only child 2, at (+x, -y), the second only child 4, at (-x, +y), and the
        // root spans both.
        f32 low, high;
    } expected[] = {{0, 10}, {0, 0}, {0, 2}, {0, 0}, {0, 10}};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(t.patch_nodes[i].z_min, expected[i].low) << i;
        EXPECT_EQ(t.patch_nodes[i].z_max, expected[i].high) << i;
        if (i > 0) {
            EXPECT_EQ(t.patch_nodes[i].children[0], terrain_leaf) << i;
        }
    }
    // The map's heights ride in the extra data, red 255 at the full 16-bit scale.
    ASSERT_EQ(t.extra.size(), terrain_heights_header_bytes + 2 * 25u);
    // Copies two or four bytes into a zeroed word, so that a 16-bit sample reads as a plain
    // number.
    auto word = [&](u32 offset, u32 bytes) {
        u32 value = 0;
        std::memcpy(&value, t.extra.data() + offset, bytes);
        return value;
    };
    EXPECT_EQ(word(0, 4), terrain_heights_tag);
    EXPECT_EQ(word(4, 4), 5u);
    EXPECT_EQ(word(8, 4), 5u);
    // After a header of 12 bytes, sample 4 is the fifth texel of the first row. Red 51 is a fifth
    // of 255, so its height is a fifth of the largest sample, cut to 6553. Sample 20 begins the
    // last row and holds the maximum.
    EXPECT_EQ(word(12 + 2 * 4, 2), 6553u);
    EXPECT_EQ(word(12 + 2 * 20, 2), u32(terrain_height_sample_max));
    EXPECT_EQ(word(12 + 2 * 24, 2), 0u);
    // In the slot's text the first number selects the sub-layer and the second the slot within it.
    const TerrainDecorationSlot& slot = t.layers[0].sub_layers[2].slots[3];
    EXPECT_EQ(slot.unit_resource, IdHash64("units/flora").id);
    EXPECT_EQ(slot.mesh, id32("blade"));
    EXPECT_EQ(slot.density, 0.5f);
    // A height map makes the patches and the extra data itself, so neither may be given beside it,
    // and a height field needs a map to come from.
    for (const char* wrong : {"terrain height_map=hills.png patch=0.0,1.0,0,0,0,0",
                              "terrain height_map=hills.png extra=ff", "terrain height_field=ground"})
        EXPECT_THROW(unit_resource(std::string("node root\n") + wrong + "\n", directory.path()),
                     std::invalid_argument)
            << wrong;
}

// What the writer computes from finite inputs it reads back, a subnormal height scale too; a
// value that overflows is refused with the field it was made for named.
TEST(UnitResource, ComputedValuesReadBackOrNameTheFieldOutOfRange) {
    test::TempDirectory directory;
    std::vector<u8> rgba(2 * 2 * 4, 0);
    ASSERT_NE(stbi_write_png((directory / "flat.png").c_str(), 2, 2, 4, rgba.data(), 8), 0);
    // Gives the writer's message, or an empty text if it accepted the description, so both
    // outcomes can be compared in one way.
    auto refusal = [&](const std::string& text) -> std::string {
        try {
            unit_resource(text, directory.path());
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "";
    };
    const std::string terrain = "node root\nterrain height_map=flat.png height_field=ground ";
    // Each number in the refused cases is finite by itself. Only the result overflows: from -3e38
    // to 3e38 is a height of 6e38, above the largest float of about 3.4e38. The line named is the
    // one with the record, 2 for the terrain after its root.
    const struct {
        std::string text;
        const char* refused; // empty: written
    } cases[] = {
        // 2e-35 high over the 16-bit samples: a height scale of about 3.05e-40.
        {terrain + "bounds=-1.0,-1.0,0.0,1.0,1.0,2e-35\n", ""},
        {terrain + "bounds=-1.0,-1.0,-3e38,1.0,1.0,3e38\n",
         "line 2: the height field's size from the terrain's bounds is out of range"},
        {"simple_vehicle body mass=1e38\n",
         "line 1: the suspension from the simple vehicle's mass is out of range"},
        {"simple_vehicle body size=2.0,4.0,3.4e38 wheel_size=3.4e38,0.3\n",
         "line 1: the simple vehicle's height is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text), c.refused);
    }
}

// Each damaged body is refused with its reason, and the load gives null.
TEST(UnitResource, DamagedBodiesAreRefusedWithTheirReason) {
    std::string seventeen_channels = "node root\nmesh";
    for (int i = 0; i < 17; ++i)
        seventeen_channels += " channel=4:0";
    std::string nine_properties = "node root\nterrain\nlayer";
    for (int i = 0; i < 9; ++i)
        nine_properties += " property=p:0,0,0,0";
    // These lines are the whole graph, without a separate root line, so the count in the message
    // equals the number of turns.
    std::string big_graph;
    for (int i = 0; i < 1017; ++i)
        big_graph += "node n\n";
    // A chain of 34 patches, 3 leaves beside each link: its last patch lies at depth 33.
    std::string deep_tree = "node root\nterrain";
    // Patches 0 to 33 are the chain, so the leaves are numbered from 34. The first 33 links take
    // three each, which gives leaves 34 to 132.
    u32 next_leaf = 34;
    for (u32 i = 0; i < 33; ++i) {
        deep_tree += " patch=0.0,1.0," + std::to_string(i + 1);
        for (int k = 0; k < 3; ++k)
            deep_tree += "," + std::to_string(next_leaf++);
    }
    // The last link has no children; its depth alone is what the reader refuses.
    deep_tree += " patch=0.0,1.0,4294967295,0,0,0";
    // Each leaf number handed out above needs its record, or the body would be refused for a child
    // out of range and not for its depth.
    for (u32 i = 34; i < next_leaf; ++i)
        deep_tree += " patch=0.0,1.0,4294967295,0,0,0";
    // The reason is a part of the expected message. Cases stay valid apart from one point so that
    // no other check speaks first. In mesh=2 skin=1, for example, both records exist and only
    // their kinds are swapped. In the 16-byte vertex, a 16-byte channel precedes a 12-byte
    // position, which therefore ends at byte 28.
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {seventeen_channels, "17 vertex channels"},
        {nine_properties, "9 material entries"},
        {"node root\nterrain patch=0.0,1.0,1,2,3,4 patch=0.0,1.0,4294967295,0,0,0\n",
         "patch child 2 outside its 2 nodes"},
        {"node root\nterrain patch=0.0,1.0,1,1,2,3 patch=0.0,1.0,4294967295,0,0,0 "
         "patch=0.0,1.0,4294967295,0,0,0 patch=0.0,1.0,4294967295,0,0,0\n",
         "reaches node 1 twice"},
        {"node root\nterrain patch=0.0,1.0,0,0,0,0\n", "reaches node 0 twice"},
        {deep_tree, "deeper than 32"},
        {big_graph, "1017 scene-graph nodes"},
        {"node root\nnode child kind=1 parent=5\n", "node 1 linked as kind 1 to node 5"},
        {"node root\nnode child kind=2\n", "linked as kind 2"},
        {"node root\nmesh\nmesh_template a mesh=2\n", "naming record 2 as its mesh"},
        {"node root\nmesh\nskin\nmesh_template a mesh=2 skin=1\n", "as its mesh"},
        {"node root\nmesh\nmesh_template a mesh=1 skin=1\n", "naming record 1 as its skin"},
        {"node root\nmesh\nmesh_template a mesh=1 node=1\n", "names node 1 of 1"},
        {"node root\ncamera c node=3\n", "names node 3 of 1 in a camera"},
        {"node root\nlight l node=1\n", "in a light"},
        {"node root\nlod l node=0 step=0,0:0\n", "LOD step naming mesh 0 of 0"},
        {"node root\nanimation_group g nodes=1\n", "in a simple-animation group"},
        {"node root\nanimation_group b\nanimation_group a\n", "not sorted by name"},
        {"node root\nsimple_animation 0102\n", "simple-animation clip that is not one"},
        {"node root\nnode arm parent=0\nsimple_animation " +
             data_writer::to_hex(data_writer::write_animation("bones 2\nlength 1\n")) +
             "\nanimation_group g nodes=1\n",
         "group of 1 nodes for a clip of 2 bones"},
        {"node root\nmesh\nmesh_template m mesh=1\nvisibility_group g meshes=1\n",
         "naming mesh 1 of 1"},
        {"node root\nmesh\nmesh_extra 02000000 00000000 00000000\n", "2 pairs"},
        {"node root\nmesh\nmesh_extra 01000000 01000000 00000000\n", "naming mesh 1"},
        {"node root\nmesh\nmesh_extra 01000000 00000000 0c000000\n", "at byte 12"},
        {"node root\nscript_data 00000000\n", "script data"},
        {"node root\nscript_data 04000000 00000000 ffffffff 00000000 08000000\n", "script data"},
        {"node root\nflow_data 00\n", "flow graph"},
        {"node root\nmesh vertices=1.0 stride=4 vertex_count=2\n", "2 vertices of 4 bytes"},
        {"node root\nmesh vertices=1.0 stride=0 vertex_count=4 channel=0:2\n",
         "position ends at byte 12 of a 0-byte vertex"},
        {"node root\nmesh vertices=1.0,2.0,3.0,4.0 stride=16 channel=4:3 channel=0:2\n",
         "position ends at byte 28 of a 16-byte vertex"},
        {"node root\nmesh indices=1 index_count=2\n", "2 indices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new capture for each case, so that a message of an earlier one cannot satisfy the
        // checks.
        test::LogCapture log;
        Loaded unit(c.text);
        EXPECT_EQ(unit.geometry, nullptr);
        EXPECT_TRUE(log.contains("Resource damaged: ")) << c.text;
        EXPECT_TRUE(log.contains(c.reason)) << (log.lines().empty() ? "" : log.lines()[0]);
    }
}

// A body cut anywhere is refused, without reading past its end.
TEST(UnitResource, EveryTruncatedBodyIsRefused) {
    std::string whole = unit_resource(every_section);
    // Takes each length from 0 to one byte short of the whole. The full length is left out because
    // that body loads.
    for (size_t n = 0; n < whole.size(); n += 1) {
        test::LogCapture log;
        std::string cut = whole.substr(0, n);
        InputArchive archive = test::memory_archive(cut, default_allocator());
        u64 name = 1;
        void* loaded =
            load_unit_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr);
        EXPECT_EQ(loaded, nullptr) << n;
        // Frees a body that was accepted against expectation, so that the loop can go on without
        // leaking it.
        if (loaded)
            unload_unit_resource(nullptr, loaded, default_allocator(), nullptr);
    }
}

} // namespace
} // namespace korvalin
