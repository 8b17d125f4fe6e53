/*
 * Exercises decals from triangle clipping up to what gets drawn. Text sources go through the data
 * writers and the real loaders, so the tests use the same resources a game would load. On the game
 * side a projection clips mesh triangles to a box and writes messages into a reflection stream;
 * applying the world pair hands these to the render twin, which keeps each type's decals in a
 * vertex ring and builds runs and instance matrices when drawn. Tests look at either end: the
 * recorded messages, or the twin's batches after an apply. Nothing reaches the twin before an
 * apply, so each fixture applies before it looks the twin up.
 */
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "render_objects/decal_messages.h"
#include "render_objects/decal_projection.h"
#include "render_objects/decal_system.h"
#include "render_objects/render_decal_system.h"
#include "render_objects/surface_properties_resource.h"
#include "render_objects/world_decals.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"
#include "tests/support/render_world_pair.h"
#include "tools/data_writer/material_writer.h"
#include "tools/data_writer/surface_properties_writer.h"
#include "tools/data_writer/triangle_tree.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace korvalin {
namespace {

using test::id32;

// Writes the text to bytes and loads them through the resource loader. The caller owns the result
// and has to unload it; it is null when the loader refuses the data. swap makes the archive
// reverse byte order, so it has to go with text that asks the writer for big-endian output.
SurfacePropertiesResource* load_properties(const std::string& text, bool swap = false) {
    std::string bytes = data_writer::write_surface_properties(text);
    InputArchive archive = test::memory_archive(bytes, default_allocator(), swap);
    u64 name = 1;
    return static_cast<SurfacePropertiesResource*>(load_surface_properties_resource(
        nullptr, &name, archive, default_allocator(), nullptr, nullptr));
}

// Ties the loaded resource to a scope, so it is unloaded when a test or fixture ends. Tests that
// expect a refused load call load_properties directly instead.
struct Properties {
    explicit Properties(const std::string& text) : resource(load_properties(text)) {}
    ~Properties() {
        unload_surface_properties_resource(nullptr, resource, default_allocator(), nullptr);
    }
    SurfacePropertiesResource* resource;
};

// Materials of meshes and of decals: "ground" (surface 7, colour 3), "grass" (surface 9),
// "plain" (no property), "decal" for the decal types.
struct Materials {
    // The materials are found later by the hash of their names, which is how a mesh's material
    // slots and a decal type's material field lead to them. The property values 7, 9 and 3 are
    // what the surface queries and the property map are checked against.
    Materials() {
        std::string bytes = data_writer::write_material(
            "material ground shader=s\nproperty surface 7\nproperty colour 3\n"
            "material grass shader=s\nproperty surface 9\n"
            "material plain shader=s\nmaterial decal shader=d\n");
        InputArchive archive = test::memory_archive(bytes, default_allocator());
        u64 name = 0x77;
        manager = static_cast<MaterialManager*>(
            load_material_resource(nullptr, &name, archive, default_allocator(), nullptr, nullptr));
        manager->go_online(nullptr);
    }
    ~Materials() { unload_material_resource(nullptr, manager, default_allocator(), nullptr); }
    // Owned: set by the load in the constructor and unloaded in the destructor, so a Materials has
    // to outlive the meshes and decal systems that were given this pointer.
    MaterialManager* manager = nullptr;
};

// Three corner positions, and the index of the triangle's material in the name list given to Mesh.
struct Triangle {
    f32 p[3][3];
    u32 material = 0;
};

// A mesh of unindexed triangles with a position channel (and, when given, a colour channel of
// format 3 or 17 after it), its triangle tree and its materials by name.
struct Mesh {
    // Every corner becomes a vertex of its own, so vertex v is corner v % 3 of triangle v / 3.
    // When color_format is 3 or 17, colors therefore needs three entries per triangle, in that
    // order.
    Mesh(const std::vector<Triangle>& triangles, std::vector<const char*> names,
         u32 color_format = 0, const std::vector<std::vector<f32>>& colors = {})
        : data(default_allocator()) {
        // Format 3 takes four floats, 16 bytes, and format 17 four half floats, 8 bytes. With any
        // other format the size is 0, and no colour channel is declared or written.
        u32 color_bytes = color_format == 3 ? 16 : color_format == 17 ? 8 : 0;
        // Positions take 12 bytes, so the stride is 12 alone, 28 with float colours and 20 with
        // halves.
        u32 stride = 12 + color_bytes;
        data.layout.channels[0] = {0, 2, 0, 0, 0};
        data.layout.channel_count = 1;
        if (color_bytes) {
            data.layout.channels[1] = {5, color_format, 0, 0, 0};
            data.layout.channel_count = 2;
        }
        data.vertices.stride = stride;
        std::vector<f32> positions;
        std::vector<u32> indices, materials;
        for (const Triangle& t : triangles) {
            for (u32 k = 0; k < 3; ++k) {
                u32 v = u32(indices.size());
                indices.push_back(v);
                positions.insert(positions.end(), t.p[k], t.p[k] + 3);
                // The vertex data is a plain byte array: it grows by one stride per vertex, and
                // the position and then the colour are copied in at their byte offsets.
                u32 at = data.vertex_data.size();
                data.vertex_data.resize(at + stride);
                std::memcpy(data.vertex_data.data() + at, t.p[k], 12);
                if (color_bytes)
                    write_color(data.vertex_data.data() + at + 12, color_format, colors[v]);
            }
            materials.push_back(t.material);
        }
        data.vertices.vertex_count = u32(indices.size());
        // The mesh stores 16-bit indices, while the tree below is built from the 32-bit list. Both
        // name the same vertices only while a mesh has at most 65536 of them.
        for (u32 v : indices) {
            u16 i = u16(v);
            u32 at = data.index_data.size();
            data.index_data.resize(at + 2);
            std::memcpy(data.index_data.data() + at, &i, 2);
        }
        data.indices.index_count = u32(indices.size());
        // data.extra points into the string held by tree and owns nothing, so tree has to stay
        // alive and unchanged for as long as data is read.
        tree = data_writer::triangle_tree(positions, indices, materials, 2);
        data.extra = reinterpret_cast<const u8*>(tree.data());
        data.extra_size = u32(tree.size());
        for (const char* name : names)
            data.materials.push_back(String(default_allocator(), name));
    }
    // Halves arrive as floats whose value is the bit pattern, for example 0x3C00 as 15360.0f. A
    // float holds every 16-bit integer exactly, so the cast back to u16 loses nothing.
    static void write_color(u8* at, u32 format, const std::vector<f32>& c) {
        if (format == 3) {
            std::memcpy(at, c.data(), 16);
        } else {
            for (u32 j = 0; j < 4; ++j) {
                u16 h = u16(c[j]); // half floats are given as their bits
                std::memcpy(at + 2 * j, &h, 2);
            }
        }
    }
    MeshData data;
    std::string tree;
};

// A mesh object of a unit at world, hanging on node 0 of a scene graph with render handle 5.
struct Placed {
    // The object is handed the address of the world member and, through the description, the
    // address of the mesh's data. That is why world is declared before object, and why the Mesh
    // has to outlive the Placed and a Placed should stay where it was built.
    Placed(const Mesh& mesh, const MaterialManager* materials,
           const Matrix4x4& at = Matrix4x4::identity())
        : world(at), object(default_allocator(), description(mesh.data), &world, materials, 1) {
        object.scene_graph_handle = 5;
    }
    static MeshDescription description(const MeshData& data) {
        MeshDescription d;
        d.geometry = &data;
        return d;
    }
    Matrix4x4 world;
    MeshObject object;
};

// The square [-2, 2] x [-2, 2] of the ground (z = 0), facing up, in material index m.
std::vector<Triangle> ground(u32 m = 0, f32 z = 0.0f) {
    // Both triangles run counter-clockwise seen from +z, which makes them face up. They share the
    // diagonal x = y, and the parts a decal's box cuts from them add up to its whole footprint.
    return {Triangle{{{-2, -2, z}, {2, -2, z}, {2, 2, z}}, m},
            Triangle{{{-2, -2, z}, {2, 2, z}, {-2, 2, z}}, m}};
}

// Looking down from height h: x along x, projecting along -z, z axis along +y.
Matrix4x4 looking_down(f32 x = 0.0f, f32 y = 0.0f, f32 h = 1.0f) {
    // Matrices here hold their axes in rows and the translation in row 3. Row 1 is the projection
    // direction, (0, 0, -1), and row 2 is +y, which keeps the frame right-handed. With the default
    // height of 1, the ground at z = 0 lies one unit ahead of the origin.
    Matrix4x4 m{};
    m.m[0][0] = 1;
    m.m[1][2] = -1;
    m.m[2][1] = 1;
    m.m[3][0] = x;
    m.m[3][1] = y;
    m.m[3][2] = h;
    m.m[3][3] = 1;
    return m;
}

// Reads the add messages a world decals' system wrote: {decal id, batch, vertices}.
struct Added {
    u32 id;
    u32 batch;
    std::vector<DecalVertex> vertices;
};

// Rewinds the create buffer and walks all of it, so adds that are still in the buffer from before
// an earlier call are found again. It leaves the buffer read to its end; a caller that wants to
// apply the same messages afterwards has to rewind it first.
std::vector<Added> added(StateReflectionStream& stream) {
    std::vector<Added> out;
    CommandBuffer& buffer = stream.create_buffer();
    buffer.rewind();
    CommandRecord record;
    while (buffer.next_record(record)) {
        u32 receiver;
        std::memcpy(&receiver, record.payload, 4);
        // The payload begins with the receiver's type. Both the kind and the receiver have to
        // match before the payload may be read as a DecalAddBody.
        if (record.kind != decal_add || receiver != render_object_type_ids[render_type_custom])
            continue;
        const auto& body = reflection_body<DecalAddBody>(record.payload);
        Added a;
        a.id = body.decal_id;
        a.batch = body.batch_index;
        // The message gives the size of its vertices in bytes; they lie in the tail right behind
        // the body, so the count comes from a division and not from a field.
        a.vertices.resize(body.vertex_bytes / sizeof(DecalVertex));
        std::memcpy(a.vertices.data(), reflection_tail<DecalAddBody>(record.payload),
                    body.vertex_bytes);
        out.push_back(a);
    }
    return out;
}

// Mud gets batch 0 and moss batch 1. A budget of 480 bytes makes a ring of 10 vertices in the ring
// tests, so 48000 gives room for 1000, far more than any projection here produces; nothing is
// evicted for lack of space.
const char* const decal_types = "materials m\n"
                                "decal mud material=decal budget=48000\n"
                                "decal moss material=decal budget=48000\n";

// Clipping -----------------------------------------------------------------------------------

DecalClipTriangle clip_triangle(std::vector<std::vector<f32>> p) {
    // Builds a clip-space triangle. Components left out become 1, so the usual three-component
    // corners get w = 1 and the box planes sit at x and y = -1 and 1, and z = 0 and 1.
    DecalClipTriangle t;
    for (u32 k = 0; k < 3; ++k)
        for (u32 c = 0; c < 4; ++c)
            t.p[k][c] = c < p[k].size() ? p[k][c] : 1.0f;
    return t;
}

// Half the cross product of two edges: positive for counter-clockwise corners, negative for
// clockwise. It does not divide by w, so it gives a true area only while w is 1, as in the cases
// below.
f32 area_xy(const DecalClipTriangle& t) {
    return 0.5f * ((t.p[1][0] - t.p[0][0]) * (t.p[2][1] - t.p[0][1]) -
                   (t.p[2][0] - t.p[0][0]) * (t.p[1][1] - t.p[0][1]));
}

// Compares the number of triangles and the signed area instead of exact corners, so the clipper
// may split a polygon along either diagonal. The sign of the area shows whether the winding
// survived.
TEST(DecalClipping, KeepsWhatLiesInsideTheOpenBoxWithItsWinding) {
    struct Case {
        const char* what;
        DecalClipTriangle triangle;
        u32 triangles;
        f32 area; // in x and y, signed by winding
    };
    // In the second case the triangle has area 0.5 * 2 * 0.5 = 0.5, and the tip beyond x = 1 is 1
    // long and 0.25 high, 0.125 in area; the quad left over makes two triangles of 0.375 together.
    // In the third only the tip at the origin stays, 1 long and 0.125 high, which is a single
    // triangle of 0.0625.
    const Case cases[] = {
        {"wholly inside", clip_triangle({{-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f},
                                         {0, 0.5f, 0.5f}}),
         1, 0.5f},
        {"one corner out past x = w", clip_triangle({{0, 0, 0.5f}, {2, 0, 0.5f}, {0, 0.5f, 0.5f}}),
         2, 0.5f - 0.5f * 1.0f * 0.25f},
        {"two corners out past x = w",
         clip_triangle({{0, 0, 0.5f}, {4, 0, 0.5f}, {4, 0.5f, 0.5f}}), 1, 0.5f * 1.0f * 0.125f},
        {"clockwise stays clockwise", clip_triangle({{-0.5f, -0.5f, 0.5f}, {0, 0.5f, 0.5f},
                                                     {0.5f, -0.5f, 0.5f}}),
         1, -0.5f},
        {"lying in the origin plane", clip_triangle({{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0},
                                                     {0, 0.5f, 0}}),
         0, 0.0f},
        {"a corner on a plane counts as outside",
         clip_triangle({{1, 0, 0.5f}, {1, 0.5f, 0.5f}, {1, -0.5f, 0.5f}}), 0, 0.0f},
        {"past the far end", clip_triangle({{-0.5f, -0.5f, 2}, {0.5f, -0.5f, 2}, {0, 0.5f, 2}}),
         0, 0.0f},
    };
    // The same two arrays serve every case. Each call has to replace what the last one left in
    // out, or the counts of the later cases would include old triangles.
    PodArray<DecalClipTriangle> out(default_allocator()), scratch(default_allocator());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clip_triangle_to_decal_volume(c.triangle, out, scratch);
        ASSERT_EQ(out.size(), c.triangles);
        f32 area = 0.0f;
        for (const DecalClipTriangle& t : out) {
            area += area_xy(t);
            for (u32 k = 0; k < 3; ++k) {
                // New corners are interpolated along edges, so they may land a rounding error past
                // the plane; the tolerance allows for that.
                EXPECT_LE(t.p[k][0], t.p[k][3] + 1e-6f);
                EXPECT_GE(t.p[k][0], -t.p[k][3] - 1e-6f);
            }
        }
        EXPECT_NEAR(area, c.area, 1e-5f);
    }
    // Wholly inside: the same corners in the same order.
    clip_triangle_to_decal_volume(cases[0].triangle, out, scratch);
    // A byte comparison: a triangle that crosses no plane has to pass through without its
    // coordinates being recalculated or its corners rotated.
    EXPECT_EQ(std::memcmp(&out[0], &cases[0].triangle, sizeof(DecalClipTriangle)), 0);
}

