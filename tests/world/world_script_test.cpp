/*
 * Runs short Lua snippets against the script API of a World and checks the C++ state they leave
 * behind. The main fixture builds a world, a Lua environment and a host, then publishes the world
 * to scripts as the global w; tests change state through run, read answers as text through eval,
 * and list the calls that must fail in expect_refused. Particle calls can be diverted to a
 * recorder, the sound tests add an output on a test device, and the movie test brings up its own
 * decoder and file queue. Script objects are cleared before their world goes, and the world goes
 * before the Lua state it refers to.
 */
#include "tests/support/name_ids.h"
#include "world/world_script.h"

#include "foundation/math/matrix_translation.h"
#include "foundation/text/id_hash.h"
#include "particles/particle_world.h"
#include "platform/xaudio2/test_device.h"
#include "render_objects/bink_allocator.h"
#include "render_objects/gui_world.h"
#include "render_objects/shading_environment.h"
#include "render_objects/video_player.h"
#include "render_objects/video_player_script.h"
#include "renderer/twins/line_object.h"
#include "resource/file_queue.h"
#include "script/flow/flow_node_table.h"
#include "script/math/math_tables.h"
#include "script/script_objects.h"
#include "sound/sound_output.h"
#include "sound/sound_voice.h"
#include "sound/sound_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "tools/data_writer/movie_writer.h"
#include "tools/data_writer/sound_resources.h"
#include "tools/data_writer/wave_file.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::id64;

// Supplies what the script API asks of its surroundings. The two times differ on purpose of
// telling them apart: a world updated without a step must advance by 0.25, and 0.5 would mean that
// the wrong one was read. The data members are public so that a test can change an answer halfway
// through.
class TestHost final : public WorldScriptHost {
public:
    // Handed out by reference, so a world pushed to or popped from listed is seen by the next
    // script call without registering the API again.
    const Array<World*>& worlds() const override { return listed; }
    f32 game_dt() const override { return 0.25f; }
    f32 frame_time() const override { return 0.5f; }
    void back_buffer_size(u32& width, u32& height) const override {
        width = back_buffer[0];
        height = back_buffer[1];
    }
    // May be null: a test clears the field to stand for a render configuration that names no
    // default, and creating an environment without a name must then be refused.
    const char* default_shading_environment() const override { return shading_environment; }
    void release_world(World&) const override {}

    // Plain pointers; the worlds stay owned by the kit, so an entry must not be used once the kit
    // has let its world go.
    Array<World*> listed{default_allocator()};
    u32 back_buffer[2] = {800, 600};
    const char* shading_environment = "core/default";
};

// One call as the recorder saw it. A field that the call has no value for keeps its default, zero
// or the identity, and set_variable borrows node and pose for its own arguments.
struct EffectCall {
    std::string call;
    u32 id = 0;
    u64 name = 0;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 node = 0;
    u32 policy = 0;
};

// Takes the place of the world's particle world, so a test sees exactly which arguments the script
// layer passes on. The base is built from three null pointers, and the overrides do their work
// without calling into it.
class RecordingParticles final : public ParticleWorld {
public:
    RecordingParticles() : ParticleWorld(nullptr, nullptr, nullptr) {}
    // The returned id is fixed at 7, the one id that are_playing accepts. It is not stored in the
    // record, whose id stays 0 for a create.
    u32 create(u64 name, const Matrix4x4& pose) override {
        calls.push_back({"create", 0, name, pose});
        return 7;
    }
    void destroy(u32 id) override { calls.push_back({"destroy", id}); }
    void stop_spawning(u32 id) override { calls.push_back({"stop_spawning", id}); }
    void destroy_all() override { calls.push_back({"destroy_all"}); }
    void stop_spawning_all() override { calls.push_back({"stop_spawning_all"}); }
    // Questions such as this one and find_variable are answered without being recorded, so they
    // don't disturb the call order that a test compares.
    bool are_playing(u32 id) override { return id == 7; }
    void move(u32 id, const Matrix4x4& pose) override { calls.push_back({"move", id, 0, pose}); }
    void link(u32 id, ParticleNodeRef node, const Matrix4x4& pose, u32 policy) override {
        calls.push_back({"link", id, 0, pose, node.node, policy});
    }
    // Knows a single variable, size of fx/spark, at index 3. Anything else gives 0xFFFFFFFF, which
    // a script reads as 4294967295.
    u32 find_variable(u64 effect, u32 variable) override {
        return effect == id64("fx/spark") && variable == IdHash32("size").id ? 3 : 0xFFFFFFFFu;
    }
    // Folds the call into the common record: the variable index goes into node and value.x into
    // the pose's translation. Index 3 with Vector3(9, 0, 0) is kept as node 3 and m[3][0] 9; y and
    // z are dropped, so a test can check x alone.
    void set_variable(u32 id, u32 index, const Vector3& value) override {
        Matrix4x4 carried = Matrix4x4::identity();
        carried.m[3][0] = value.x;
        calls.push_back({"set_variable", id, 0, carried, index});
    }

    std::vector<EffectCall> calls;
};

// Runs of flow nodes of type 1: the spawn listener's unit graph has one, run by the spawn event.
u32 spawn_runs = 0;

