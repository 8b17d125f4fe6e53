/*
 * Runs Lua snippets against the Mesh and Material script tables and checks the results both in the
 * snippets' own asserts and in C++. SetUp registers the material table and resource type, brings
 * the paint resource online, then spawns a crate whose two meshes become the globals crate and
 * empty. The tests look up materials, compare boxes and world vertices with the node's pose, and
 * read back the record that a colour setter leaves in the stream. A snippet reports trouble
 * through the string that run returns, so an empty string means its asserts held.
 */
#include "foundation/text/id_hash.h"
#include "renderer/core/command_buffer.h"
#include "renderer/core/state_reflection_stream.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "tests/render_objects/render_objects_fixture.h"
#include "tools/data_writer/material_writer.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace korvalin::test {
namespace {

// A crate whose mesh bounds run from (-1, -2, 0) to (1, 2, 4), with three vertices and the
// materials "glow", "dim" and "glow" again, and an empty-bounded mesh beside it.
class MeshTables : public RenderObjectsScript {
protected:
    void SetUp() override {
        // The base registers the math and Mesh tables that the snippets also need.
        RenderObjectsScript::SetUp();
        register_material_script_api(lua);
        ResourceType* type = kit.resources.manager().add_type(IdHash64("material").id);
        type->load = load_material_resource;
        type->unload = unload_material_resource;
        type->online = material_resource_online;
        // Only glow has a tint variable; the colour test sets it through material 0.
        kit.resources.add("material", "units/paint",
                          data_writer::write_material("material glow shader=lit\n"
                                                      "vector4 tint 0 0 0 0\n"
                                                      "material dim shader=lit\n"));
        kit.resources.manager().online(IdHash64("material").id, IdHash64("units/paint").id);
        // Templates count meshes from one. Nine floats at a stride of 12 bytes make three
        // vertices. The second mesh has its minimum above its maximum, which marks its volume as
        // empty.
        kit.add_unit("units/crate",
                     "node root\ndefault_material units/paint\n"
                     "mesh vertices=-1.0,-2.0,0.0,1.0,2.0,4.0,0.5,0.5,0.5 stride=12 channel=0:2 "
                     "bounds=-1.0,-2.0,0.0,1.0,2.0,4.0,3.0 material=glow material=dim "
                     "material=glow\n"
                     "mesh_template crate node=0 mesh=1 flags=1\n"
                     "mesh bounds=1.0,1.0,1.0,-1.0,-1.0,-1.0,0.0\n"
                     "mesh_template empty node=0 mesh=2 flags=1\n");
        Matrix4x4 pose = Matrix4x4::identity();
        // Row 3 holds the translation, so world positions are the local ones plus 10 in x.
        pose.m[3][0] = 10.0f;
        crate = kit.spawn("units/crate", pose);
        ASSERT_NE(crate, nullptr);
        update();
        set_global("crate", crate->mesh_list()[0]);
        set_global("empty", crate->mesh_list()[1]);
    }