// Tangent frames ---------------------------------------------------------------------------

TEST(DecalTangentFrames, FollowTheUvsOrTheNormalWhenTheUvsGiveNone) {
    // Each case is one triangle whose three corners must all receive the same frame.
    struct Case {
        const char* what;
        f32 p[3][3];
        f32 uv[3][2];
        f32 tangent[3];
        f32 binormal[3];
    };
    // In the skewed case u runs along (1, 0) and v along (1, 1), 45 degrees apart with the
    // bisector at 22.5. Turning each to 45 degrees from the bisector puts the tangent at -22.5
    // degrees, (0.9239, -0.3827), and the binormal at 67.5, (0.3827, 0.9239).
    const Case cases[] = {
        {"u along x, v along y",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         {{0, 0}, {1, 0}, {0, 1}},
         {1, 0, 0},
         {0, 1, 0}},
        {"u and v skewed: made orthogonal about their bisector",
         {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
         {{0, 0}, {1, 0}, {0, 1}},
         {0.9238795f, -0.3826834f, 0},
         {0.3826834f, 0.9238795f, 0}},
        {"equal uvs: det 0 leaves no normal either, so the z axis and no binormal",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}},
         {0, 0, 1},
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only positions and uvs are filled in; the zeroed tangents and binormals show that the
        // frame comes from those two alone.
        DecalVertex v[3] = {};
        for (u32 k = 0; k < 3; ++k) {
            std::memcpy(v[k].position, c.p[k], 12);
            std::memcpy(v[k].uv, c.uv[k], 8);
        }
        compute_decal_tangent_frames(v, 3);
        for (u32 k = 0; k < 3; ++k) {
            for (u32 a = 0; a < 3; ++a) {
                EXPECT_NEAR(v[k].tangent[a], c.tangent[a], 1e-5f) << k << " " << a;
                EXPECT_NEAR(v[k].binormal[a], c.binormal[a], 1e-5f) << k << " " << a;
            }
        }
    }
}