// The shared set-up: three unit types, a rebuilt world known to both the host and Lua, and flow
// node type 1 replaced by a counter for as long as the test runs.
struct WorldScriptTest : ::testing::Test {
    WorldScriptTest() {
        // Two nodes, so 0 and 1 are valid indices and 2 is the first that must be refused.
        kit.add_unit("units/crate", "node root\nnode lid parent=0\n");
        // Six nodes, the root and a to e, so the valid indices are 0 to 5 and 6 is the first past
        // the end.
        kit.add_unit("units/rack", "node root\nnode a parent=0\nnode b parent=0\nnode c parent=0\n"
                                   "node d parent=0\nnode e parent=0\n");
        kit.add_unit("units/listener",
                     "node root\nflow node relay list=1\nflow node 1\nflow event #c72f6848 0\n");
        // The environment has to be set before the rebuild, which makes the world the tests use.
        // The host's list and the script global take their pointers afterwards, so that both name
        // that world.
        kit.environment = &environment;
        kit.rebuild();
        host.listed.push_back(kit.world.get());
        register_math_tables(environment);
        register_world_script_api(environment, host);
        push_script_object(L, script_object_kind::world, kit.world.get());
        lua_setglobal(L, "w");
        // The node table is shared by the whole process. The entry is saved here and put back in
        // the destructor, or later tests would run this counter in place of the real node.
        saved_node = flow_node_table[1];
        flow_node_table[1].run = [](FlowInstance&, const u8*, u32) { ++spawn_runs; };
        spawn_runs = 0;
    }
    ~WorldScriptTest() override {
        flow_node_table[1] = saved_node;
        // The world gets its own particle world back before it is torn down, since the recorder
        // belongs to the fixture. The null check also keeps world() from being called when a test
        // has already reset the kit's world without recording particles.
        if (original_particles)
            world().stand_in_services().particle_world = original_particles;
        // Its script references go back to the state before the state goes.
        kit.world.reset();
    }

    // Dereferences the kit's pointer on each call, so it follows a rebuild but must not be used
    // after kit.world has been reset.
    World& world() { return *kit.world; }
    // Gives an empty string when the script succeeds and the error text when it fails, which is
    // why set-up scripts are asserted equal to "".
    std::string run(const std::string& source) { return test::run_lua(environment, source); }
    // The value goes through Lua's tostring, so answers are compared as text: a number as "12", a
    // boolean as "true", a missing object as "nil".
    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }
    // Each call fails with a message holding its text, and changes nothing the test looks at.
    void expect_refused(const std::vector<std::pair<std::string, std::string>>& calls) {
        // The expected text may sit anywhere in the message, leaving room for a source position in
        // front of it. A call that is wrongly accepted gives an empty result, in which the text is
        // not found, so the check fails then too.
        for (const auto& [call, error] : calls) {
            SCOPED_TRACE(call);
            std::string result = run(call);
            EXPECT_NE(result.find(error), std::string::npos) << result;
        }
    }
    // Call it at most once in a test: a second call would save the recorder itself as the
    // original, and the destructor would then restore the wrong object.
    void record_particles() {
        original_particles = world().services().particle_world;
        world().stand_in_services().particle_world = &particles;
    }

    // One assignment gives all three kinds of temporary the same limit of 16. It is static because
    // it runs while the members are still being initialised.
    static LuaEnvironmentSettings small_rings() {
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = settings.max_temp_matrix4x4 = 16;
        return settings;
    }

    // The order of these members matters. The environment is built with the kit's resource
    // manager, so the kit comes first and is destroyed last; L is read from the environment and
    // has to follow it.
    test::WorldKit kit;
    LuaEnvironment environment{default_allocator(), &kit.resources.manager(), small_rings()};
    lua_State* L = environment.state();
    TestHost host;
    FlowNodeEntry saved_node;
    RecordingParticles particles;
    // Null means that particles are not being recorded; the destructor relies on this.
    ParticleWorld* original_particles = nullptr;
};

