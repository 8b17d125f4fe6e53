/*
 * Levels are loaded into the world of a test::WorldKit and followed from load to destroy: their
 * units, effects, box actors, stories, flow and nested levels. LevelFixture registers the level
 * type and turns text into resources; a test adds its levels, loads them through the world and
 * then looks at the slots of the Level. A slot keeps the index of its record, so a unit or effect
 * that was left out shows as an empty or marked slot. CountingParticles and Neighbours take the
 * place of world services and note the calls that reach them.
 */
#include "tests/support/name_ids.h"
#include "tests/support/shader_fixture.h"
#include "world/level.h"

#include "particles/particle_world.h"
#include "physics/actor.h"
#include "render_objects/light.h"
#include "render_objects/scatter_system.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "script/unit_reference.h"
#include "sound/orvella_world.h"
#include "sound/sound_scape.h"
#include "tests/script/flow_fixture.h"
#include "tests/support/doubles/fake_physics_world.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/level_writer.h"
#include "tools/data_writer/material_writer.h"
#include "world/storyteller.h"
#include "world/unit.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::flow::RunRecorder;

using test::id32;
using test::id64;

struct SetCase {
    std::vector<const char*> sets;
    std::vector<const char*> included; // {"-"}: no included filter at all
    std::vector<const char*> second;
    bool admitted;
};

// An object passes when there is no included filter, when it has no sets, or when one of its sets
// is included. Otherwise all its sets must be in the second filter: B and C pass with B, C there,
// while B and D fail because of D.
TEST(ObjectSetFilter, AdmitsByIncludedSetsOrWhollyBySecondSets) {
    const SetCase cases[] = {
        {{"A", "B"}, {"-"}, {}, true},
        {{"A", "B"}, {"A"}, {}, true},
        {{}, {"A"}, {}, true},
        {{"B"}, {"A"}, {}, false},
        {{"B", "C"}, {"A"}, {"B", "C"}, true},
        {{"B", "D"}, {"A"}, {"B", "C"}, false},
    };
    for (const SetCase& c : cases) {
        std::vector<u32> ids;
        for (const char* set : c.sets)
            ids.push_back(id32(set));
        ObjectSetFilter included(default_allocator()), second(default_allocator());
        for (const char* set : c.included)
            included.get_or_insert(id32(set));
        for (const char* set : c.second)
            second.get_or_insert(id32(set));
        // No filter is a null pointer, which is not the same as an empty filter. The marker "-"
        // has gone into included as a set name by now, but that filter is not passed on.
        bool no_filter = c.included.size() == 1 && std::string(c.included[0]) == "-";
        // The list points into ids and copies nothing, so ids must outlive the call.
        ObjectSetList list{u32(ids.size()), ids.data()};
        EXPECT_EQ(object_set_filter(list, no_filter ? nullptr : &included, &second), c.admitted)
            << c.sets.size() << " sets, first " << (c.sets.empty() ? "" : c.sets[0]);
    }
}

// Counts the effects started, destroyed and stopped, numbering them from 7.
class CountingParticles final : public ParticleWorld {
public:
    CountingParticles() : ParticleWorld(nullptr, nullptr, nullptr) {}
    u32 create(u64 name, const Matrix4x4&) override {
        created.push_back(name);
        // The name is already in the list, hence the - 1: the first effect gets 7, the second 8.
        // Ids are not used again after destroy, so tests can tell a restarted effect from the old
        // one.
        return 7 + u32(created.size()) - 1;
    }
    void destroy(u32 id) override { destroyed.push_back(i32(id)); }
    void stop_spawning(u32 id) override { stopped.push_back(i32(id)); }

    std::vector<u64> created;
    std::vector<i32> destroyed;
    std::vector<i32> stopped;
};

