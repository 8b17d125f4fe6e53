// The flock visualizer over a real world: templates with state machines, display units with
// meshes, retirement, speed classes, sizes, camera ranks and unit exchanges, and its table.
#include "ai/flock.h"
#include "ai/game/flock_visualizer.h"
#include "animation/animation_state_machine.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_mesh_object.h"
#include "tests/ai/ai_script_fixture.h"
#include "world/unit.h"

#include <vector>

namespace korvalin::test {
namespace {

// Runs a FlockVisualizer against a real flock and spawned units, reading back after each visualize
// call which unit, template, size and material every checked slot got. The fixture registers
// resources, rebuilds the kit and hands the world over; a test then adds agents and units in
// matching numbers, optionally sets templates or a camera, and visualizes. A slot leads to a unit
// in two steps: slot_unit gives an index into units, which holds references that can go stale.
// Flock state is often written directly between frames, so each frame's input is exact. The last
// test takes the same path through the script table.
constexpr const char* crowd_unit =
    "node root\nnode hip parent=0\nhas_bones\nstate_machine units/crowd\n"
    "mesh source=box:1,1,1 material=hull\nmesh_template body node=0 mesh=1 flags=1\n";

// Crowd and runner units are built from the same text and share one state machine, so only their
// resource name tells them apart. The mute unit has no mesh, and its state machine lacks the speed
// variable.
struct Visualizer : AiScriptTest {
    Visualizer() {
        kit.add_material("materials/red", "material hull shader=lit\n");
        kit.add_material("materials/blue", "material hull shader=lit\n");
        kit.add_bones("units/crowd", "bone root\nbone hip\n");
        kit.add_bones("units/runner", "bone root\nbone hip\n");
        kit.add_bones("units/mute", "bone root\nbone hip\n");
        kit.add_animation("anims/stand", "length 1\nbones 2\n");
        kit.add_state_machine("units/crowd", "bone root\nbone hip\nvariable speed 0\n"
                                             "layer initial=move\n"
                                             "state move clips=anims/stand loop\n");
        kit.add_state_machine("units/mute", "bone root\nbone hip\nlayer initial=move\n"
                                            "state move clips=anims/stand loop\n");
        kit.add_unit("units/crowd", crowd_unit);
        kit.add_unit("units/runner", crowd_unit);
        kit.add_unit("units/mute", "node root\nnode hip parent=0\nhas_bones\n"
                                   "state_machine units/mute\n");
        kit.rebuild();
        host.listed[0] = kit.world.get();
        push_script_object(L, script_object_kind::world, kit.world.get());
        lua_setglobal(L, "w");
        // Member initialisers run before this constructor's body, so the visualizer starts with a
        // null world and must get the real one here, before a test adds units.
        visualizer.world = kit.world.get();
    }
    // This body runs before the members and the base fixture are destroyed, so the units are
    // cleared while the inherited kit and its world still exist.
    ~Visualizer() override { visualizer.clear_units(); }

    // count agents at x = 1, 2, 3 ... going somewhere (so not retired), and as many units.
    void crowd(u32 count, const char* resource = "units/crowd") {
        for (u32 i = 0; i < count; ++i) {
            u32 agent = flock.add_agent({f32(i + 1), 0, 0}, 0.5f, 2);
            flock.go_to(agent, {100, 0, 0});
            // A failed ASSERT returns from crowd only; the calling test would carry on with fewer
            // units than agents.
            ASSERT_TRUE(visualizer.add_unit(IdHash64(resource).id, IdHash64("materials/red").id));
        }
    }
    // The default of 15 is three speed classes of five templates each. They are spawned by the kit
    // and not through add_unit, so they take no slot.
    std::vector<u32> templates(const char* resource = "units/crowd", u32 count = 15) {
        std::vector<u32> list;
        for (u32 j = 0; j < count; ++j)
            list.push_back(kit.spawn(resource)->reference_handle());
        return list;
    }
    // Valid only for a slot that has a unit: a retired slot holds -1, which would become a huge
    // index here. Tests reach a retired unit through units directly.
    Unit& slot_unit(u32 slot) {
        return *referenced_unit(visualizer.units[u32(visualizer.slot_unit[slot])]);
    }
    FlockAgent& agent(u32 i) { return flock.agents[i]; }