// The argument after the resource name may be missing, a position with an optional rotation, a
// rotation alone or a whole matrix. A last argument of false suppresses the spawn event, while nil
// counts as not given and lets it fire.
TEST_F(WorldScriptTest, SpawnFormsPlaceTheUnitAndFireTheSpawnEventUnlessTold) {
    const struct {
        const char* call;
        Vector3 position;
        // The first row of the root's world matrix, enough to show the rotation: a quarter turn
        // about z takes (1, 0, 0) to (0, 1, 0).
        Vector3 x_axis;
        u32 spawn_events;
    } cases[] = {
        {"World.spawn_unit(w, 'units/listener')", {0, 0, 0}, {1, 0, 0}, 1},
        {"World.spawn_unit(w, 'units/listener', Vector3(1, 2, 3), nil, false)",
         {1, 2, 3},
         {1, 0, 0},
         0},
        {"World.spawn_unit(w, 'units/listener', Quaternion.axis_angle(Vector3(0, 0, 1), "
         "math.pi / 2))",
         {0, 0, 0},
         {0, 1, 0},
         1},
        {"World.spawn_unit(w, 'units/listener', Matrix4x4.from_translation(Vector3(0, 5, 0)), "
         "nil, nil)",
         {0, 5, 0},
         {1, 0, 0},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The counter is shared by all cases, so it starts again at zero for each; otherwise the
        // second case, which expects no event, would still see the first one's.
        spawn_runs = 0;
        ASSERT_EQ(run(std::string("u = ") + c.call), "");
        ASSERT_EQ(eval("World.units(w)[#World.units(w)] == u"), "true");
        // Units of earlier cases stay in the world, so the new one is found at the end of the
        // list, as the Lua check above has just confirmed from the script's side.
        const Matrix4x4& pose = world().unit_list()[world().unit_count() - 1]->graph().worlds[0];
        Vector3 at = translation_of(pose);
        EXPECT_NEAR(at.x, c.position.x, 1e-5f);
        EXPECT_NEAR(at.y, c.position.y, 1e-5f);
        EXPECT_NEAR(at.z, c.position.z, 1e-5f);
        EXPECT_NEAR(pose.m[0][0], c.x_axis.x, 1e-5f);
        EXPECT_NEAR(pose.m[0][1], c.x_axis.y, 1e-5f);
        EXPECT_EQ(spawn_runs, c.spawn_events);
    }
}

// The child comes first, then the parent. The short form joins root to root; the long form names a
// node after each unit, so (a, 2, c, 1) hangs node 2 of a under node 1 of c. The script builds the
// chain b under a under c.
TEST_F(WorldScriptTest, LinkUnitFormsPickTheirNodesAndACycleIsRefused) {
    ASSERT_EQ(run("a = World.spawn_unit(w, 'units/rack')\n"
                  "b = World.spawn_unit(w, 'units/rack')\n"
                  "c = World.spawn_unit(w, 'units/crate')\n"
                  "World.link_unit(w, b, a)\n"
                  "World.link_unit(w, a, 2, c, 1)"),
              "");
    Unit* a = world().unit_list()[0];
    Unit* b = world().unit_list()[1];
    Unit* c = world().unit_list()[2];
    EXPECT_EQ(b->link_parent_unit(), a);
    EXPECT_EQ(b->graph().links[0].kind, node_linked_child);
    EXPECT_EQ(b->graph().links[0].parent, 0);
    EXPECT_EQ(a->link_parent_unit(), c);
    EXPECT_EQ(a->graph().links[2].kind, node_linked_child);
    EXPECT_EQ(a->graph().links[2].parent, 1);

    // Hanging c under b would close the loop, since b already hangs under a and a under c; a unit
    // linked to itself is the shortest such loop. The message counts the world as argument 1, so
    // the parent is argument 3 in the short form and argument 4 in the long one.
    expect_refused({
        {"World.link_unit(w, c, b)", "World.link_unit: argument 3 hangs under argument 2"},
        {"World.link_unit(w, c, 1, c, 0)", "World.link_unit: argument 4 hangs under argument 2"},
        {"World.link_unit(w, b, 6, a, 0)", "World.link_unit: argument 3 must be a node index"},
        {"World.link_unit(w, b, 0, a, 6)", "World.link_unit: argument 5 must be a node index"},
    });
    // The refused calls left no trace: c is still without a parent, and the last node of b is
    // still an ordinary child of its own unit.
    EXPECT_EQ(c->link_parent_unit(), nullptr);
    EXPECT_EQ(b->graph().links[5].kind, node_child);
}

// A unit that does not resolve and a released world's userdata raise errors naming the function;
// nothing reaches the World or its members.
TEST_F(WorldScriptTest, StaleUnitsAndReleasedWorldsAreRefused) {
    ASSERT_EQ(run("u = World.spawn_unit(w, 'units/crate')\n"
                  "gone = World.spawn_unit(w, 'units/crate')\n"
                  "World.destroy_unit(w, gone)\n"
                  "story = World.storyteller(w)"),
              "");
    // Recording starts before the refused calls, so that a link_particles that slipped through
    // would show up in the list checked at the end.
    record_particles();
    const std::string matrix = "Matrix4x4.identity()";
    // Here the world is valid and the unit is not. The last entry is the reverse of that: a live
    // crate with node index 2, one past its two nodes.
    expect_refused({
        {"World.destroy_unit(w, gone)", "World.destroy_unit: argument 2 must be a unit"},
        {"World.link_unit(w, gone, u)", "World.link_unit: argument 2 must be a unit"},
        {"World.link_unit(w, u, gone)", "World.link_unit: argument 3 must be a unit"},
        {"World.unlink_unit(w, gone)", "World.unlink_unit: argument 2 must be a unit"},
        {"World.update_unit(w, gone)", "World.update_unit: argument 2 must be a unit"},
        {"World.link_particles(w, 7, gone, 0, " + matrix + ", 'stop')",
         "World.link_particles: argument 3 must be a unit"},
        {"World.link_sound(w, 1, gone, 0)", "World.link_sound: argument 3 must be a unit"},
        {"World.link_sound(w, 1, u, 2)", "World.link_sound: argument 4 must be a node index"},
    });

    // Releases the world on the script side alone: its script objects are cleared and the host
    // stops listing it, while the C++ world lives on. That lets the checks below look inside it
    // for changes a refused call might have made.
    clear_world_script_objects(L, world());
    host.listed.pop_back();
    expect_refused({
        {"World.destroy_unit(w, u)", "World.destroy_unit: argument 1 must be a world"},
        {"World.link_unit(w, u, u)", "World.link_unit: argument 1 must be a world"},
        {"World.unlink_unit(w, u)", "World.unlink_unit: argument 1 must be a world"},
        {"World.update_unit(w, u)", "World.update_unit: argument 1 must be a world"},
        {"World.link_particles(w, 7, u, 0, " + matrix + ", 'stop')",
         "World.link_particles: argument 1 must be a world"},
        {"World.link_sound(w, 1, u, 0)", "World.link_sound: argument 1 must be a world"},
    });
    // One of the two crates was destroyed by the set-up script; the other must have survived the
    // refused destroy_unit.
    EXPECT_EQ(world().unit_count(), 1u);
    EXPECT_TRUE(particles.calls.empty());
    // A member's userdata outlives the release and keeps its kind, but the pointer in it is now
    // null. Code that receives one must therefore check both.
    lua_getglobal(L, "story");
    EXPECT_TRUE(is_script_object(L, -1, script_object_kind::storyteller));
    EXPECT_EQ(script_object(L, -1, script_object_kind::storyteller), nullptr);
    lua_pop(L, 1);
}

TEST_F(WorldScriptTest, MembersAndEmptyAnswers) {
    EXPECT_EQ(eval("#World.units(w)"), "0");
    // Counting with select tells no result at all from a single nil, which would count as 1.
    EXPECT_EQ(eval("select('#', World.level(w))"), "0");
    EXPECT_EQ(eval("select('#', World.replay(w))"), "0");
    // The kit's world has no physics: the answer is still a PhysicsWorld userdata.
    EXPECT_EQ(eval("type(World.physics_world(w))"), "userdata");
    EXPECT_EQ(eval("getmetatable(World.physics_world(w)) == PhysicsWorld"), "true");
    EXPECT_EQ(eval("World.storyteller(w) == World.storyteller(w)"), "true");
    EXPECT_EQ(eval("getmetatable(World.orvella_world(w)) == OrvellaWorld"), "true");
    EXPECT_EQ(eval("getmetatable(World.scatter_system(w)) == ScatterSystem"), "true");

    // Two userdata of one world are equal; a world differs from anything else.
    void* forged = lua_newuserdata(L, sizeof(void*));
    *static_cast<World**>(forged) = &world();
    // Gives the hand-made userdata the metatable that the API registered under "World", so that
    // Lua's equality handler runs for the pair. The two are different blocks holding the same
    // world pointer, so equality must compare the pointers. Each Lua call here works on the top of
    // the stack, and setting the global leaves it balanced.
    lua_getfield(L, LUA_REGISTRYINDEX, "World");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "twin");
    EXPECT_EQ(eval("w == twin"), "true");
    EXPECT_EQ(eval("w == World"), "false");
}