// The resource ------------------------------------------------------------------------------

TEST(SurfaceProperties, LoadInEitherByteOrderAndRefuseDamagedCounts) {
    // The values differ from one another, so fields read in the wrong order would show. The
    // material resource is kept as the 64-bit hash of its name, the entry's id and material as
    // 32-bit hashes.
    Properties little("materials m\ndecal mud material=decal budget=480 sustain=2 release=0.5\n");
    ASSERT_NE(little.resource, nullptr);
    ASSERT_EQ(little.resource->entries.size(), 1u);
    const SurfaceProperty& mud = little.resource->entries[0];
    EXPECT_EQ(mud.id, id32("mud"));
    EXPECT_EQ(mud.material, id32("decal"));
    EXPECT_EQ(mud.vertex_budget, 480u);
    EXPECT_EQ(mud.sustain, 2.0f);
    EXPECT_EQ(mud.release, 0.5f);
    EXPECT_EQ(little.resource->material_resource, IdHash64("m").id);

    // The text makes the writer store big-endian and the true makes the archive swap while
    // reading. The ids only match if every field goes through the swap.
    SurfacePropertiesResource* big =
        load_properties("byte_order big\nmaterials m\ndecal mud material=decal\n", true);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->entries[0].id, id32("mud"));
    EXPECT_EQ(big->material_resource, IdHash64("m").id);
    // This one was loaded without a Properties around it, so it has to be unloaded by hand.
    unload_surface_properties_resource(nullptr, big, default_allocator(), nullptr);

    // Both texts claim more entries than the one that follows, by a thousand million or by just
    // one. The load has to end in null with a logged refusal, not with a resource holding entries
    // that were never in the data.
    test::LogCapture log;
    for (const char* damaged : {"count 1000000000\ndecal mud material=decal\n",
                                "count 2\ndecal mud material=decal\n"}) {
        SCOPED_TRACE(damaged);
        EXPECT_EQ(load_properties(damaged), nullptr);
    }
    EXPECT_TRUE(log.contains("refused"));
}

// Projection -------------------------------------------------------------------------------

struct Decals : ::testing::Test {
    // Tests call make() before anything else here: project and twin go through decals, which is
    // null until then.
    Decals() : properties(decal_types) {}
    WorldDecals& make() {
        decals = std::make_unique<WorldDecals>(default_allocator(), &pair.writer,
                                               *properties.resource, materials.manager);
        return *decals;
    }
    std::vector<Added> sent() { return added(*pair.writer.stream()); }
    // The apply comes first because the twin exists only once the creation message has reached the
    // render world; after that the game-side handle finds the custom record whose data is the
    // render system.
    RenderDecalSystem& twin() {
        pair.apply();
        auto* record = static_cast<CustomRenderRecord*>(
            pair.world.object_for_handle(decals->decal_system()->description.handle));
        return *static_cast<RenderDecalSystem*>(record->data);
    }
    // Projects as unit 1 onto a single mesh, with a box 1 wide, 2 deep and 1 high. The final false
    // means the id names a decal type directly; with true it names a material property whose value
    // is looked up in the map. Returns the row, or -1 when no decal was made.
    i32 project(const MeshObject* mesh, const char* type = "mud",
                const Matrix4x4& pose = looking_down()) {
        return decals->project_decal(1, &mesh, 1, pose, {1, 2, 1}, id32(type), nullptr, 0, false);
    }