    // Declared before the visualizer, which keeps a pointer to it, so the flock is built first and
    // destroyed last.
    Flock flock{allocator, kit.jobs.jobs};
    // The last argument is the agent that slot 0 shows; with 0, slot and agent numbers agree.
    FlockVisualizer visualizer{allocator, &flock, nullptr, 0};
};

TEST_F(Visualizer, TemplatesNeedFifteenUnitsWithASpeedVariable) {
    std::vector<u32> list = templates();
    EXPECT_FALSE(visualizer.set_templates(list.data(), 14));
    std::vector<u32> mute = list;
    // One bad template in the middle is enough to refuse the whole list, even though the count is
    // right.
    mute[7] = kit.spawn("units/mute")->reference_handle();
    EXPECT_FALSE(visualizer.set_templates(mute.data(), 15));
    // Neither refused call may leave part of its list behind.
    EXPECT_TRUE(visualizer.templates.empty());

    ASSERT_TRUE(visualizer.set_templates(list.data(), 15));
    const u32 speed = IdHash32("speed").id;
    // Integer division gives the class: templates 0 to 4 get speed 0, 5 to 9 get 0.5 and 10 to 14
    // get 1. Their meshes are hidden.
    for (u32 j = 0; j < 15; ++j) {
        Unit& unit = *referenced_unit(list[j]);
        SCOPED_TRACE(j);
        EXPECT_EQ(unit.mesh_list()[0]->visibility_flags, 0);
        EXPECT_EQ(unit.animation_state_machine()
                      ->variables[u32(unit.animation_state_machine()->find_variable(speed))],
                  f32(j / 5) * 0.5f);
    }
}

TEST_F(Visualizer, AgentsOnHoldAreRetiredForGood) {
    crowd(3);
    flock.hold(1);
    visualizer.visualize(0.1f);
    // Retiring writes back into the flock: the visualizer turns the hold goal into the removed
    // one, so the next check of the goal shows whether it acted again.
    EXPECT_EQ(agent(1).goal, GOAL_REMOVED);
    EXPECT_EQ(visualizer.slot_unit[1], -1);
    // The retired unit stays in units and is hidden, not destroyed.
    EXPECT_EQ(referenced_unit(visualizer.units[1])->mesh_list()[0]->visibility_flags, 0);
    // A removed agent keeps its unit shown where it was; one set back on hold stays retired.
    flock.remove_agent(2);
    flock.hold(1);
    // Copied by value, because the next frame could overwrite the transform it is compared with.
    Vector3 before = slot_unit(2).graph().locals[0].position;
    agent(2).position = {50, 0, 0};
    visualizer.visualize(0.1f);
    // The goal is still hold after another frame, so a slot without a unit is passed over and not
    // retired a second time.
    EXPECT_EQ(agent(1).goal, GOAL_HOLD);
    EXPECT_EQ(slot_unit(2).mesh_list()[0]->visibility_flags, 0xFF);
    EXPECT_EQ(slot_unit(2).graph().locals[0].position.x, before.x);
    EXPECT_EQ(slot_unit(0).graph().locals[0].position.x, 1);
}

TEST_F(Visualizer, SpeedClassesSwitchWithHysteresis) {
    crowd(3);
    std::vector<u32> list = templates();
    ASSERT_TRUE(visualizer.set_templates(list.data(), 15));
    // Each row starts from the class the row before left, so their order matters. 0.1 stays in
    // class 1 after 0.16, and 0.31 stays in class 2 after 0.41, while 0.29 drops to 1. The last
    // two rows jump two classes at once: 0.76 goes from 0 to 2, and 0.09 from 2 to 0.
    const struct {
        f32 c; // |velocity| x 0.2
        i32 speed_class;
    } steps[] = {{0, 0},     {0.16f, 1}, {0.1f, 1},  {0.41f, 2}, {0.31f, 2},
                 {0.29f, 1}, {0.06f, 1}, {0.04f, 0}, {0.76f, 2}, {0.09f, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.c);
        // Undoes the factor 0.2: for c = 0.41 the speed is 2.05.
        agent(2).velocity = {step.c * 5, 0, 0};
        // The template's pose goes into the unit: the hip of template t sits at t.
        for (u32 j = 0; j < 15; ++j)
            referenced_unit(list[j])->graph().locals[1].position = {f32(j), 0, 0};
        visualizer.visualize(0.1f);
        // Slot 2 uses the third template of each class's five, so classes 0, 1 and 2 give
        // templates 2, 7 and 12.
        const i32 t = 2 + 5 * step.speed_class;
        EXPECT_EQ(visualizer.slot_template[2], t);
        EXPECT_EQ(slot_unit(2).graph().locals[1].position.x, f32(t));
        kit.apply();
        auto* twin = static_cast<RenderMeshObject*>(
            kit.render.world.object_for_handle(slot_unit(2).mesh_list()[0]->link.handle));
        ASSERT_NE(twin, nullptr);
        // The template fills the low bits and the material index plus one starts at bit 8:
        // template 12 with material 0 gives 12 + 256 = 268.
        EXPECT_EQ(twin->variation, u32(t) | 1u << 8) << "the template and material 0 + 1";
    }
}

TEST_F(Visualizer, SizesRepeatEveryElevenSlots) {
    // Seventeen slots reach past one round of eleven, up to slot 16.
    crowd(17);
    visualizer.visualize(0.1f);
    // The scales follow 0.9 + 0.02 x (slot % 11): slot 3 gives 0.96, and slot 16 counts as 5 and
    // gives 1.0.
    const struct {
        u32 slot;
        f32 scale;
    } sizes[] = {{0, 0.9f}, {5, 1.0f}, {10, 1.1f}, {11, 0.9f}, {16, 1.0f}, {3, 0.96f}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.slot);
        const NodeTransform& root = slot_unit(size.slot).graph().locals[0];
        EXPECT_FLOAT_EQ(root.scale.x, size.scale);
        EXPECT_FLOAT_EQ(root.scale.z, size.scale);
        EXPECT_EQ(root.position.x, f32(size.slot + 1));
        // The agent faces x: the unit's forward (y) axis is x, z stays up.
        EXPECT_EQ(root.rotation[1][0], 1);
        EXPECT_EQ(root.rotation[2][2], 1);
    }
}

// By squared distance alone agent 1 would come first in both frames, with 9 and then 64; the
// doubling and the added 100 put it behind.
TEST_F(Visualizer, AgentsBehindTheCameraRankLater) {
    crowd(3);
    visualizer.set_camera({0, 0, 0}, {1, 0, 0});
    agent(0).position = {10, 0, 0}; // in front: key 100
    agent(1).position = {-3, 0, 0}; // behind at 3: key 2 x 9 + 100 = 118
    agent(2).position = {0, 11, 0}; // beside, counted in front: key 121
    visualizer.visualize(0.1f);
    EXPECT_EQ(std::vector<u32>(visualizer.order.begin(), visualizer.order.end()),
              (std::vector<u32>{0, 1, 2}));
    agent(1).position = {-8, 0, 0}; // key 228
    visualizer.visualize(0.1f);
    EXPECT_EQ(std::vector<u32>(visualizer.order.begin(), visualizer.order.end()),
              (std::vector<u32>{0, 2, 1}));
}

TEST_F(Visualizer, UnitKindsFollowTheRankAndMaterialsTheAgent) {
    // Unit 0 is a crowd unit, unit 1 a runner: the nearest agent must show a crowd unit.
    crowd(1);
    u32 agent1 = flock.add_agent({2, 0, 0}, 0.5f, 2);
    flock.go_to(agent1, {100, 0, 0});
    ASSERT_TRUE(visualizer.add_unit(IdHash64("units/runner").id, IdHash64("materials/red").id));
    // The camera looks back along x from 5, so agent 1 at x = 2 (key 9) ranks before agent 0 at x
    // = 1 (key 16).
    visualizer.set_camera({5, 0, 0}, {-1, 0, 0});
    const std::vector<u32> before(visualizer.units.begin(), visualizer.units.end());
    visualizer.visualize(0.1f);
    // Same material: the units change slots and nothing is spawned again.
    EXPECT_EQ(visualizer.slot_unit[1], 0);
    EXPECT_EQ(visualizer.slot_unit[0], 1);
    // Equal references show that the same units are still in use, since a respawn would have
    // replaced them.
    EXPECT_EQ(std::vector<u32>(visualizer.units.begin(), visualizer.units.end()), before);
    EXPECT_EQ(visualizer.materials.size(), 1u);

    // With another material on the far unit, an exchange respawns both with each other's.
    visualizer.clear_units();
    // The flock keeps both agents, so the ranks are as before and only the materials differ.
    ASSERT_TRUE(visualizer.add_unit(IdHash64("units/crowd").id, IdHash64("materials/red").id));
    ASSERT_TRUE(visualizer.add_unit(IdHash64("units/runner").id, IdHash64("materials/blue").id));
    const std::vector<u32> first(visualizer.units.begin(), visualizer.units.end());
    visualizer.visualize(0.1f);
    EXPECT_EQ(visualizer.slot_unit[1], 0);
    // The material stays with the slot while the unit kind moves: slot 1 was added with blue,
    // index 1, and now shows unit 0.
    EXPECT_EQ(visualizer.unit_material[0], 1u) << "the crowd unit now wears the near agent's blue";
    EXPECT_EQ(visualizer.unit_material[1], 0u);
    for (u32 k = 0; k < 2; ++k) {
        EXPECT_FALSE(UnitReference::live(first[k]));
        // Fatal, because the checks below dereference these references.
        ASSERT_TRUE(UnitReference::live(visualizer.units[k]));
    }
    EXPECT_EQ(Unit::resource_name(referenced_unit(visualizer.units[0])),
              IdHash64("units/crowd").id);
    EXPECT_EQ(referenced_unit(visualizer.units[0])->material_variation(),
              kit.resources.manager().find(IdHash64("material").id, IdHash64("materials/blue").id));
}

TEST_F(Visualizer, SlotsWithoutAgentsAndDestroyedUnitsAreSkipped) {
    crowd(2);
    // Starts at agent 1, so its slot 0 shows the agent at x = 2. It has its own units, apart from
    // those crowd gave the fixture's visualizer.
    FlockVisualizer shifted(allocator, &flock, kit.world.get(), 1);
    ASSERT_TRUE(shifted.add_unit(IdHash64("units/crowd").id, IdHash64("materials/red").id));
    ASSERT_TRUE(shifted.add_unit(IdHash64("units/crowd").id, IdHash64("materials/red").id));
    shifted.visualize(0.1f); // slot 1 would show agent 2, which the flock lacks
    EXPECT_EQ(referenced_unit(shifted.units[0])->graph().locals[0].position.x, 2);
    EXPECT_EQ(shifted.slot_template[1], -1);
    // Destroyed through the world, so the visualizer still holds the dead reference, which both
    // visualize and clear_units must get past.
    kit.world->destroy_unit(referenced_unit(shifted.units[0]));
    shifted.visualize(0.1f);
    shifted.clear_units();
    EXPECT_TRUE(shifted.units.empty());
}

TEST_F(Visualizer, TheTableShowsAFlock) {
    register_flock_visualizer_script_api(environment, allocator);
    // Agent numbers count from 0 in the script too: go_to(0, ...) moves the first agent only. The
    // world then holds 3 shown units and 15 templates, as retired units are hidden but kept.
    ASSERT_EQ(run("f = Flock()\nfor i = 1, 3 do f:add_agent(Vector3(i, 0, 0), 0.5, 2) end\n"
                  "f:go_to(0, Vector3(9, 0, 0))\n"
                  "v = FlockVisualizer(f, w, 0)\n"
                  "for i = 1, 3 do v:add_unit('units/crowd', 'materials/red') end\n"
                  "t = {}\nfor i = 1, 15 do t[i] = World.spawn_unit(w, 'units/crowd') end\n"
                  "v:set_templates(t)\nv:set_camera(Vector3(0, 0, 0), Vector3(1, 0, 0))\n"
                  "v:visualize(0.1)"),
              "");
    // Agents 1 and 2 were holding: retired.
    EXPECT_EQ(eval("World.num_units(w)"), "18");
    expect_refused({
        {"v:set_templates({t[1], t[2]})",
         "FlockVisualizer.set_templates: fifteen live templates with a \"speed\""},
        {"v:set_templates({1, 2})", "FlockVisualizer.set_templates: argument 2"},
        {"v:add_unit('units/none', 'materials/red')",
         "FlockVisualizer.add_unit: the unit could not be spawned"},
        {"FlockVisualizer(f, 3, 0)", "FlockVisualizer: argument 2 must be a live world"},
        {"FlockVisualizer({}, w, 0)", "FlockVisualizer: argument 1 must be a flock"},
        {"FlockVisualizer.visualize(f, 0.1)", "FlockVisualizer.visualize: argument 1"},
    });
    // The visualizer keeps its flock alive after the script lets go of it.
    ASSERT_EQ(run("f = nil\ncollectgarbage()\nv:visualize(0.1)\nv:clear_units()\nv = nil"), "");
    // Clearing destroys the visualizer's 3 units and leaves the script's 15 templates alone.
    EXPECT_EQ(eval("World.num_units(w)"), "15");
}

} // namespace
} // namespace korvalin::test