// With no argument the step is the host's game_dt, 0.25. An explicit 0 must not be mistaken for a
// missing argument: elapsed time stays at 0.25, yet the frame counter still moves on by one.
TEST_F(WorldScriptTest, UpdateWithoutAStepTakesTheGameStepAndZeroStillRunsTheFrame) {
    ASSERT_EQ(run("World.update(w)"), "");
    EXPECT_EQ(world().elapsed_time(), 0.25f);
    u32 frames = world().current_frame();
    ASSERT_EQ(run("World.update(w, 0)"), "");
    EXPECT_EQ(world().elapsed_time(), 0.25f);
    EXPECT_EQ(world().current_frame(), frames + 1);
    EXPECT_EQ(world().scene_step_delta(), 0.0f);
}

TEST_F(WorldScriptTest, DataLinesAndShadingEnvironments) {
    ASSERT_EQ(run("World.set_data(w, 'score', 'best', 12)\n"
                  "lines = World.create_line_object(w, true)\n"
                  "World.destroy_line_object(w, lines)\n"
                  "shading = World.create_shading_environment(w)\n"
                  "World.set_shading_environment(w, shading, 'core/other')"),
              "");
    EXPECT_EQ(eval("World.get_data(w, 'score', 'best')"), "12");
    EXPECT_EQ(eval("World.has_data(w, 'score')"), "true");
    EXPECT_EQ(eval("World.has_data(w, 'lives')"), "false");
    EXPECT_EQ(world().line_object_count(), 0u);
    ASSERT_EQ(world().shading_environment_list().size(), 1u);

    // Only the translation is changed, so the 4 read back through Lua's Matrix4x4.translation
    // shows that the script gets the camera's pose and not an identity.
    Matrix4x4 camera = Matrix4x4::identity();
    camera.m[3][1] = 4.0f;
    world().set_camera_pose(camera);
    EXPECT_EQ(eval("Vector3.y(Matrix4x4.translation(World.debug_camera_pose(w)))"), "4");
    world().services().permanent_lines->add_line(0xFFFFFFFF, {0, 0, 0}, {1, 0, 0});
    ASSERT_EQ(run("World.clear_permanent_lines(w)"), "");
    EXPECT_TRUE(world().services().permanent_lines->lines.empty());

    ASSERT_EQ(run("World.destroy_shading_environment(w, shading)"), "");
    // Without a default name, creating an environment needs an explicit one. The refused form adds
    // nothing to the list, and the named form further down still works.
    host.shading_environment = nullptr;
    // Both globals still hold the objects destroyed above, so these calls check that a stale
    // handle is recognised and not followed.
    expect_refused({
        {"World.destroy_line_object(w, lines)",
         "World.destroy_line_object: argument 2 must be a line object of the world"},
        {"World.destroy_shading_environment(w, shading)",
         "World.destroy_shading_environment: argument 2 must be a shading environment"},
        {"World.set_shading_environment(w, shading, 'core/other')",
         "World.set_shading_environment: argument 2 must be a shading environment"},
        {"World.create_shading_environment(w)",
         "World.create_shading_environment: no name given, and the render configuration has no "
         "\"default_shading_environment\""},
    });
    EXPECT_TRUE(world().shading_environment_list().empty());
    EXPECT_EQ(run("World.create_shading_environment(w, 'core/other')"), "");
    EXPECT_EQ(world().shading_environment_list().size(), 1u);
}