struct LevelFixture : ::testing::Test {
    LevelFixture() {
        // The level type must be known to the manager before add_level can bring in resources of
        // it. Its load and unload are the real ones.
        ResourceType* type = kit.resources.manager().add_type(LevelResource::type_id);
        type->load = load_level_resource;
        type->unload = unload_level_resource;
        // Nodes are numbered in the order of the text, so lid is node 1 of the barrel; the story
        // test relies on that.
        kit.add_unit("units/crate", "node root\n");
        kit.add_unit("units/barrel", "node root\nnode lid parent=0\n");
    }
    ~LevelFixture() {
        // This runs before the members are destroyed. The particles member goes before kit, being
        // declared after it, so the world must be given its own particle world back while both
        // still exist.
        if (kit.world)
            kit.world->stand_in_services().particle_world = original_particles;
    }
    void add_level(const char* name, const std::string& text) {
        kit.resources.add("level", name, data_writer::level_resource(text));
    }
    const LevelResource* resource(const char* name) {
        return static_cast<const LevelResource*>(
            kit.resources.manager().find(LevelResource::type_id, id64(name)));
    }
    // The name is mixed into the ids of the units by exclusive or, so the default 0 leaves them as
    // the text has them. The level is placed at the origin.
    Level* load(const char* name, u64 level_name = 0) {
        Matrix4x4 pose = Matrix4x4::identity();
        return world().load_level(resource(name), &pose, &level_name);
    }
    // Must be called before the level is loaded, since effects marked start are created during the
    // load.
    void record_particles() {
        original_particles = world().services().particle_world;
        world().stand_in_services().particle_world = &particles;
    }
    World& world() { return *kit.world; }

    // Members are built in this order and destroyed in reverse. The templates named here are used
    // by the box and prototype tests, and kit takes a pointer to sdk, so sdk has to come first.
    test::GlobalPhysicsProperties global{"material default 0.5 0.5 0 1\n"
                                         "shape_template crate_shape trigger\n"
                                         "actor_template fixed\n"};
    test::FakePhysicsSdk sdk;
    test::WorldKit kit{WorldConfig{}, &sdk};
    CountingParticles particles;
    ParticleWorld* original_particles = nullptr;
};

const char* yard = R"(
background 1
unit 1 units/crate position=1,0,0
unit_data hp float 3
unit 2 units/barrel
unit 3 units/crate
data title string Yard
data inner.flag bool true
)";

TEST_F(LevelFixture, LoadSpawnsAllButBackgroundUnitsWithIdsAndData) {
    add_level("levels/yard", yard);
    Level* level = load("levels/yard", 0x100);
    ASSERT_NE(level, nullptr);
    ASSERT_EQ(world().level_list().size(), 1u);
    // Two units and the prototype unit, which every level has (empty when nothing was drawn).
    EXPECT_EQ(world().unit_count(), 3u);
    ASSERT_NE(level->prototype_unit(), nullptr);
    EXPECT_EQ(level->prototype_unit()->owning_level(), level);
    Unit* first = level->unit_by_index(0);
    ASSERT_NE(first, nullptr);
    // The unit's id in the text and the level's name are combined bit by bit: 1 ^ 0x100 = 0x101.
    EXPECT_EQ(first->level_id(), 1u ^ 0x100u);
    EXPECT_EQ(first->owning_level(), level);
    EXPECT_EQ(first->flow_references().level, level_owner(*level));
    EXPECT_FLOAT_EQ(first->graph().worlds[0].m[3][0], 1.0f);
    EXPECT_EQ(level->unit_by_index(1)->source_resource().name, id64("units/barrel"));
    EXPECT_EQ(level->unit_by_index(2), nullptr); // the background unit
    EXPECT_EQ(level->unit_by_index(3), nullptr); // past the last slot
    EXPECT_EQ(level->unit_index(first), 0);

    // Unit data under its key; level data with its nested table missing is read but not kept.
    Array<u8*> floats(default_allocator());
    // The second argument picks the kind as the level data stores it: 2 is a float, and below 3 is
    // a string and 1 a bool.
    first->script_data().find_all(0, 2, floats);
    ASSERT_EQ(floats.size(), 1u);
    f32 hp;
    std::memcpy(&hp, floats[0], 4);
    EXPECT_EQ(hp, 3.0f);
    Array<u8*> strings(default_allocator()), bools(default_allocator());
    level->data.find_all(0, 3, strings);
    // inner.flag needs a table called inner, which nothing has made, so the bool is not found.
    level->data.find_all(0, 1, bools);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(strings[0]), "Yard");
    EXPECT_EQ(bools.size(), 0u);
}