    Unit* crate = nullptr;
};

// Indices run from 0, and a name finds the first match: glow gives material 0, while material 2 is
// a separate clone of the same name. An unknown name gives nil, but an index out of range raises
// an error.
TEST_F(MeshTables, MaterialsByIndexOrName) {
    EXPECT_EQ(run("assert(Mesh.num_materials(crate) == 3)\n"
                  "local first = Mesh.material(crate, 0)\n"
                  "assert(first and first == Mesh.material(crate, 'glow'))\n"
                  "assert(Mesh.material(crate, 2) ~= first)\n"
                  "assert(Mesh.material(crate, 'nope') == nil)\n"
                  "assert(Mesh.has_material(crate, 'dim'))\n"
                  "assert(Mesh.has_material(crate, 'nope') == false)\n"
                  "assert(Mesh.is_a(crate, 'crate') and Mesh.is_a(crate, 'box') == false)\n"),
              "");
    // The text takes 4 + 8 + 1 characters and a terminator, 14 bytes in all.
    char name[16];
    std::snprintf(name, sizeof name, "#ID[%08x]", IdHash32("crate").id);
    EXPECT_EQ(eval_lua(lua, "Mesh.debug_name(crate)", "tostring"), name);
    // A name hash of 0xFFFFFFFF is taken modulo 0x7FFFFFFF.
    crate->mesh_list()[0]->materials[1]->name = 0xFFFFFFFFu;
    // Twice 0x7FFFFFFF is 0xFFFFFFFE, which leaves a remainder of 1.
    EXPECT_EQ(number("Material.id(Mesh.material(crate, 1))"), 1);
    for (const char* index : {"3", "-1"}) {
        std::string error = run(std::string("Mesh.material(crate, ") + index + ")");
        EXPECT_NE(error.find("Mesh.material: argument 2 must be a material index of the mesh"),
                  std::string::npos)
            << error;
    }
    std::string error = run("Material.id(crate)");
    EXPECT_NE(error.find("Material.id: argument 1 must be a live material"), std::string::npos)
        << error;
}

// The crate's bounds have their centre at (0, 0, 2) and half extents (1, 2, 2); the node moves the
// centre to (10, 0, 2). Lua's vertex list counts from 1, unlike the material indices.
TEST_F(MeshTables, BoxAndWorldVerticesFollowTheNode) {
    EXPECT_EQ(run("local pose, half = Mesh.box(crate)\n"
                  "local t = Matrix4x4.translation(pose)\n"
                  "assert(Vector3.length(t - Vector3(10, 0, 2)) < 1e-6, tostring(t))\n"
                  "assert(Vector3.length(half - Vector3(1, 2, 2)) < 1e-6, tostring(half))\n"
                  // An empty volume gives the node's matrix and no extent.
                  "pose, half = Mesh.box(empty)\n"
                  "t = Matrix4x4.translation(pose)\n"
                  "assert(Vector3.length(t - Vector3(10, 0, 0)) == 0, tostring(t))\n"
                  "assert(Vector3.length(half) == 0)\n"
                  "local v = Mesh.vertices_world(crate)\n"
                  "assert(#v == 3)\n"
                  "assert(Vector3.length(v[1] - Vector3(9, -2, 0)) < 1e-6, tostring(v[1]))\n"
                  "assert(Vector3.length(v[3] - Vector3(10.5, 0.5, 0.5)) < 1e-6)\n"
                  "assert(Mesh.vertices_world(empty) == nil)\n"),
              "");
    // With fewer Vector3 temporaries than vertices the entries would share slots: refused.
    LuaEnvironmentSettings small;
    // A setting of 1 is reported as room for 2, which three vertices exceed.
    small.max_temp_vector3 = 1;
    // A separate Lua state shares no tables or globals with the fixture's, so both are set up
    // again around the same mesh.
    LuaEnvironment tight(default_allocator(), nullptr, small);
    register_math_tables(tight);
    register_mesh_script_api(tight);
    push_script_record(tight.state(), crate->mesh_list()[0]);
    lua_setglobal(tight.state(), "crate");
    std::string error = run_lua(tight, "Mesh.vertices_world(crate)");
    EXPECT_NE(error.find("Mesh.vertices_world: the mesh has 3 vertices, more than the 2"),
              std::string::npos)
        << error;
}

// Material setters post to the clone's twin; a colour goes as (r, g, b, a) over 255.
TEST_F(MeshTables, MaterialColoursAreScaledFromARGB) {
    CommandBuffer& updates = kit.render.writer.stream()->update_buffer(0);
    // Drops what earlier frames wrote, so that the setter's record comes first.
    updates.clear();
    // The elements are alpha, red, green, blue: (255, 255, 128, 0) becomes (1, 0.50196, 0, 1).
    ASSERT_EQ(run("local m = Mesh.material(crate, 0)\n"
                  "Material.set_color(m, 'tint', Quaternion.from_elements(255, 255, 128, 0))\n"),
              "");
    updates.rewind();
    CommandRecord record;
    ASSERT_TRUE(updates.next_record(record));
    EXPECT_EQ(record.kind, u32(material_set_vector4));
    f32 values[4];
    // The floats follow an 8-byte head and the 4-byte variable name.
    std::memcpy(values, record.payload + 12, sizeof values);
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_NEAR(values[1], 0.50196f, 1e-5f);
    EXPECT_EQ(values[2], 0.0f);
    EXPECT_FLOAT_EQ(values[3], 1.0f);
    EXPECT_FALSE(updates.next_record(record));
    updates.clear();
}

} // namespace
} // namespace korvalin::test