// One script makes every recorded call in a fixed order, and the checks then pick records by
// index: 0 and 1 are creates, 2 the move, 3 to 6 the links, 7 the variable. Inserting a call means
// shifting the indices below.
TEST_F(WorldScriptTest, ParticleFunctionsBuildPosesAndPolicies) {
    record_particles();
    ASSERT_EQ(run("u = World.spawn_unit(w, 'units/crate')\n"
                  "id = World.create_particles(w, 'fx/spark', Vector3(1, 2, 3))\n"
                  "World.create_particles(w, 'fx/spark', Vector3(0, 0, 0), nil, Vector3(2, 2, 2))\n"
                  "World.move_particles(w, id, Vector3(4, 0, 0), "
                  "Quaternion.axis_angle(Vector3(0, 0, 1), math.pi / 2))\n"
                  "for _, word in ipairs({'unlink', 'stop', 'destroy', 'sideways'}) do\n"
                  "  World.link_particles(w, id, u, 1, Matrix4x4.identity(), word)\n"
                  "end\n"
                  "World.set_particles_variable(w, id, 3, Vector3(9, 0, 0))\n"
                  "World.stop_spawning_particles(w, id)\n"
                  "World.stop_spawning_all_particles(w)\n"
                  "World.destroy_particles(w, id)\n"
                  "World.destroy_all_particles(w)"),
              "");
    EXPECT_EQ(eval("id"), "7");
    EXPECT_EQ(eval("World.are_particles_playing(w, id)"), "true");
    EXPECT_EQ(eval("World.are_particles_playing(w, 8)"), "false");
    EXPECT_EQ(eval("World.find_particles_variable(w, 'fx/spark', 'size')"), "3");
    EXPECT_EQ(eval("World.find_particles_variable(w, 'fx/spark', 'colour')"), "4294967295");

    std::vector<std::string> calls;
    for (const EffectCall& call : particles.calls)
        calls.push_back(call.call);
    EXPECT_EQ(calls, (std::vector<std::string>{"create", "create", "move", "link", "link", "link",
                                               "link", "set_variable", "stop_spawning",
                                               "stop_spawning_all", "destroy", "destroy_all"}));
    const EffectCall& created = particles.calls[0];
    EXPECT_EQ(created.name, id64("fx/spark"));
    // Compared byte for byte, so a position without a rotation must give an exact identity
    // rotation; even a -0.0 in it would fail. The poses that go through a scale or a rotation are
    // compared with a tolerance.
    Matrix4x4 expected = Matrix4x4::identity();
    expected.m[3][0] = 1, expected.m[3][1] = 2, expected.m[3][2] = 3;
    EXPECT_EQ(0, std::memcmp(&created.pose, &expected, sizeof expected)) << "identity rotation";
    EXPECT_NEAR(particles.calls[1].pose.m[1][1], 2.0f, 1e-6f) << "scaled axes";
    EXPECT_NEAR(particles.calls[2].pose.m[0][1], 1.0f, 1e-5f) << "turned a quarter about z";
    EXPECT_EQ(particles.calls[2].pose.m[3][0], 4.0f);
    // In the order of the script's words: unlink gives 2, stop 1 and destroy 0. The unknown word
    // sideways raises no error and ends up as 0, the same as destroy.
    const u32 policies[] = {2, 1, 0, 0};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(particles.calls[3 + i].policy, policies[i]);
        EXPECT_EQ(particles.calls[3 + i].node, 1u);
    }
    // The recorder keeps the variable's index in node and the value's x in the translation, so
    // these two lines check index 3 and x 9.
    EXPECT_EQ(particles.calls[7].node, 3u);
    EXPECT_EQ(particles.calls[7].pose.m[3][0], 9.0f);

    // Arguments have to be checked before the particle world is touched: the count must not grow,
    // although each refused call is wrong in just one argument.
    u32 before = u32(particles.calls.size());
    expect_refused({
        {"World.create_particles(w, 'fx/spark')",
         "World.create_particles: argument 3 must be a Vector3"},
        {"World.create_particles(w, 'fx/spark', Vector3(0, 0, 0), 5)",
         "World.create_particles: argument 4 must be a Quaternion or nil"},
        {"World.move_particles(w, 'id', Vector3(0, 0, 0))",
         "World.move_particles: argument 2 must be an id"},
        {"World.link_particles(w, id, u, 1, Vector3(0, 0, 0), 'stop')",
         "World.link_particles: argument 5 must be a Matrix4x4"},
        {"World.set_particles_variable(w, id, 1.5, Vector3(0, 0, 0))",
         "World.set_particles_variable: argument 3 must be an id"},
    });
    EXPECT_EQ(particles.calls.size(), before);
}