TEST_F(LevelFixture, BackgroundUnitsComeOnRequestASetEachTime) {
    add_level("levels/yard", yard);
    Level* level = load("levels/yard");
    level->spawn_background(nullptr, nullptr);
    Unit* older = level->unit_by_index(2);
    ASSERT_NE(older, nullptr);
    level->spawn_background(nullptr, nullptr);
    // The load made three units, the prototype unit among them, and each request added one. The
    // second request does not replace the unit of the first in the world, only in the slot.
    EXPECT_EQ(world().unit_count(), 5u);
    Unit* newer = level->unit_by_index(2);
    EXPECT_NE(newer, older);
    EXPECT_EQ(level->unit_index(newer), 2);
    EXPECT_EQ(level->unit_index(older), -1); // alive, but no longer the slot's unit
}

TEST_F(LevelFixture, UnitsGoneBeforeTheLevelAreSkippedAndSlotsStopResolving) {
    add_level("levels/yard", yard);
    Level* level = load("levels/yard");
    Unit* first = level->unit_by_index(0);
    world().destroy_unit(first);
    EXPECT_EQ(level->unit_by_index(0), nullptr);
    EXPECT_EQ(level->unit_index(first), -1);
    // The barrel and the prototype unit are still alive and go here. Slot 0 no longer has a unit,
    // and the level must not try to destroy that one a second time.
    world().destroy_level(level);
    EXPECT_EQ(world().level_list().size(), 0u);
    EXPECT_EQ(world().unit_count(), 0u);
}

TEST_F(LevelFixture, MissingUnitResourcesLeaveEmptySlots) {
    add_level("levels/odd", "unit 1 units/nowhere\nunit 2 units/crate\n");
    test::LogCapture log;
    Level* level = load("levels/odd");
    // The failed unit keeps its slot, so the crate stays at index 1 and indexes in other tables
    // still name the right unit.
    EXPECT_EQ(level->unit_by_index(0), nullptr);
    EXPECT_NE(level->unit_by_index(1), nullptr);
    EXPECT_EQ(world().unit_count(), 2u); // with the prototype unit
    EXPECT_TRUE(log.contains("units/nowhere") || log.contains("slot stays empty"));
}

TEST_F(LevelFixture, NestedLevelsNameTheirUnitsAndSelfNestingIsRefused) {
    add_level("levels/attic", "unit 4 units/crate\nnested 9 levels/attic\n");
    add_level("levels/house", "unit 1 units/crate\nnested 5 levels/attic position=0,0,10\n");
    test::LogCapture log;
    // The attic nests itself, so placing that record as well would never end.
    Level* house = load("levels/house", 0x30);
    ASSERT_EQ(house->nested_levels.size(), 1u);
    Level* attic = house->nested_levels[0];
    // A nested level's name combines its record's id with the parent's name: 5 ^ 0x30 = 0x35.
    EXPECT_EQ(attic->name, 5u ^ 0x30u);
    // The attic's own record of itself is not placed again.
    EXPECT_EQ(attic->nested_levels.size(), 0u);
    EXPECT_TRUE(log.contains("not nested again"));
    Unit* unit = attic->unit_by_index(0);
    ASSERT_NE(unit, nullptr);
    // The unit's id is mixed with the attic's name, which already holds the house's: 4 ^ 0x35 =
    // 0x31. The same level nested under another id therefore gives its units other ids.
    EXPECT_EQ(unit->level_id(), 4u ^ 5u ^ 0x30u);
    EXPECT_FLOAT_EQ(unit->graph().worlds[0].m[3][2], 10.0f);
    EXPECT_EQ(world().unit_count(), 4u); // with both prototype units
    // The nested level's pending flow inputs go with its parent.
    FlowInstance context = attic->flow_context();
    // The timer is five seconds away and belongs to the attic, yet it is the house that is
    // destroyed. A timer left behind would later run on a flow instance that is gone.
    world().queue_flow_event(5.0f, &context, 0);
    world().destroy_level(house);
    EXPECT_EQ(world().unit_count(), 0u);
    EXPECT_EQ(world().pending_flow_timer_count(), 0u);
}