    // Members are destroyed in reverse order, so decals goes first, while the writer, the
    // materials and the properties it was built on still exist.
    test::RenderWorldPair pair;
    Materials materials;
    Properties properties;
    std::unique_ptr<WorldDecals> decals;
};

// The decal's frame maps its box to uvs from 0 to 1: u is x + 0.5, so x = -0.5 gives 0, and v is
// 0.5 - y, so it runs down as y goes up.
TEST_F(Decals, AFacingTriangleIsCutToTheBoxWithUvsFromTheDecalsFrame) {
    make();
    Mesh mesh(ground(), {"ground"});
    Placed placed(mesh, materials.manager);
    EXPECT_EQ(project(&placed.object), 0);
    std::vector<Added> adds = sent();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].batch, 0u); // mud sorts before moss
    ASSERT_FALSE(adds[0].vertices.empty());
    EXPECT_EQ(adds[0].vertices.size() % 3, 0u);
    f32 area = 0.0f;
    // The two ground triangles are cut into several pieces. Summing signed areas checks that they
    // cover the footprint once, without gaps, overlaps or flipped pieces, however the clipper
    // splits them.
    for (size_t i = 0; i < adds[0].vertices.size(); i += 3) {
        const DecalVertex* v = &adds[0].vertices[i];
        area += 0.5f * ((v[1].position[0] - v[0].position[0]) *
                            (v[2].position[1] - v[0].position[1]) -
                        (v[2].position[0] - v[0].position[0]) *
                            (v[1].position[1] - v[0].position[1]));
        for (u32 k = 0; k < 3; ++k) {
            EXPECT_NEAR(v[k].position[2], 0.0f, 1e-5f);
            EXPECT_NEAR(v[k].uv[0], v[k].position[0] + 0.5f, 1e-5f);
            EXPECT_NEAR(v[k].uv[1], 0.5f - v[k].position[1], 1e-5f);
            EXPECT_NEAR(v[k].tangent[0] * v[k].tangent[0] + v[k].tangent[1] * v[k].tangent[1] +
                            v[k].tangent[2] * v[k].tangent[2],
                        1.0f, 1e-4f);
        }
    }
    EXPECT_NEAR(area, 1.0f, 1e-4f); // the 1 x 1 footprint, counter-clockwise as the ground
}

// The node stands at x = 10 and the decal at 10.25, so in the node's space the box is centred on
// 0.25 and reaches from -0.25 to 0.75. Vertices sent in that space follow the node when it moves;
// world positions would show here as values near 10.
TEST_F(Decals, GeometryIsInTheSpaceOfTheMeshsNode) {
    make();
    Mesh mesh(ground(), {"ground"});
    Matrix4x4 moved = Matrix4x4::identity();
    moved.m[3][0] = 10.0f;
    Placed placed(mesh, materials.manager, moved);
    EXPECT_EQ(project(&placed.object, "mud", looking_down(10.25f)), 0);
    std::vector<Added> adds = sent();
    ASSERT_EQ(adds.size(), 1u);
    for (const DecalVertex& v : adds[0].vertices) {
        EXPECT_GE(v.position[0], -0.25f - 1e-5f);
        EXPECT_LE(v.position[0], 0.75f + 1e-5f);
        EXPECT_NEAR(v.uv[0], v.position[0] - 0.25f + 0.5f, 1e-5f);
    }
}

TEST_F(Decals, WhatMakesNoDecalGivesMinusOneAndTheRowIsReused) {
    make();
    // The first mesh is wound clockwise seen from above and so faces along the projection. The
    // second stands upright in the plane y = 0, with its normal at a right angle to the direction.
    // The third lies at z = 1, exactly the height of the pose, where the box begins.
    Mesh facing_away({Triangle{{{-2, -2, 0}, {2, 2, 0}, {2, -2, 0}}}}, {"ground"});
    Mesh edge_on({Triangle{{{-2, 0, -2}, {2, 0, -2}, {0, 0, 2}}}}, {"ground"});
    Mesh in_origin_plane(ground(0, 1.0f), {"ground"});
    Mesh good(ground(), {"ground"});
    Placed away(facing_away, materials.manager), edge(edge_on, materials.manager),
        plane(in_origin_plane, materials.manager), hidden(good, materials.manager),
        shown(good, materials.manager);
    hidden.object.set_visibility_flags(false, 1); // the first flag only; the others stay set
    EXPECT_EQ(project(&away.object), -1);
    EXPECT_EQ(project(&plane.object), -1);
    EXPECT_EQ(project(&hidden.object), -1);
    EXPECT_EQ(project(&shown.object, "no such type"), -1);
    EXPECT_TRUE(sent().empty());
    // Four failures in a row leave a single row behind, so a projection that makes nothing gives
    // its row back. That is why the next success gets row 0 and not 4.
    EXPECT_EQ(decals->rows().size(), 1u);
    EXPECT_EQ(project(&edge.object), 0); // along the direction: takes part, cut to the box
    EXPECT_EQ(project(&shown.object), 1);
    // Only rows 0 and 1 exist now. A negative or too large row has to be ignored; putting one on
    // the free list would hand it to a later projection.
    for (i32 bad : {-1, 7, 99})
        decals->remove_decal(bad);
    EXPECT_EQ(decals->free_rows().size(), 0u);
    // Zero or broken extents make nothing.
    const MeshObject* mesh = &shown.object;
    // A width of 0 has no volume to project into, so the call fails although mesh, type and pose
    // would all do.
    EXPECT_EQ(decals->project_decal(1, &mesh, 1, looking_down(), {0, 2, 1}, id32("mud"), nullptr, 0,
                                    false),
              -1);
}

TEST_F(Decals, AMapTurnsPropertyValuesIntoDecalTypes) {
    make();
    // Four materials: surface 7, surface 9, no property, surface 7 again.
    std::vector<Triangle> triangles;
    // Four triangles side by side, one for each material, from x = -2 to x = 2. The box used below
    // is 8 by 8, so none is cut and each contributes exactly three vertices.
    for (u32 m = 0; m < 4; ++m) {
        f32 x = -2.0f + f32(m);
        triangles.push_back(Triangle{{{x, -1, 0}, {x + 1, -1, 0}, {x + 1, 1, 0}}, m});
    }
    Mesh mesh(triangles, {"ground", "grass", "plain", "ground"});
    Placed placed(mesh, materials.manager);
    const MeshObject* meshes[] = {&placed.object};
    // Grass is listed first on purpose for the checks below: the first material is ground and mud
    // has the lower batch index, so only the order of the map explains a moss decal coming first.
    const DecalTypePair both[] = {{9, id32("moss")}, {7, id32("mud")}};
    const DecalTypePair only_eleven[] = {{11, id32("mud")}};
    Matrix4x4 wide = looking_down();
    // Here the id is the name of the property. Each triangle's material is asked for its value,
    // and the pair with that value gives the decal type; triangles without a match are left out.
    auto project_map = [&](const DecalTypePair* map, u32 count) {
        return decals->project_decal(1, meshes, 1, wide, {8, 2, 8}, id32("surface"), map, count,
                                     true);
    };
    EXPECT_EQ(project_map(only_eleven, 1), -1); // no value has a pair
    EXPECT_EQ(project_map(nullptr, 0), -1);     // an empty map
    EXPECT_TRUE(sent().empty());
    i32 row = project_map(both, 2);
    ASSERT_EQ(row, 0);
    std::vector<Added> adds = sent();
    ASSERT_EQ(adds.size(), 2u); // one per slot, in slot order
    EXPECT_EQ(adds[0].batch, 1u); // moss: the grass triangle
    EXPECT_EQ(adds[0].vertices.size(), 3u);
    EXPECT_EQ(adds[1].batch, 0u); // mud: both ground triangles
    EXPECT_EQ(adds[1].vertices.size(), 6u);
    // One projection stays one row even when it made a decal for each of two types, so removing
    // the row removes both. The 9 vertices sent leave out the 3 of the plain triangle.
    ASSERT_EQ(decals->rows()[0].decals.size(), 2u);
}