// A sound world with an output on a test device, so that the voices the script plays can be
// looked at.
struct WorldSoundTest : WorldScriptTest {
    // The output is made with the sound world's own allocator and handed over to that world; the
    // fixture keeps no pointer to it. It is initialised first, which needs the test device to be
    // in place.
    WorldSoundTest() {
        kit.resources.add(
            "wav", "sounds/tone",
            data_writer::wav_resource(data_writer::wave_file(data_writer::tone(441, 0.1f))));
        kit.resources.add("sound_environment", "sounds/hall", data_writer::sound_environment(""));
        SoundOutput* output =
            make_object<SoundOutput>(world().services().sound_world->allocator, "");
        EXPECT_TRUE(output->initialize());
        world().services().sound_world->set_output(output);
    }
    // Takes the name of a Lua global holding a voice id and looks the voice up. The result is null
    // once the voice has stopped or finished. The global must hold a number, or std::stoul throws.
    SoundVoice* voice(const char* id) {
        return world().services().sound_world->voice(u32(std::stoul(eval(id))));
    }

    // Being a member, this is constructed before the fixture's constructor body runs, so the test
    // device is already installed when the output is initialised there.
    struct Installed {
        Installed() { xaudio2::install_test_device(&device); }
        ~Installed() { xaudio2::install_test_device(nullptr); }
        xaudio2::TestDevice device;
    } installed;
};

// Giving a position is what makes a voice positional, and a voice without a named mixer group gets
// group 0. The second call fills in each optional argument: looping, range, position and group.
TEST_F(WorldSoundTest, PlaySoundOnceOrLoopedWithRangeAndPosition) {
    ASSERT_EQ(
        run("once = World.play_sound(w, 'sounds/tone')\n"
            "looped = World.play_sound(w, 'sounds/tone', true, 30, Vector3(1, 2, 3), 'music')"),
        "");
    SoundVoice* once = voice("once");
    SoundVoice* looped = voice("looped");
    ASSERT_TRUE(once && looped);
    EXPECT_EQ(once->positional, 0);
    EXPECT_EQ(once->mixer_group, 0u);
    EXPECT_EQ(once->range, 50.0f) << "the voice's own range is kept";
    EXPECT_EQ(looped->positional, 1);
    EXPECT_EQ(looped->mixer_group, IdHash32("music").id);
    EXPECT_EQ(looped->range, 30.0f);
    EXPECT_EQ(looped->pose.m[3][1], 2.0f);

    ASSERT_EQ(run("u = World.spawn_unit(w, 'units/crate')\n"
                  "World.set_sound_position(w, once, Vector3(0, 7, 0))\n"
                  "World.set_sound_range(w, once, 12)\n"
                  "World.set_sound_volume(w, once, 0.5)\n"
                  "World.set_mixer_volume(w, 'music', 0.25)\n"
                  "World.set_listener(w, Matrix4x4.from_translation(Vector3(0, 0, 9)))\n"
                  "World.link_sound(w, once, u, 1)\n"
                  "World.set_sound_environment(w, 'sounds/hall')\n"
                  "World.stop_sound(w, looped)"),
              "");
    EXPECT_EQ(once->pose.m[3][1], 7.0f);
    EXPECT_EQ(once->range, 12.0f);
    EXPECT_EQ(world().services().sound_world->mixer_volume(IdHash32("music").id), 0.25f);
    EXPECT_EQ(world().services().sound_world->listener.pose.m[3][2], 9.0f);
    ASSERT_EQ(world().services().sound_world->links.size(), 1u);
    EXPECT_EQ(world().services().sound_world->links[0].node.node, 1u);
    // Stopping takes effect at once: the id no longer finds a voice, with no update in between.
    EXPECT_EQ(voice("looped"), nullptr);

    // The first and last entries name resources that were never added and are refused by name; the
    // middle two have a wrong type in an optional place, where nil would do.
    expect_refused({
        {"World.play_sound(w, 'sounds/none')", "World.play_sound: sound sounds/none is not loaded"},
        {"World.play_sound(w, 'sounds/tone', false, 'far')",
         "World.play_sound: argument 4 must be a number"},
        {"World.play_sound(w, 'sounds/tone', false, nil, 3)",
         "World.play_sound: argument 5 must be a Vector3 or nil"},
        {"World.set_sound_environment(w, 'sounds/none')",
         "World.set_sound_environment: sound environment sounds/none is not loaded"},
    });
    // The voice left is once: looped was stopped, and the refused play_sound calls started
    // nothing.
    EXPECT_EQ(world().services().sound_world->voices.size(), 1u);

    // Past the tone's end only the looped voice still plays.
    ASSERT_EQ(run("World.stop_sound(w, once)\n"
                  "once = World.play_sound(w, 'sounds/tone')\n"
                  "looped = World.play_sound(w, 'sounds/tone', true)"),
              "");
    // The order matters. The first update brings the new voices to the output, the render then
    // plays past the end of the tone, and the second update lets the sound world notice which
    // voices have finished. The buffer holds two values for each of the 8820 rendered frames.
    world().services().sound_world->update(0.016f);
    std::vector<f32> mixed(2 * 8820);
    world().services().sound_world->output->engine->render(mixed.data(), 8820);
    world().services().sound_world->update(0.016f);
    EXPECT_EQ(voice("once"), nullptr);
    EXPECT_NE(voice("looped"), nullptr);
}