TEST_F(LevelFixture, ObjectSetsFilterUnitsAndEffects) {
    add_level("levels/sets", R"(
object_set A
object_set B
unit 1 units/crate sets=A
unit 2 units/crate sets=B
unit 3 units/crate
effect fx/one sets=B
effect fx/two start
)");
    record_particles();
    ObjectSetFilter included(default_allocator());
    // Unit 1 is in A and passes, unit 2 is in B alone and does not, and unit 3 passes because it
    // is in no set.
    included.get_or_insert(id32("A"));
    Matrix4x4 pose = Matrix4x4::identity();
    Level* level = world().load_level_with_object_sets(resource("levels/sets"), &pose, nullptr,
                                                       &included, nullptr);
    EXPECT_NE(level->unit_by_index(0), nullptr);
    EXPECT_EQ(level->unit_by_index(1), nullptr);
    EXPECT_NE(level->unit_by_index(2), nullptr);
    // A filtered effect keeps its entry with a mark of its own, apart from the one for a stopped
    // effect, so entry and record have the same index. The second effect is the first one created
    // and gets id 7.
    ASSERT_EQ(level->particle_effects.size(), 2u);
    EXPECT_EQ(level->particle_effects[0], level_effect_filtered);
    EXPECT_EQ(level->particle_effects[1], 7);
    EXPECT_EQ(particles.created, std::vector<u64>{id64("fx/two")});
}

TEST_F(LevelFixture, ParticleControlStartsDestroysAndStops) {
    add_level("levels/fx", "effect fx/one\neffect fx/two start\n");
    record_particles();
    Level* level = load("levels/fx");
    // Without start in the text an effect is not created on load, but it can be started later. The
    // second effect was started and took id 7.
    ASSERT_EQ(level->particle_effects[0], level_effect_stopped);
    level->control_particle_effect(0, 0); // starts as id 8
    EXPECT_EQ(level->particle_effects[0], 8);
    level->control_particle_effect(0, 1);
    EXPECT_EQ(level->particle_effects[0], level_effect_stopped);
    level->control_particle_effect(0, 0); // startable again: id 9
    EXPECT_EQ(level->particle_effects[0], 9);
    level->control_particle_effect(1, 2); // stops spawning and keeps the id
    EXPECT_EQ(level->particle_effects[1], 7);
    // Effect 1 still holds id 7, so a start request makes no second one. The three effects created
    // are 7, 8 and 9.
    level->control_particle_effect(1, 0);
    level->control_particle_effect(5, 0); // past the effects
    EXPECT_EQ(particles.created.size(), 3u);
    EXPECT_EQ(particles.destroyed, std::vector<i32>{8});
    EXPECT_EQ(particles.stopped, std::vector<i32>{7});
    world().destroy_level(level);
    // The level destroys what its entries still hold, in entry order: 9 for the first and 7 for
    // the second. Effect 7 had stopped spawning but still existed, and 8 is not destroyed twice.
    EXPECT_EQ(particles.destroyed, (std::vector<i32>{8, 9, 7}));
}