// Follows one row with a decal on each of two meshes through visibility, parameters and removal,
// looking at the twin after each apply.
TEST_F(Decals, RowsFollowRemovalUnitsAndMeshVisibility) {
    make();
    Mesh mesh(ground(), {"ground"});
    Placed a(mesh, materials.manager), b(mesh, materials.manager);
    const MeshObject* both[] = {&a.object, &b.object};
    i32 row = decals->project_decal(1, both, 2, looking_down(), {1, 2, 1}, id32("mud"), nullptr, 0,
                                    false);
    ASSERT_EQ(row, 0);
    ASSERT_EQ(decals->rows()[0].decals.size(), 2u);
    // The decals of a row come in the order of the meshes passed in, so the first belongs to a and
    // the second to b.
    u32 on_a = decals->rows()[0].decals[0].decal_id, on_b = decals->rows()[0].decals[1].decal_id;
    RenderDecalSystem& render = twin();
    EXPECT_TRUE(render.visible(on_a));
    decals->set_mesh_visibility(1, &a.object, false);
    // The row belongs to unit 1, so a call for unit 2 must not touch it even though the mesh
    // matches; b is still visible below.
    decals->set_mesh_visibility(2, &b.object, false); // another unit's: nothing
    f32 params[3] = {1, 2, 3};
    // Parameters are set for the row and reach each of its decals, which is why they can be read
    // back from the one on b.
    decals->set_custom_params(row, params, 3);
    pair.apply();
    EXPECT_FALSE(render.visible(on_a));
    EXPECT_TRUE(render.visible(on_b));
    EXPECT_EQ(render.params(on_b)->y, 2.0f);

    // The row is released three ways in a row: directly, through its unit and directly again. It
    // may enter the free list only once, since a row listed twice would be given to two later
    // projections at the same time.
    decals->remove_decal(row);
    decals->remove_unit(1);
    decals->remove_decal(row);
    ASSERT_EQ(decals->free_rows().size(), 1u);
    pair.apply();
    EXPECT_FALSE(render.visible(on_b));
    // The parameters of a removed decal read as zeros, not as the values it last had.
    EXPECT_EQ(render.params(on_b)->y, 0.0f);
}

// The render side ------------------------------------------------------------------------------

struct DecalRing : ::testing::Test {
    // One type, "mud", of 10 vertices (480 bytes), drawn for 1 s plus 1 s.
    DecalRing()
        : properties("materials m\ndecal mud material=decal budget=480 sustain=1 release=1\n"),
          system(default_allocator(), *properties.resource, &pair.writer, materials.manager) {
        // The scene graph has two nodes. Decals hang on node 1, whose translation of (3, 4, 5) is
        // easy to recognise in the instance matrices.
        graph_worlds[0] = Matrix4x4::identity();
        graph_worlds[1] = looking_down(3, 4, 5);
        RenderWorld::create_scene_graph(pair.writer, graph, 2, graph_worlds);
        // The system and the scene graph are created by messages, so both exist on the render side
        // only after this apply; the lookup below depends on it.
        pair.apply();
        auto* record = static_cast<CustomRenderRecord*>(
            pair.world.object_for_handle(system.description.handle));
        render = static_cast<RenderDecalSystem*>(record->data);
    }
    ~DecalRing() { RenderWorld::destroy_object(pair.writer, graph.handle); }
    // Adds a decal with zeroed vertices, since these tests look at ranges and not at geometry. Ids
    // go up by one with each call, and one is handed out even when the render side then has no
    // room for the decal.
    u32 add(u32 vertices) {
        std::vector<DecalVertex> v(vertices);
        return system.add(graph.handle, 1, Matrix4x4::identity(), id32("mud"), v.data(), vertices);
    }
    // One frame with one view: the update message carries dt, the apply delivers it with
    // everything sent before, and the draw ages, retires and builds the runs. draw(0.0f) does all
    // of that without ageing anything.
    void draw(f32 dt) {
        system.update(dt);
        pair.apply();
        ObjectRenderParams params{};
        params.world = &pair.world;
        render->draw(params);
    }
    const DecalBatch& batch() { return *render->batches()[0]; }
    // The queued decals from the head, which is the oldest, to the newest.
    std::vector<u32> queued() {
        std::vector<u32> ids;
        for (u32 i = 0; i < batch().records.size(); ++i)
            ids.push_back(batch().records[i].decal_id);
        return ids;
    }

    test::RenderWorldPair pair;
    Materials materials;
    Properties properties;
    DecalSystem system;
    Matrix4x4 graph_worlds[2];
    ReflectionLink graph;
    RenderDecalSystem* render = nullptr;
};