// After the fixed arguments come option words in any order, some followed by values: debug_name
// and material take one each, scale two. A word that is not an option, such as sideways, is
// skipped without an error.
TEST_F(WorldScriptTest, GuisTakeTheirSettingsFromArgumentsAndOptions) {
    kit.add_material("gui/skin", "material skin shader=gui\n");
    ASSERT_EQ(
        run("docked = World.create_screen_gui(w, 10, 20, 'dock_top')\n"
            "placed = World.create_world_gui(w, Matrix4x4.from_translation(Vector3(0, 0, 3)), "
            "2, 1, 'shadow_caster')\n"
            "loose = World.create_screen_gui(w, 'sideways', 'immediate', 'debug_name', 'hud', "
            "'material', 'gui/skin', 'scale', 2, 3, 'dock_right')\n"
            "flat = World.create_world_gui(w, Matrix4x4.identity(), 1, 1, 'dock_top', "
            "'scale', 5)"),
        "");
    const PodArray<Gui*>& guis = world().services().gui_world->guis();
    ASSERT_EQ(guis.size(), 4u);
    const GuiSettings& docked = guis[0]->settings;
    EXPECT_EQ(docked.screen, 1);
    // The output size comes from the host's back buffer, 800 by 600, and not from the script.
    EXPECT_EQ(docked.output_width, 800.0f);
    EXPECT_EQ(docked.output_height, 600.0f);
    EXPECT_EQ(docked.x, 10.0f);
    EXPECT_EQ(docked.y, 20.0f);
    EXPECT_EQ(docked.dock_top, 1);
    EXPECT_EQ(docked.dock_right, 0);
    const GuiSettings& placed = guis[1]->settings;
    EXPECT_EQ(placed.screen, 0);
    EXPECT_EQ(placed.width, 2.0f);
    EXPECT_EQ(placed.height, 1.0f);
    EXPECT_EQ(placed.shadow_caster, 1);
    EXPECT_EQ(placed.transform.m[3][2], 3.0f);
    const GuiSettings& loose = guis[2]->settings;
    EXPECT_EQ(loose.immediate, 1);
    EXPECT_EQ(loose.debug_name, IdHash32("hud").id);
    EXPECT_EQ(loose.scale_x, 2.0f);
    EXPECT_EQ(loose.scale_y, 3.0f);
    EXPECT_NE(guis[2]->material(IdHash32("skin").id), nullptr);
    EXPECT_EQ(loose.dock_right, 1);
    EXPECT_EQ(loose.x, 0.0f) << "a word where the position goes starts the options";
    // Dock and scale options belong to screen guis. On a world gui the words are passed over along
    // with the 5 that follows scale, so the scale stays 1 and no error is raised.
    const GuiSettings& flat = guis[3]->settings;
    EXPECT_EQ(flat.dock_top, 0) << "not an option of world guis";
    EXPECT_EQ(flat.scale_x, 1.0f);

    ASSERT_EQ(run("World.destroy_gui(w, docked)"), "");
    expect_refused({
        {"World.destroy_gui(w, docked)",
         "World.destroy_gui: argument 2 must be a gui of the world"},
        {"World.create_screen_gui(w, 'material', 'gui/none')",
         "World.create_screen_gui: material gui/none is not loaded"},
        {"World.create_world_gui(w, Vector3(0, 0, 0), 1, 1)",
         "World.create_world_gui: argument 2 must be a Matrix4x4"},
    });
    // Four were made and one destroyed; neither the second destroy nor the refused creates changed
    // the list. The next gui therefore lands at index 3.
    EXPECT_EQ(world().services().gui_world->guis().size(), 3u);

    // A back buffer without a size must not give a gui of size zero; it falls back to 1280 by 720.
    host.back_buffer[0] = host.back_buffer[1] = 0;
    ASSERT_EQ(run("World.create_screen_gui(w)"), "");
    EXPECT_EQ(world().services().gui_world->guis()[3]->settings.output_width, 1280.0f);
    EXPECT_EQ(world().services().gui_world->guis()[3]->settings.output_height, 720.0f);
}