TEST_F(LevelFixture, FlowRunsTheLevelGraphAndDestroyDropsItsTimers) {
    add_level("levels/flow", R"(
flow
event level_loaded 2
node 1
node relay list=0
node event words=state list=0
end
)");
    RunRecorder recorder;
    Level* level = load("levels/flow");
    // Loading a level does not run its graph. The level_loaded event has to be triggered in a step
    // of its own.
    EXPECT_TRUE(RunRecorder::runs().empty());
    level->trigger_level_loaded();
    // The event starts node 2, whose list leads to node 0, and node 0 is what the recorder notes.
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{0}));
    // Node 1 is the relay. It passes the input on to node 0, so a second 0 is noted and not a 1.
    level->trigger_flow_input(1);
    EXPECT_EQ(RunRecorder::runs(), (std::vector<u32>{0, 0}));

    FlowInstance context = level->flow_context();
    world().queue_flow_event(5.0f, &context, 1);
    ASSERT_EQ(world().pending_flow_timer_count(), 1u);
    world().destroy_level(level);
    EXPECT_EQ(world().pending_flow_timer_count(), 0u);
}

TEST_F(LevelFixture, StoriesPlayByIndexOverTheLevelUnitsAndEndWithTheLevel) {
    add_level("levels/attic", R"(
unit 4 units/barrel
story lift end=1
node_channel 0 lid 2 keys=0:0,1:4
)");
    add_level("levels/house", "unit 1 units/crate\nnested 5 levels/attic\n");
    Level* house = load("levels/house");
    ASSERT_EQ(house->nested_levels.size(), 1u);
    Level* attic = house->nested_levels[0];
    EXPECT_EQ(house->play_story(0), -1); // no story table
    EXPECT_EQ(attic->play_story(1), -1); // past the last story
    i32 id = attic->play_story(0);
    // The id is signed because -1 stands for a story that could not be played; it must be ruled
    // out before the casts to u32 below.
    ASSERT_GE(id, 0);
    Storyteller& st = *world().services().storyteller;
    // Half way between the keys 0:0 and 1:4 the value is 2. Setting the time is followed by
    // update, which is what moves the node.
    st.set_time(u32(id), 0.5f);
    st.update();
    Unit* barrel = attic->unit_by_index(0);
    // Channel 2 of lid is the z of its position, and lid is node 1 of the barrel.
    EXPECT_FLOAT_EQ(barrel->graph().locals[1].position.z, 2.0f);
    // The nested level's story ends with the level that holds it.
    world().destroy_level(house);
    EXPECT_FALSE(st.is_playing(u32(id)));
}

TEST_F(LevelFixture, StaticBoxesBecomeLevelActorsAtTheirPlaceAndGoWithTheLevel) {
    add_level("levels/boxes", R"(
object_set hidden
box gate position=1,2,3 half=0.5,1,2 node=1 actor=fixed shape=crate_shape
box wall position=9,0,0 half=1,1,1 node=0 sets=hidden
flow
node 1
node 1
end
)");
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 10.0f;
    ObjectSetFilter included(default_allocator());
    // The gate is in no set and passes any included filter; the wall is in hidden, which is not
    // included.
    included.get_or_insert(id32("other"));
    Level* level = world().load_level_with_object_sets(resource("levels/boxes"), &pose, nullptr,
                                                       &included, nullptr);
    ASSERT_NE(level, nullptr);
    ASSERT_EQ(level->box_actors.size(), 1u); // the wall's set was not included
    Actor* gate = level->box_actors[0];
    // The owner is the level itself and no unit, so code that handles an actor has to allow for a
    // null owner_unit.
    EXPECT_EQ(owner_level(gate->owner), level);
    EXPECT_EQ(owner_unit(gate->owner), nullptr);
    EXPECT_TRUE(gate->level_flow);
    // The actor is named after its shape template and not after the box, which the text calls
    // gate.
    EXPECT_EQ(gate->name, id32("crate_shape"));
    // The flow node is in the upper 16 bits and the event's number in the lower ones. For node 1
    // that gives 65536 and 65537.
    EXPECT_EQ(gate->trigger_events[0], 1 << 16);
    EXPECT_EQ(gate->trigger_events[1], (1 << 16) + 1);
    Matrix4x4 placed = gate->pose();
    EXPECT_FLOAT_EQ(placed.m[3][0], 11.0f); // the record's place, then the level's
    EXPECT_FLOAT_EQ(placed.m[3][2], 3.0f);
    EXPECT_FALSE(gate->is_dynamic());
    world().destroy_level(level); // ASan holds the actor to being destroyed once, not leaked
}