TEST_F(DecalRing, AcceptsWhatFitsAndEvictsWhatANewDecalOverwrites) {
    ASSERT_EQ(batch().capacity, 10u);
    add(12); // larger than the ring: never there
    // Takes vertices 0 to 8, leaving just vertex 9 for the next decal. That one's id is not kept
    // but has to be whole + 1.
    u32 whole = add(9);
    add(1); // 10 in all: the ring is full
    pair.apply();
    EXPECT_EQ(queued(), (std::vector<u32>{whole, whole + 1}));
    u32 wrapped = add(6); // does not fit after vertex 10: starts at 0 and evicts the first
    pair.apply();
    EXPECT_EQ(queued(), (std::vector<u32>{whole + 1, wrapped}));
    EXPECT_EQ(batch().records[1].first_vertex, 0u);
    u32 after = add(4); // 6 to 9: overlaps the decal at 9, which goes although it is the head
    pair.apply();
    EXPECT_EQ(queued(), (std::vector<u32>{wrapped, after}));
    u32 newer = add(3); // wraps over the decal at 0 to 5
    pair.apply();
    EXPECT_EQ(queued(), (std::vector<u32>{after, newer}));
    EXPECT_EQ(batch().cursor, 3u);
    draw(0.0f);
    // Two runs: 6 to 9, then 0 to 2 (the ring wrapped between them).
    ASSERT_EQ(render->runs().size(), 2u);
    // Runs follow the age of the decals and not their place in the ring: the older decal is drawn
    // first although its vertices lie higher, so newer decals end up on top.
    EXPECT_EQ(render->runs()[0].first_vertex, 6u);
    EXPECT_EQ(render->runs()[1].first_vertex, 0u);
    // Wrapping again over the head at 6 and the newer decal at 0 behind it: both go, so no older
    // decal draws over the new one.
    u32 newest = add(8);
    // The cursor stands at 3, and 3 + 8 = 11 passes the end at 10, so the new decal starts at 0
    // and takes vertices 0 to 7. That reaches vertex 6 of the head as well as all of the decal
    // behind it.
    pair.apply();
    EXPECT_EQ(queued(), (std::vector<u32>{newest}));
}

// A decal lives until its age exceeds sustain plus release, here 2 seconds. Both decals arrive in
// the same frame and so age together.
TEST_F(DecalRing, AgesOncePerViewAndRetiresFromTheHead) {
    u32 first = add(3);
    u32 second = add(3);
    draw(1.0f);
    draw(1.0f); // age 2 = sustain + release: still drawn
    EXPECT_EQ(queued(), (std::vector<u32>{first, second}));
    // The fourth column of a node's matrix carries nothing the decal needs, so it holds data for
    // the shader: the custom parameters in rows 0 to 2 and the age in row 3.
    const Matrix4x4& m = render->instance_matrices()[0];
    EXPECT_EQ(m.m[3][0], 3.0f); // the node's world matrix ...
    EXPECT_EQ(m.m[3][3], 2.0f); // ... with the age in the fourth column
    ObjectRenderParams params{};
    params.world = &pair.world;
    // No new update was sent, so the last dt of 1 counts again and takes the age from 2 to 3, past
    // the limit.
    render->draw(params); // a second view in the same frame ages once more
    EXPECT_TRUE(queued().empty());
}

// The queue only gives up decals from its head. One hidden further back has to keep its place
// until the decals before it are gone, and until then a zeroed matrix keeps it from showing.
TEST_F(DecalRing, HidingTheHeadRetiresItHidingAnotherZeroesItsMatrix) {
    u32 head = add(3);
    u32 middle = add(3);
    u32 last = add(3);
    system.set_visible(middle, false);
    f32 params[3] = {7, 8, 9};
    system.set_custom_params(last, {params[0], params[1], params[2]});
    draw(0.1f);
    EXPECT_EQ(queued(), (std::vector<u32>{head, middle, last}));
    // A decal that is shown would hold its age here, 0.1 after this draw; zero means the matrix
    // was cleared.
    EXPECT_EQ(render->instance_matrices()[1].m[3][3], 0.0f);
    EXPECT_EQ(render->instance_matrices()[2].m[0][3], 7.0f);
    EXPECT_EQ(render->instance_matrices()[2].m[2][3], 9.0f);
    system.remove(head); // removal stops the drawing at once; the hidden one behind goes too
    draw(0.1f);
    EXPECT_EQ(queued(), (std::vector<u32>{last}));
    // Matrices are placed by serial and not by queue position, so entry 0 still belongs to the
    // removed head, even though the queue now starts with serial 2.
    EXPECT_EQ(render->instance_matrices()[0].m[3][3], 0.0f);
    // Messages for ids that never reached this side change nothing.
    system.set_visible(1000, true);
    system.remove(1001);
    draw(0.0f);
    EXPECT_FALSE(render->visible(1000));
}

// A game that presses decals for good: the twin's tables by id keep only the span of the decals
// its batches still hold, and the live ones keep their state.
TEST_F(DecalRing, TablesByIdKeepOnlyTheDecalsStillHeld) {
    // Three decals of 3 vertices fill 9 of the 10 in the ring, so from the fourth on each add
    // evicts the oldest. Nothing expires by age, as a decal sees only a few steps of 0.1 s.
    u32 last = 0;
    for (int i = 0; i < 1000; ++i) {
        last = add(3); // three at a time fit the ring: each new one evicts the oldest
        draw(0.1f);
    }
    system.set_custom_params(last, {4, 5, 6});
    draw(0.1f);
    EXPECT_EQ(queued(), (std::vector<u32>{last - 2, last - 1, last}));
    // The oldest decal still held is last - 2. The bound lets the table keep up to 128 dropped ids
    // below that, so it need not be trimmed with every decal.
    EXPECT_GE(render->first_held_id(), last - 130);
    EXPECT_TRUE(render->visible(last - 2));
    EXPECT_EQ(render->params(last)->y, 5.0f);
    // Instance matrices sit by serial from the head's block of fifty.
    u32 block = batch().records[0].serial / 50 * 50;
    EXPECT_EQ(render->instance_matrices()[batch().records[2].serial - block].m[1][3], 5.0f);
    // Messages for ids dropped since change nothing.
    system.set_visible(0, true);
    system.remove(1);
    draw(0.0f);
    EXPECT_FALSE(render->visible(0));
    EXPECT_EQ(queued().size(), 3u);
}