// What a world needs to play movies: the decoder's memory and the file queue they stream
// through. Made before the players and gone after them.
struct MovieScope {
    MovieScope() {
        init_bink_allocator();
        create_file_queue(default_allocator(), registry);
    }
    // Undoes the constructor in reverse. The registry given to the file queue is a member, so it
    // is still alive while the queue is being destroyed.
    ~MovieScope() {
        destroy_file_queue(default_allocator());
        shutdown_bink_allocator();
    }
    ThreadRegistry registry{"main"};
};

TEST_F(WorldScriptTest, VideoPlayersPlayMoviesTheScriptControls) {
    MovieScope movies;
    data_writer::Movie movie;
    movie.width = 4;
    movie.height = 2;
    movie.rate = 10;
    // Each frame has three planes: 8 bytes for the full 4 by 2 picture and twice 2 bytes for
    // planes of half the width and height.
    for (int i = 0; i < 3; ++i)
        movie.frames.push_back(
            {std::string(8, char(i)), std::string(2, '\0'), std::string(2, '\0')});
    std::string bytes = data_writer::movie_file(movie);
    // The resource itself holds just the first 48 bytes of the file, while the whole file is added
    // as its stream, the part that players read through the file queue.
    kit.resources.add_with_stream("bik", "movies/intro", bytes.substr(0, 48), bytes);
    register_video_player_script_api(environment);

    ASSERT_EQ(run("plain = World.create_video_player(w, 'movies/intro')\n"
                  "once = World.create_video_player(w, 'movies/intro', false)"),
              "");
    // A reference to the world's own list, so its size follows the creates and destroys that the
    // script makes further down.
    const PodArray<VideoPlayer*>& players = world().services().gui_world->video_players();
    ASSERT_EQ(players.size(), 2u);
    auto* plain = static_cast<BinkVideoPlayer*>(players[0]);
    // Looping is the default when the argument is left out; an explicit false turns it off.
    EXPECT_TRUE(plain->loop());
    EXPECT_FALSE(static_cast<BinkVideoPlayer*>(players[1])->loop());
    EXPECT_EQ(eval("getmetatable(once) == VideoPlayer"), "true");
    // A movie that isn't there answers nil where other functions raise an error, so a script has
    // to test the result. No player is added.
    EXPECT_EQ(eval("World.create_video_player(w, 'movies/absent')"), "nil");
    EXPECT_EQ(players.size(), 2u);

    EXPECT_EQ(eval("VideoPlayer.number_of_frames(plain)"), "3");
    // Frames count from 1: a new player is on frame 1 of 3 and has not looped yet.
    EXPECT_EQ(eval("VideoPlayer.current_frame(plain)"), "1");
    EXPECT_EQ(eval("VideoPlayer.times_looped(plain)"), "0");
    EXPECT_EQ(eval("VideoPlayer.has_audio(plain)"), "false");
    ASSERT_EQ(run("VideoPlayer.set_loop(plain, false)\nVideoPlayer.set_playback_speed(plain, 2.5)"),
              "");
    EXPECT_FALSE(plain->loop());
    EXPECT_EQ(plain->playback_speed(), 2.5f);
    // A muted sound world starts nothing and has no global source.
    EXPECT_EQ(run("id, source = VideoPlayer.trigger_orvella_event(plain, World.orvella_world(w), "
                  "'music')"),
              "");
    EXPECT_EQ(eval("id .. ' ' .. source"), "-1 -1");

    ASSERT_EQ(run("World.destroy_video_player(w, once)"), "");
    EXPECT_EQ(players.size(), 1u);
    // Besides the destroyed player, these pass live userdata of the wrong kind, a world as a
    // player and a player as a sound world. The kind has to be checked, not just that the argument
    // is userdata.
    expect_refused({
        {"World.destroy_video_player(w, once)",
         "World.destroy_video_player: argument 2 must be a video player of the world"},
        {"World.destroy_video_player(w, w)",
         "World.destroy_video_player: argument 2 must be a video player of the world"},
        {"VideoPlayer.has_audio(once)",
         "VideoPlayer.has_audio: argument 1 must be a live VideoPlayer"},
        {"VideoPlayer.set_loop(w, true)",
         "VideoPlayer.set_loop: argument 1 must be a live VideoPlayer"},
        {"VideoPlayer.set_playback_speed(plain, 'fast')",
         "VideoPlayer.set_playback_speed: argument 2 must be a number"},
        {"VideoPlayer.trigger_orvella_event(plain, plain, 'music')",
         "VideoPlayer.trigger_orvella_event: argument 2 must be an OrvellaWorld"},
        {"VideoPlayer.trigger_orvella_event(plain, World.orvella_world(w), 5)",
         "VideoPlayer.trigger_orvella_event: argument 3 must be an event name"},
    });
    EXPECT_EQ(players.size(), 1u);
    // The players go with their world, and their userdata read as gone.
    clear_world_script_objects(L, world());
    // The world has to go here and not in the fixture's destructor, which runs after movies has
    // left its scope and taken the decoder's memory and the file queue with it.
    kit.world.reset();
    expect_refused({{"VideoPlayer.current_frame(plain)",
                     "VideoPlayer.current_frame: argument 1 must be a live VideoPlayer"}});
}

} // namespace
} // namespace korvalin
