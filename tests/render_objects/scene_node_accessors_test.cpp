#include "tests/render_objects/render_objects_fixture.h"

namespace korvalin::test {
namespace {

using SceneNodeAccessors = RenderObjectsScript;

// A local write shows at once; the world matrix follows only with the next scene update.
TEST_F(SceneNodeAccessors, LocalsChangeAtOnceAndWorldsAfterTheNextUpdate) {
    for (const char* table : {"Camera", "Light", "LODObject"}) {
        SCOPED_TRACE(table);
        const std::string t = table;
        const std::string object = t == "Camera" ? "camera" : t == "Light" ? "lamp" : "lod";
        EXPECT_EQ(number(t + ".node(" + object + ")"), 1);
        ASSERT_EQ(run("local p = " + t + ".world_position(" + object + ")\n" +
                      "assert(Vector3.length(p - Vector3(0, 0, 2)) < 1e-6, tostring(p))\n" + t +
                      ".set_local_position(" + object + ", unit, Vector3(5, 0, 1))\n" + "p = " + t +
                      ".local_position(" + object + ")\n" +
                      "assert(Vector3.length(p - Vector3(5, 0, 1)) == 0, tostring(p))\n" +
                      "p = " + t + ".world_position(" + object + ")\n" +
                      "assert(Vector3.length(p - Vector3(0, 0, 2)) < 1e-6, tostring(p))\n"),
                  "");
        update();
        EXPECT_EQ(run("local p = " + t + ".world_position(" + object + ")\n" +
                      "assert(Vector3.length(p - Vector3(5, 0, 1)) < 1e-6, tostring(p))\n" + t +
                      ".set_local_position(" + object + ", unit, Vector3(0, 0, 2))\n"),
                  "");
        update();
    }
    // The arm hangs under the head: moving the head's light moves the beam's world position.
    ASSERT_EQ(run("Light.set_local_position(lamp, unit, Vector3(0, 3, 2))"), "");
    update();
    EXPECT_EQ(run("local p = Light.world_position(beam)\n"
                  "assert(Vector3.length(p - Vector3(1, 3, 2)) < 1e-6, tostring(p))\n"),
              "");
    // The render twins move with the node.
    EXPECT_EQ(twin<RenderLight>(unit->light_list()[1]->link.handle).world().m[3][1], 3.0f);
    // Meshes share the family: the arm's mesh moves the arm's node, and the beam with it.
    EXPECT_EQ(run("assert(Mesh.node(arm) == 2)\n"
                  "Mesh.set_local_position(arm, unit, Vector3(-1, 0, 0))\n"
                  "assert(Vector3.length(Mesh.local_position(arm) - Vector3(-1, 0, 0)) == 0)\n"),
              "");
    update();
    EXPECT_EQ(run("local p = Light.world_position(beam)\n"
                  "assert(Vector3.length(p - Vector3(-1, 3, 2)) < 1e-6, tostring(p))\n"
                  "assert(Vector3.length(Mesh.world_position(arm) - p) == 0)\n"),
              "");
}

// A pose's axis lengths become the scale, its axes the rotation; read back, the rows are scaled.
TEST_F(SceneNodeAccessors, PosesSplitIntoScaleAndUnitAxesAndComeBackScaled) {
    ASSERT_EQ(run("Camera.set_local_pose(camera, unit, "
                  "Matrix4x4(0, 2, 0, -3, 0, 0, 0, 0, 4, 1, 2, 3))\n"),
              "");
    const NodeTransform& local = unit->graph().locals[1];
    EXPECT_EQ(local.scale.x, 2.0f);
    EXPECT_EQ(local.scale.y, 3.0f);
    EXPECT_EQ(local.scale.z, 4.0f);
    EXPECT_EQ(local.rotation[0][1], 1.0f);
    EXPECT_EQ(local.rotation[1][0], -1.0f);
    EXPECT_EQ(local.position.z, 3.0f);
    EXPECT_EQ(run("local m = Camera.local_pose(camera)\n"
                  "local x, y, z = Matrix4x4.x(m), Matrix4x4.y(m), Matrix4x4.z(m)\n"
                  "assert(Vector3.length(x - Vector3(0, 2, 0)) < 1e-6, tostring(x))\n"
                  "assert(Vector3.length(y - Vector3(-3, 0, 0)) < 1e-6, tostring(y))\n"
                  "assert(Vector3.length(z - Vector3(0, 0, 4)) < 1e-6, tostring(z))\n"
                  // The world rotation is the rotation alone, the scale taken out.
                  "assert(Vector3.length(Quaternion.forward(Camera.local_rotation(camera)) - "
                  "Vector3(-1, 0, 0)) < 1e-6)\n"),
              "");
    update();
    EXPECT_EQ(run("local q = Camera.world_rotation(camera)\n"
                  "local f = Quaternion.forward(q)\n"
                  "assert(Vector3.length(f - Vector3(-1, 0, 0)) < 1e-5, tostring(f))\n"
                  "assert(math.abs(Quaternion.norm(q) - 1) < 1e-5)\n"
                  "local t = Matrix4x4.translation(Camera.world_pose(camera))\n"
                  "assert(Vector3.length(t - Vector3(1, 2, 3)) < 1e-6, tostring(t))\n"),
              "");
}

// Rotations go in through the normalised form of whatever quaternion is given.
TEST_F(SceneNodeAccessors, ARotationOfAnyLengthStoresItsNormalisedForm) {
    ASSERT_EQ(run("Light.set_local_rotation(lamp, unit, Quaternion.from_elements(0, 0, 3, 3))\n"
                  "first = Light.local_rotation(lamp)\n"
                  "Light.set_local_rotation(lamp, unit, "
                  "Quaternion.from_elements(0, 0, math.sqrt(0.5), math.sqrt(0.5)))\n"
                  "second = Light.local_rotation(lamp)\n"
                  "assert(math.abs(Quaternion.dot(first, second)) > 1 - 1e-6)\n"
                  "assert(math.abs(Quaternion.norm(first) - 1) < 1e-6)\n"),
              "");
    const NodeTransform& local = unit->graph().locals[1];
    EXPECT_NEAR(local.rotation[0][1], 1.0f, 1e-6f); // x turned a quarter about z onto y
}

// The setters wake the unit they are given for five frames, the owner or another, and a unit
// that is gone wakes nothing; the node is written all the same.
TEST_F(SceneNodeAccessors, SettersWakeTheUnitTheyAreGivenForFiveFrames) {
    World& world = *kit.world;
    for (u32 i = 0; i < 8; ++i)
        update();
    u32 unit_awake = unit->awake_until_frame(), other_awake = other->awake_until_frame();
    ASSERT_LT(other_awake, world.current_frame());
    ASSERT_EQ(run("Camera.set_local_position(camera, other, Vector3(1, 0, 2))"), "");
    EXPECT_EQ(other->awake_until_frame(), world.current_frame() + 5);
    EXPECT_EQ(unit->awake_until_frame(), unit_awake);
    EXPECT_EQ(unit->graph().locals[1].position.x, 1.0f);
    ASSERT_EQ(run("Camera.set_local_position(camera, Vector3(2, 0, 2))"), "");
    EXPECT_EQ(unit->graph().locals[1].position.x, 2.0f);
    EXPECT_EQ(unit->awake_until_frame(), unit_awake);

    // An asleep unit woken through its own camera follows the write on the next frames.
    ASSERT_EQ(run("Camera.set_local_position(camera, unit, Vector3(3, 0, 2))"), "");
    EXPECT_EQ(unit->awake_until_frame(), world.current_frame() + 5);
    update();
    EXPECT_EQ(unit->graph().worlds[1].m[3][0], 3.0f);

    world.destroy_unit(other);
    other = nullptr;
    kit.apply();
    EXPECT_EQ(run("Light.set_local_position(lamp, other, Vector3(4, 0, 2))\n"
                  "Light.set_local_pose(lamp, 12345, Matrix4x4.identity())\n"
                  "Light.set_local_rotation(lamp, nil, Quaternion.identity())\n"),
              "");
    EXPECT_EQ(unit->graph().locals[1].position.x, 0.0f); // the identity pose came last
}

TEST_F(SceneNodeAccessors, ValuesOfTheWrongKindAreRefusedByName) {
    std::string error = run("Camera.set_local_position(camera, unit, 5)");
    EXPECT_NE(error.find("Camera.set_local_position: argument 3 must be"), std::string::npos)
        << error;
    error = run("Light.set_local_pose(lamp, unit, Vector3(1, 2, 3))");
    EXPECT_NE(error.find("Light.set_local_pose: argument 3 must be"), std::string::npos) << error;
    for (const char* value : {"camera", "nil", "unit"}) {
        error = run(std::string("Mesh.world_pose(") + value + ")");
        EXPECT_NE(error.find("Mesh.world_pose: argument 1 must be a live mesh of a unit"),
                  std::string::npos)
            << error;
    }
    error = run("LODObject.world_position(lamp)");
    EXPECT_NE(
        error.find("LODObject.world_position: argument 1 must be a live LOD object of a unit"),
        std::string::npos)
        << error;
}

} // namespace
} // namespace korvalin::test