// Every kind read back through the body and tail the twin reads, each field holding a value no
// other field holds, so a writer that fills the wrong field or cuts the vertices short shows here.
TEST_F(DecalRing, EveryMessageReadsBackThroughTheBodyItsTwinReads) {
    std::vector<DecalVertex> vertices(2);
    // The two vertices differ in their first and last floats, so both a wrong stride and a copy
    // that stops early change the bytes compared below.
    for (u32 i = 0; i < 2; ++i)
        vertices[i] = {{f32(i), 1, 2}, {3, 4}, {5, 6, 7}, {8, 9, f32(10 + i)}};
    const Matrix4x4 pose = looking_down(3, 4, 5);
    u32 decal = system.add(graph.handle, 1, pose, id32("mud"), vertices.data(), 2);
    // Removing the decal before setting its parameters is fine here: these calls only write
    // messages, and the buffer is read before anything is applied. The order only has to match
    // that of the cases.
    system.remove(decal);
    system.update(0.25f);
    system.set_custom_params(decal, {7, 8, 9});
    system.set_visible(decal, true);

    // One expected message: its kind, the exact payload size, and a check of the fields. A payload
    // is the message head, then the body, then for an add the vertices.
    struct Case {
        u32 kind;
        u64 size; // of the payload
        std::function<void(const u8* payload)> check;
    };
    constexpr u64 head = sizeof(ReflectionMessageHead);
    const Case cases[] = {
        {decal_add, head + sizeof(DecalAddBody) + 2 * sizeof(DecalVertex),
         [&](const u8* payload) {
             const auto& body = reflection_body<DecalAddBody>(payload);
             EXPECT_EQ(body.vertex_offset, decal_add_header_bytes);
             EXPECT_EQ(body.vertex_bytes, 2 * sizeof(DecalVertex));
             EXPECT_EQ(body.node, 1u);
             EXPECT_EQ(body.scene_graph_handle, graph.handle);
             EXPECT_EQ(body.decal_id, decal);
             EXPECT_EQ(body.batch_index, 0u);
             EXPECT_EQ(std::memcmp(&body.pose, &pose, sizeof pose), 0);
             EXPECT_EQ(std::memcmp(reflection_tail<DecalAddBody>(payload), vertices.data(),
                                   2 * sizeof(DecalVertex)),
                       0);
         }},
        {decal_remove, head + sizeof(DecalAddBody),
         [&](const u8* payload) {
             // A removal uses the same body as an add with only the id filled in. Comparing all
             // the bytes with a zeroed body shows any other field that was set.
             DecalAddBody only_id{};
             only_id.decal_id = decal;
             EXPECT_EQ(
                 std::memcmp(&reflection_body<DecalAddBody>(payload), &only_id, sizeof only_id), 0);
         }},
        {decal_update, head + sizeof(DecalUpdateBody),
         [&](const u8* payload) {
             EXPECT_EQ(reflection_body<DecalUpdateBody>(payload).dt, 0.25f);
         }},
        {decal_custom_params, head + sizeof(DecalCustomParamsBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<DecalCustomParamsBody>(payload);
             EXPECT_EQ(body.decal_id, decal);
             EXPECT_EQ(body.params.x, 7.0f);
             EXPECT_EQ(body.params.z, 9.0f);
         }},
        {decal_visible, head + sizeof(DecalVisibleBody),
         [&](const u8* payload) {
             const auto& body = reflection_body<DecalVisibleBody>(payload);
             EXPECT_EQ(body.decal_id, decal);
             EXPECT_EQ(body.visible, 1u);
         }},
    };
    // All go into the create buffer, in call order.
    CommandBuffer& buffer = pair.writer.stream()->create_buffer();
    buffer.rewind();
    CommandRecord record;
    u32 next = 0;
    while (buffer.next_record(record)) {
        // Messages for other objects are passed over. The fixture has already applied those that
        // created this system, so the first one left for its handle is the add.
        if (reflection_head(record.payload).handle != system.description.handle)
            continue;
        // Stops at an extra message before the index runs past the table; the count after the loop
        // catches a missing one.
        ASSERT_LT(next, std::size(cases));
        const Case& c = cases[next++];
        SCOPED_TRACE(testing::Message() << "kind " << c.kind);
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_EQ(record.payload_size, c.size);
        c.check(record.payload);
    }
    EXPECT_EQ(next, std::size(cases));
    // The loop has read the buffer to its end. Rewinding lets the apply deliver the messages from
    // the start, including the parameters and visibility sent for a decal that is already removed.
    buffer.rewind();
    pair.apply();
}

// Uses decals without vertices: they take a serial but no space, so 60 of them can pass through a
// ring of 10 vertices.
TEST_F(DecalRing, ABlockOfFiftySerialsIsOneDraw) {
    // Serials 0 to 29 go, 30 to 59 stay.
    for (u32 i = 0; i < 30; ++i)
        system.remove(add(0));
    std::vector<u32> kept;
    for (u32 i = 0; i < 30; ++i)
        kept.push_back(add(0));
    draw(0.0f);
    // The first draw retires the 30 removed decals from the head. Those left have serials 30 to
    // 59, which cross a block boundary at 50 and so need two draws.
    ASSERT_EQ(batch().records[0].serial, 30u);
    // Empty decals share the run at vertex 0; the block of serials 50 on starts a new one.
    ASSERT_EQ(render->runs().size(), 2u);
    EXPECT_EQ(render->runs()[0].block, 0u);
    EXPECT_EQ(render->runs()[1].block, 1u);
    EXPECT_EQ(render->instance_matrices().size(), 60u); // by serial from 0, the block's start
}

// A type that has pressed decals for days: past 2^24 serials a float no longer holds every one,
// and past 2^32 a 32-bit serial wraps off the blocks of 50. Each vertex still finds its own
// decal's matrix the way the shader does: entry (stream value mod 50) of its run's block.
TEST_F(DecalRing, EveryVertexFindsItsOwnMatrixHoweverFarTheSerialsHaveRun) {
    // 49 and 2^24 + 33 lie at the end of a block of 50, so the second decal starts the next one.
    const u64 starts[] = {49, (u64(1) << 24) + 33, (u64(1) << 32) - 2};
    // Counted up before each use and never reset, so every decal has its own nonzero value. A
    // vertex that finds a neighbour's matrix, a cleared one or one from an earlier round fails the
    // check.
    f32 param = 0.0f;
    for (u64 start : starts) {
        SCOPED_TRACE(testing::Message() << "first serial " << start);
        // What a long run leaves: the type's decals all gone and its counter far along.
        ASSERT_TRUE(batch().records.empty());
        // Moves the counter directly instead of pressing billions of decals. This works only while
        // the batch is empty, as queued decals and their vertices would still carry serials from
        // the old range.
        render->batches()[0]->next_serial = start;
        std::vector<u32> ids;
        std::vector<f32> params;
        for (int i = 0; i < 3; ++i) {
            ids.push_back(add(3));
            params.push_back(++param);
            system.set_custom_params(ids.back(), {param, 0, 0});
        }
        draw(0.0f);
        ASSERT_EQ(batch().records.size(), 3u);
        for (u32 i = 0; i < 3; ++i) {
            const DecalRecord& record = batch().records[i];
            for (u32 v = record.first_vertex; v < record.first_vertex + record.vertex_count; ++v) {
                // Finds the draw that covers this vertex; its block tells which group of 50
                // matrices the shader would see.
                const DecalRun* run = nullptr;
                for (const DecalRun& r : render->runs())
                    if (r.first_vertex <= v && v < r.first_vertex + r.vertex_count)
                        run = &r;
                ASSERT_NE(run, nullptr);
                u32 entry = u32(std::fmod(f64(batch().serials[v]), 50.0));
                // Starting from 49, the first decal has block 0 and entry 49, slot 49, and the
                // second block 1 and entry 0, slot 50. Blocks count from the head's own, so a
                // start beyond 2^24 gives the same small slots.
                u32 slot = 50 * run->block + entry;
                ASSERT_LT(slot, render->instance_matrices().size()) << "vertex " << v;
                const Matrix4x4& m = render->instance_matrices()[slot];
                EXPECT_EQ(m.m[0][3], params[i]) << "vertex " << v;
                EXPECT_EQ(m.m[3][0], 3.0f) << "vertex " << v; // the node's translation
            }
        }
        // Removes the three decals and draws once so that they retire, because the next round
        // needs an empty batch before it moves the counter.
        for (u32 id : ids)
            system.remove(id);
        draw(0.0f);
    }
}