TEST_F(LevelFixture, LightOverridesAndFlowLinksReachTheirUnits) {
    // The fixture adds the level type alone, so materials need their own entry here. The resource
    // is online before the level is loaded, because the light's override takes glow from the
    // lamp's default material during the load.
    ResourceType* type = kit.resources.manager().add_type(IdHash64("material").id);
    type->load = load_material_resource;
    type->unload = unload_material_resource;
    type->online = material_resource_online;
    kit.resources.add("material", "units/paint",
                      data_writer::write_material("material glow shader=lit\n"));
    kit.resources.manager().online(IdHash64("material").id, id64("units/paint"));
    kit.add_unit("units/lamp", "node root\ndefault_material units/paint\nlight sun node=0\n"
                               "flow node 1\n");
    add_level("levels/lit", R"(
unit 1 units/lamp
unit 2 units/lamp
light 1 sun color=0.25,0.5,1 intensity=3 material=glow
light 0 moon intensity=9
link 0 1
flow
node 1
node 1
end
)");
    Level* level = load("levels/lit");
    // The first number in a light line is the unit's index, not its id: light 1 means the second
    // lamp, the one with id 2.
    Light& overridden = *level->unit_by_index(1)->light_list()[0];
    EXPECT_EQ(overridden.settings.color.y, 0.5f);
    EXPECT_EQ(overridden.settings.intensity, 3.0f);
    ASSERT_NE(overridden.material, nullptr); // cloned for the light
    EXPECT_EQ(overridden.material->name, id32("glow"));
    Light& plain = *level->unit_by_index(0)->light_list()[0];
    EXPECT_EQ(plain.settings.intensity, 1.0f); // the override names a light the unit lacks
    EXPECT_EQ(plain.material, nullptr);

    // The linked unit's flow hangs below node 1 of the level's flow.
    FlowInstanceHeader header;
    // The header is copied out of the instance's bytes, so their alignment does not matter.
    std::memcpy(&header, level->unit_by_index(0)->flow_instance().data(), sizeof header);
    EXPECT_EQ(header.parent_instance, level->flow_instance_data);
    EXPECT_EQ(header.parent_node, 1u);
    std::memcpy(&header, level->unit_by_index(1)->flow_instance().data(), sizeof header);
    // The second lamp has no link line, so its flow has no parent.
    EXPECT_EQ(header.parent_instance, nullptr);
}