// Surface queries --------------------------------------------------------------------------

Matrix4x4 raised(f32 z) {
    Matrix4x4 m = Matrix4x4::identity();
    m.m[3][2] = z;
    return m;
}

// Casts a segment against several meshes and checks the material values, world position and normal
// of the hit. The point (0.5, 0.5) lies on the diagonal shared by the two ground triangles; both
// have the same material, so it does not matter which one is hit.
TEST_F(Decals, AMaterialQueryTakesTheNearestHitOfAnyMesh) {
    make();
    Mesh low(ground(0), {"grass"}), high(ground(0), {"ground"});
    Placed below(low, materials.manager, raised(-1)), above(high, materials.manager, raised(1)),
        same(low, materials.manager, raised(1));
    // The third name exists on none of the materials and has to read as 0.
    const u32 names[] = {id32("surface"), id32("colour"), id32("absent")};
    u32 values[3] = {};
    Vector3 position{}, normal{};
    struct Case {
        const char* what;
        std::vector<const MeshObject*> meshes;
        Vector3 from, to;
        u32 surface;
        f32 z;
    };
    // The tie puts grass and ground at the same height, so only the order of the list can decide.
    // The last segment starts between the meshes and meets the upper one from below; its normal
    // still points up, because it is the triangle's own and is not turned towards the start.
    const Case cases[] = {
        {"the nearer, listed second", {&below.object, &above.object}, {0.5f, 0.5f, 5}, {0.5f, 0.5f, -5},
         7, 1},
        {"equal distances: the first listed", {&same.object, &above.object}, {0.5f, 0.5f, 5},
         {0.5f, 0.5f, -5}, 9, 1},
        {"from inside: the far side, back face and all", {&below.object, &above.object},
         {0.5f, 0.5f, 0}, {0.5f, 0.5f, 5}, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(decals->query_material(c.meshes.data(), u32(c.meshes.size()), c.from, c.to,
                                           names, 3, values, position, normal));
        EXPECT_EQ(values[0], c.surface);
        EXPECT_EQ(values[2], 0u);
        EXPECT_NEAR(position.z, c.z, 1e-5f);
        EXPECT_NEAR(normal.z, 1.0f, 1e-5f);
    }
    // Left over from the last case, which hit the ground material with its colour of 3.
    EXPECT_EQ(values[1], 3u);
    // A miss, and a segment of no length, leave the outputs alone.
    values[0] = 42;
    // The first segment passes beside the square, which ends at 2. The second has no length, so it
    // gives no hit even though its point lies on the surface. The 42 would be overwritten if a
    // failed query wrote its results.
    const MeshObject* one[] = {&above.object};
    EXPECT_FALSE(decals->query_material(one, 1, {5, 5, 5}, {5, 5, -5}, names, 3, values,
                                        position, normal));
    EXPECT_FALSE(decals->query_material(one, 1, {0, 0, 1}, {0, 0, 1}, names, 3, values, position,
                                        normal));
    EXPECT_EQ(values[0], 42u);
}

// The colour is the sum of the three corners times 0.333333, and is the same anywhere on the
// triangle instead of being interpolated at the hit.
TEST_F(Decals, AVertexColourIsTheTrianglesAverageInFloatsOrHalves) {
    make();
    f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char* what;
        u32 format;
        std::vector<std::vector<f32>> colors; // half floats as their bits
        std::vector<f32> expected;
    };
    // Three ones give 3 * 0.333333 = 0.999999, and the comparison is tight enough that a plain 1
    // would fail. In the half-float case the smallest subnormal, 2^-24, must not be flushed to
    // zero, and one infinite corner makes the whole average infinite.
    const Case cases[] = {
        {"floats", 3, {{0.3f, 0, 1, 1}, {0.6f, 0, 1, 1}, {0.9f, 0, 1, 1}},
         {1.8f * 0.333333f, 0, 3 * 0.333333f, 3 * 0.333333f}},
        {"halves: 1, a subnormal, infinity",
         17,
         {{0x3C00, 0x0001, 0x7C00, 0x3C00}, {0x3C00, 0x0001, 0x3C00, 0x3C00},
          {0x3C00, 0x0001, 0x3C00, 0x3C00}},
         {3 * 0.333333f, 3 * 5.9604645e-8f * 0.333333f, inf, 3 * 0.333333f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mesh mesh({Triangle{{{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}}}}, {"ground"}, c.format, c.colors);
        Placed placed(mesh, materials.manager);
        const MeshObject* meshes[] = {&placed.object};
        // Two points well apart on the same triangle: interpolated colours would differ between
        // them, the average may not.
        for (Vector3 at : {Vector3{1.5f, -1.5f, 0}, Vector3{0.5f, -1, 0}}) {
            f32 color[4];
            Vector3 position{}, normal{};
            ASSERT_TRUE(decals->query_vertex_color(meshes, 1, {at.x, at.y, 3}, {at.x, at.y, -3},
                                                   position, normal, color));
            for (u32 j = 0; j < 4; ++j)
                EXPECT_FLOAT_EQ(color[j], c.expected[j]) << j;
        }
    }
    // A NaN half stays a NaN; another colour format reads as no colour at all.
    Mesh nan_mesh({Triangle{{{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}}}}, {"ground"}, 17,
                  {{0x7E00, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    Placed nan_placed(nan_mesh, materials.manager);
    const MeshObject* nan_meshes[] = {&nan_placed.object};
    f32 color[4];
    Vector3 position{}, normal{};
    ASSERT_TRUE(decals->query_vertex_color(nan_meshes, 1, {1.5f, -1.5f, 3}, {1.5f, -1.5f, -3},
                                           position, normal, color));
    // One NaN corner is enough, since a NaN carries through the sum. It has to be tested with
    // isnan because it compares unequal even to itself.
    EXPECT_TRUE(std::isnan(color[0]));
    Mesh bytes({Triangle{{{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}}}}, {"ground"});
    // The mesh is built without colours and the channel is declared afterwards, as the constructor
    // writes only formats 3 and 17. The query has to turn the format down instead of reading it as
    // floats or halves.
    bytes.data.layout.channels[1] = {5, 4, 0, 0, 0}; // four bytes
    bytes.data.layout.channel_count = 2;
    Placed bytes_placed(bytes, materials.manager);
    const MeshObject* byte_meshes[] = {&bytes_placed.object};
    EXPECT_FALSE(decals->query_vertex_color(byte_meshes, 1, {1.5f, -1.5f, 3}, {1.5f, -1.5f, -3},
                                            position, normal, color));
}

} // namespace
} // namespace korvalin