TEST_F(LevelFixture, EditorUnitsShowOnlyTheirIncludedObjectSets) {
    add_level("levels/sketch", R"(
prototype
node root
mesh
mesh_template A node=0 mesh=1 flags=1
mesh_template B node=0 mesh=1 flags=1
mesh_template NO_OBJECT_SET_MEMBERSHIP node=0 mesh=1 flags=1
actor A template=fixed node=root
shape kind=1 params=0.5,0.5,0.5
actor B template=fixed node=root
shape kind=1 params=0.5,0.5,0.5
end
)");
    // Gives the visibility flags in the order of the mesh templates in the text, so the position
    // in the list tells which template is meant.
    auto shown = [](const Unit& unit) {
        std::vector<u32> flags;
        for (const MeshObject* mesh : unit.mesh_list())
            flags.push_back(mesh->visibility_flags);
        return flags;
    };
    Level* everything = load("levels/sketch");
    Unit* all = everything->prototype_unit();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(shown(*all), (std::vector<u32>{0xFF, 0xFF, 0xFF}));
    EXPECT_NE(all->actor_list()[0], nullptr);
    EXPECT_NE(all->actor_list()[1], nullptr);

    ObjectSetFilter included(default_allocator());
    included.get_or_insert(id32("A"));
    Matrix4x4 pose = Matrix4x4::identity();
    Level* some = world().load_level_with_object_sets(resource("levels/sketch"), &pose, nullptr,
                                                      &included, nullptr);
    Unit* part = some->prototype_unit();
    // Mesh B is still in the list but hidden, while actor B was not made and leaves a null slot.
    // The third mesh stays visible, since its template name marks it as being in no set. Code that
    // walks the actors of such a unit must expect null entries.
    EXPECT_EQ(shown(*part), (std::vector<u32>{0xFF, 0x00, 0xFF}));
    EXPECT_NE(part->actor_list()[0], nullptr);
    EXPECT_EQ(part->actor_list()[1], nullptr);
}

// What a level hands to the scatter system, the sound scape and the navigation mesh it makes.
struct Neighbours {
    // Notes the brush groups a level asks for and gives back. It holds a reference to the log of
    // Neighbours, which therefore has to be declared before it.
    struct Scatter final : ScatterSystem {
        u32 make_brush_group(const Matrix4x4& pose, const u8* block, u32,
                             const HashSet<u32>& excluded, f32 density) override {
            // Of the placement only x is noted, and of the block only the first byte; 2a in the
            // text shows up as 42.
            log.push_back("scatter " + std::to_string(pose.m[3][0]) + " " +
                          std::to_string(block[0]) + " missing " + std::to_string(excluded.size()) +
                          " density " + std::to_string(density));
            // Any fixed id will do: the test looks for the same 4 when the group is destroyed,
            // which shows that the level kept it.
            return 4;
        }
        // The level reaches only its groups.
        u32 make_brush(const BrushSettings&) override { return no_id; }
        void destroy_brush(u32) override {}
        void destroy_all_brushes() override {}
        u32 spawn(u32, const Vector3&, const Quaternion&) override { return no_id; }
        void unspawn(u32) override {}
        void spawn_with_id(u32, const Vector3&, const Quaternion&, u32) override {}
        u32 make_observer(const Vector3&, const Quaternion&) override { return no_id; }
        void destroy_observer(u32) override {}
        void move_observer(u32, const Vector3&, const Quaternion&) override {}
        void update(f32) override {}
        bool is_live(ScatterIdKind, u32) const override { return false; }
        bool busy() const override { return false; }
        void destroy_brush_group(u32 group) override {
            log.push_back("scatter gone " + std::to_string(group));
        }
        std::vector<std::string>& log;
        explicit Scatter(std::vector<std::string>& log) : log(log) {}
    };
    struct Scape final : SoundScape {
        u32 add_level_group(const Matrix4x4&, const u8* sources, const u8* flags) override {
            // The sources begin with their count, and flags has one byte for each source. The copy
            // avoids relying on the alignment of sources.
            u32 count;
            std::memcpy(&count, sources, 4);
            std::string line = "scape";
            for (u32 i = 0; i < count; ++i)
                line += flags[i] ? " on" : " off";
            log.push_back(line);
            return 6;
        }
        void set_level_source_state(u32 group, u32 i, u32 state) override {
            log.push_back("scape state " + std::to_string(group) + " " + std::to_string(i) + " " +
                          std::to_string(state));
        }
        void remove_level_group(u32 group) override {
            log.push_back("scape gone " + std::to_string(group));
        }
        std::vector<std::string>& log;
        explicit Scape(std::vector<std::string>& log) : SoundScape(nullptr), log(log) {}
    };

    // The navigation callbacks capture nothing and get no pointer to this object, so their log has
    // to be static. It outlives each Neighbours, which is why the constructor clears it.
    static std::vector<std::string>& navigation_log() {
        static std::vector<std::string> log;
        return log;
    }

    // Puts the recorders into the world's services and remembers the original scatter system. It
    // must be made before a level is loaded and must outlive the levels that use it.
    Neighbours(World& world) : world(world), scatter(log), scape(log) {
        original_scatter = world.services().brush_system;
        world.stand_in_services().brush_system = &scatter;
        world.services().orvella_world->scape = &scape;
        navigation_log().clear();
        set_level_navigation(
            [](Allocator& allocator, const Matrix4x4& pose, const u8* data) -> void* {
                u32 vertices;
                std::memcpy(&vertices, data + 4, 4);
                navigation_log().push_back("navigation " + std::to_string(pose.m[3][0]) + " " +
                                           std::to_string(vertices));
                // The level keeps this pointer as its mesh. It is real memory, so the second
                // callback has to give it back to the same allocator.
                return allocator.allocate(16, 8).pointer;
            },
            [](Allocator& allocator, void* mesh) {
                navigation_log().push_back("navigation gone");
                allocator.deallocate(mesh);
            });
    }
    // The world lives longer than this object, so it must not be left pointing at scatter or
    // scape, nor the navigation hooks at these lambdas.
    ~Neighbours() {
        world.stand_in_services().brush_system = original_scatter;
        world.services().orvella_world->scape = nullptr;
        set_level_navigation(nullptr, nullptr);
    }

    World& world;
    std::vector<std::string> log;
    Scatter scatter;
    Scape scape;
    ScatterSystem* original_scatter;
};

TEST_F(LevelFixture, ScatterSoundScapeAndNavigationComeAndGoWithTheLevel) {
    // Two sources of 108 bytes are 2 * 216 = 432 hex digits behind the count.
    std::string two_sources = "02000000" + std::string(432, '0');
    add_level("levels/outdoors", R"(
object_set night
unit 1 units/crate sets=night
unit 2 units/crate
scatter 2a
sound_scape )" + two_sources + R"(
sound_scape_sets 0 night
navigation
vertex 0,0,0
vertex 0,0,0
end
)");
    add_level("levels/bare", "unit 1 units/crate\n");
    Neighbours neighbours(world());
    ObjectSetFilter included(default_allocator());
    // The level's one set, night, is not included. That makes one excluded set for the scatter
    // system and turns off source 0, while source 1 is in no set and stays on.
    included.get_or_insert(id32("day"));
    Matrix4x4 pose = Matrix4x4::identity();
    pose.m[3][0] = 3.0f;
    Level* level = world().load_level_with_object_sets(resource("levels/outdoors"), &pose, nullptr,
                                                       &included, nullptr);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(neighbours.log,
              (std::vector<std::string>{"scatter 3.000000 42 missing 1 density 1.000000",
                                        "scape off on"}));
    // Reaches the sound scape as group 6, the id it handed out, source 1 and state 2.
    level->flow_sound_scape_event(1, sound_scape_source_disabled);
    Level* bare = load("levels/bare");
    bare->flow_sound_scape_event(0, 0); // no sound scape: nothing
    // The bare level has neither scatter nor sound scape, so its destruction adds no line to the
    // log. Its navigation mesh is released all the same.
    world().destroy_level(bare);
    world().destroy_level(level);
    EXPECT_EQ(neighbours.log, (std::vector<std::string>{
                                  "scatter 3.000000 42 missing 1 density 1.000000", "scape off on",
                                  "scape state 6 1 2", "scatter gone 4", "scape gone 6"}));
    // A level without navigation data gets a mesh over an empty one.
    EXPECT_EQ(Neighbours::navigation_log(),
              (std::vector<std::string>{"navigation 3.000000 2", "navigation 0.000000 0",
                                        "navigation gone", "navigation gone"}));
}

} // namespace
} // namespace korvalin
