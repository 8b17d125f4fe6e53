/*
 * Builds whole worlds through a test kit and checks them from three sides: the services the world
 * holds, the calls the render side logged, and the render twins or stream messages that result.
 * The kit owns the world, the resources and the log, so a test can reset the world and still read
 * how it went down. Taking the log empties it, which lets a test drop its setup calls before the
 * step it measures. Services look up their resources while the world is built, so tests that need
 * decals or the debug gui add resources first and then rebuild. Messages reach the render twins
 * when the kit applies them.
 */
#include "world/world.h"

#include "physics/physics_sdk.h"
#include "render_objects/baked_lighting.h"
#include "render_objects/decal_system.h"
#include "render_objects/gui_world.h"
#include "render_objects/shading_environment.h"
#include "render_objects/shading_environment_resource.h"
#include "render_objects/surface_properties_resource.h"
#include "render_objects/world_decals.h"
#include "renderer/core/command_buffer.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/mesh_object.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/named_allocators.h"
#include "tools/data_writer/shading_environment_writer.h"
#include "tools/data_writer/surface_properties_writer.h"
#include "world/debug_drawer.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world_owners.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// What the render side of a world without physics, decals or the debug gui's material hears of
// as it is built, in order.
const Calls built = {
    "create line_object_set", // the world lines
    "create line_object_set", // the lines drawn without depth test
    "create line_object_set", // the screen lines' set
    "create particle_world",  //
    "create custom",          // the terrain decoration's render side
};

// And how it takes that down.
const Calls taken_down = {
    "destroy custom",          "destroy particle_world",  "destroy line_object_set",
    "destroy line_object_set", "destroy line_object_set",
};

// Both logs are compared whole, so a service that gains or loses a render object, or moves in the
// order, fails here until the two lists above are changed together.
TEST(World, ServicesComeUpInOrderAndGoDownInReverse) {
    // Taken before the kit exists and compared as a difference, so allocators of the same name
    // from elsewhere do not disturb the count.
    u32 scatter_systems = test::allocators_named("brush_system");
    test::WorldKit kit;
    EXPECT_EQ(kit.log.take(), built);
    // The frame's and the permanent lines share the world lines' set; the screen lines have theirs.
    using Objects = std::vector<LineObject*>;
    // The comparison is ordered: the frame lines must come ahead of the permanent ones.
    EXPECT_EQ(Objects(kit.world->services().world_lines->line_objects.begin(),
                      kit.world->services().world_lines->line_objects.end()),
              (Objects{kit.world->services().frame_lines, kit.world->services().permanent_lines}));
    EXPECT_EQ(Objects(kit.world->services().screen_line_set->line_objects.begin(),
                      kit.world->services().screen_line_set->line_objects.end()),
              Objects{kit.world->services().screen_lines});
    // Nothing is in this set until someone asks for a line object drawn on top, as
    // create_line_object(true) does further down.
    EXPECT_TRUE(kit.world->services().no_depth_test_lines->line_objects.empty());
    EXPECT_NE(kit.world->services().brush_system, nullptr);
    EXPECT_EQ(test::allocators_named("brush_system"), scatter_systems + 1);
    EXPECT_NE(kit.world->services().gui_world, nullptr);
    EXPECT_NE(kit.world->services().baked_lighting, nullptr);
    EXPECT_NE(kit.world->services().terrain_decoration, nullptr);
    // These three are null because the kit was given no surface properties, no physics SDK and no
    // gui material; later tests supply each in turn.
    EXPECT_EQ(kit.world->services().decals, nullptr);
    EXPECT_EQ(kit.world->services().physics_world, nullptr);
    EXPECT_EQ(kit.world->services().debug_drawer->gui, nullptr);
    EXPECT_EQ(kit.world->services().debug_drawer->lines, kit.world->services().world_lines);
    // Frames count from 1, not 0.
    EXPECT_EQ(kit.world->current_frame(), 1u);
    kit.world.reset();
    EXPECT_EQ(kit.log.take(), taken_down);
    // Back at the starting count: the scatter system's allocator has gone with the world.
    EXPECT_EQ(test::allocators_named("brush_system"), scatter_systems);
}

// Units still in a world go with it, after its levels and scatter pools and before its other
// services, without their despawn events or any list upkeep; the render side hears of every twin.
TEST(World, UnitsStillThereGoWithTheWorldWithoutDespawnEvents) {
    test::WorldKit kit;
    kit.add_unit("units/crate", "node root\nnode lid parent=0\n");
    Unit* parent = kit.spawn("units/crate");
    Unit* child = kit.spawn("units/crate");
    ASSERT_TRUE(parent && child);
    // Linking and waking put the child in the linked and awake lists too, so the teardown meets a
    // unit that several lists still name.
    kit.world->link_unit(child, 0, parent, 1);
    kit.world->wake_unit(child, 3);
    // Drops the calls of building and spawning; what is taken after the reset is the teardown
    // alone.
    kit.log.take();
    kit.world.reset();
    Calls calls = kit.log.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Unit::trigger_unit_despawning"), 0);
    // The first scene graph to go marks where the units' teardown starts. One graph per unit makes
    // two from there on.
    auto first_unit_step = std::find(calls.begin(), calls.end(), "destroy scene_graph");
    ASSERT_NE(first_unit_step, calls.end());
    EXPECT_EQ(std::count(first_unit_step, calls.end(), "destroy scene_graph"), 2);
    // The terrain decoration's "custom" object is the first service to go in the list above, so
    // units ahead of it are ahead of the other services with render objects.
    EXPECT_LT(first_unit_step - calls.begin(),
              std::find(calls.begin(), calls.end(), "destroy custom") - calls.begin());
}

// Decals come with the settings' surface properties; the render side keeps their system until
// the world goes.
TEST(World, SurfacePropertiesBringDecals) {
    // The temporary kit lives to the end of the full expression, so its world is still there when
    // the pointer is read.
    EXPECT_EQ(test::WorldKit().world->services().decals, nullptr);
    WorldConfig config;
    config.surface_properties = IdHash64("surface").id;
    test::WorldKit kit(config);
    // Named but not loaded: decals that make none.
    ASSERT_NE(kit.world->services().decals, nullptr);
    EXPECT_EQ(kit.world->services().decals->decal_system(), nullptr);
    // The type needs its load and unload functions before a resource of that type is added below.
    ResourceType* type = kit.resources.manager().add_type(IdHash64("surface_properties").id);
    type->load = load_surface_properties_resource;
    type->unload = unload_surface_properties_resource;
    kit.add_material("decals", "material mud shader=d\n");
    kit.resources.add("surface_properties", "surface",
                      data_writer::write_surface_properties("materials decals\n"
                                                            "decal mud material=mud\n"));
    // The first world found no surface properties when it was built and does not pick them up
    // later, so a new one is made now that they are loaded.
    kit.rebuild();
    ASSERT_NE(kit.world->services().decals->decal_system(), nullptr);
    // Copied out because the decal system is gone after the reset, while its handle is still
    // needed to look for the twin.
    u32 handle = kit.world->services().decals->decal_system()->description.handle;
    kit.apply();
    RenderObject* twin = kit.render.world.object_for_handle(handle);
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->type_id, render_object_type_ids[render_type_custom]);
    kit.world.reset();
    // The removal is a message too: the twin stays until it is applied.
    kit.apply();
    EXPECT_EQ(kit.render.world.object_for_handle(handle), nullptr);
}

// A unit that goes leaves its decals before its baked lighting: in the stream the render side
// reads, the decal system's removal comes ahead of the mesh's baked-stream removal.
TEST(World, ADestroyedUnitLeavesItsDecalsBeforeItsBakedLighting) {
    WorldConfig config;
    config.surface_properties = IdHash64("surface").id;
    test::WorldKit kit(config);
    ResourceType* type = kit.resources.manager().add_type(IdHash64("surface_properties").id);
    type->load = load_surface_properties_resource;
    type->unload = unload_surface_properties_resource;
    kit.add_material("decals", "material mud shader=d\n");
    kit.add_material("units/world", "material stone shader=s\n");
    kit.resources.add("surface_properties", "surface",
                      data_writer::write_surface_properties("materials decals\n"
                                                            "decal mud material=mud\n"));
    // A 4 x 4 square of ground facing up, with its triangle tree and a second colour channel
    // (baked lighting binds that one).
    kit.add_unit("units/ground",
                 "node root\n"
                 "mesh vertices=-2,-2,0,1,2,-2,0,1,2,2,0,1,-2,2,0,1 stride=16 channel=0:2 "
                 "channel=5:4:1 indices=0,1,2,0,2,3 material=stone tree=1\n"
                 "mesh_template ground node=0 mesh=1 flags=1\n"
                 "default_material units/world\n");
    // Null because this test has no physics SDK to bring the unit's resource in with.
    bring_in_unit_resource(nullptr, kit.resource("units/ground"));
    kit.rebuild();
    ASSERT_NE(kit.world->services().decals->decal_system(), nullptr);
    Unit* unit = kit.spawn("units/ground");
    ASSERT_NE(unit, nullptr);
    unit->set_level_id(7); // as a level spawns it: baked lighting takes part
    kit.world->services().baked_lighting->add_unit(baked_unit_of(*unit));
    // Looking down from 1 above the origin.
    Matrix4x4 pose = Matrix4x4::identity();
    // Row 1 becomes (0, 0, -1) and row 2 (0, 1, 0), so the y axis points down at the ground. With
    // x left at (1, 0, 0), x cross y still gives z: a rotation, not a mirroring.
    pose.m[1][1] = 0.0f, pose.m[1][2] = -1.0f;
    pose.m[2][1] = 1.0f, pose.m[2][2] = 0.0f;
    pose.m[3][2] = 1.0f;
    const MeshObject* mesh = unit->mesh_list()[0];
    // The decal must really land on the mesh, or the destruction would have no decal to remove and
    // the order below would prove nothing.
    ASSERT_EQ(kit.world->services().decals->project_decal(unit_owner(*unit), &mesh, 1, pose,
                                                          {1, 2, 1}, IdHash32("mud").id, nullptr, 0,
                                                          false),
              0);
    // Both handles are read now, since the mesh does not outlive its unit.
    const u32 decal_system = kit.world->services().decals->decal_system()->description.handle;
    const u32 mesh_handle = mesh->link.handle;
    // Sends off the messages of the setup, so the buffer walked below is about the destruction.
    kit.apply();

    kit.world->destroy_unit(unit);
    // The object messages the stream carries, in order.
    const CommandBuffer& buffer = kit.render.writer.stream()->create_buffer();
    std::vector<std::string> messages;
    for (u32 read = 0; read < buffer.size();) {
        CommandRecordHeader header;
        // Headers and handles are copied out, not read through a cast pointer, as the buffer is
        // plain bytes.
        std::memcpy(&header, buffer.data() + read, sizeof header);
        u32 handle;
        // Read before the kind is known, so for other records these four bytes may be no handle at
        // all; that is why the kind is tested along with it.
        std::memcpy(&handle, buffer.data() + read + header.payload_offset + 4, 4);
        if (handle == decal_system && header.kind == decal_remove)
            messages.push_back("decal removed");
        else if (handle == mesh_handle && header.kind == mesh_remove_baked_lighting)
            messages.push_back("baked lighting removed");
        // Records start on multiples of 4: from 0, a size of 30 leads to 33 & ~3 = 32, and a size
        // of 32 stays at 32.
        read = (read + header.size + 3) & ~3u;
    }
    // A removal sent twice fails as well as one out of order.
    EXPECT_EQ(messages, (Calls{"decal removed", "baked lighting removed"}));
}

TEST(World, PhysicsWorldIsMadeUnlessPhysicsIsDisabled) {
    PhysicsSdk sdk(PhysxSettings{0, 0, 0, 0.0f});
    // The SDK is passed in both rounds, so the flag alone decides.
    for (u8 disabled : {0, 1}) {
        SCOPED_TRACE(int(disabled));
        WorldConfig config;
        config.disable_physics = disabled;
        test::WorldKit kit(config, &sdk);
        EXPECT_EQ(kit.world->services().physics_world == nullptr, disabled == 1);
    }
}

TEST(World, DebugDrawerMakesItsGuiOnlyWithTheGuiMaterial) {
    test::WorldKit kit;
    kit.add_material(DebugDrawer::gui_material, "material debug shader=gui\n");
    // The drawer looks for its material as the world is built; without this rebuild its gui would
    // stay null.
    kit.rebuild();
    const Gui* gui = kit.world->services().debug_drawer->gui;
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(gui->settings.debug_name, IdHash32("debug_drawer").id);
    EXPECT_EQ(gui->settings.screen, 1);
    EXPECT_EQ(gui->settings.output_width, 1024.0f);
    EXPECT_EQ(gui->settings.height, 100.0f);
    EXPECT_EQ(gui->settings.immediate, 1);
    EXPECT_NE(gui->material(IdHash32("debug").id), nullptr);
}

// The render step is the world's time less the render time of the call before: 1.5 - 0, then 2.0 -
// 1.5 = 0.5, then 0 when the time has not moved. These values are exact in binary, so equality
// holds.
TEST(World, RenderTimeCatchesUpWithTheWorldsTime) {
    test::WorldKit kit;
    World& world = *kit.world;
    world.set_elapsed_time(1.5f);
    EXPECT_EQ(world.update_render_time(), 1.5f);
    EXPECT_EQ(world.render_step_delta(), 1.5f);
    world.set_elapsed_time(2.0f);
    EXPECT_EQ(world.update_render_time(), 2.0f);
    EXPECT_EQ(world.render_step_delta(), 0.5f);
    EXPECT_EQ(world.update_render_time(), 2.0f);
    EXPECT_EQ(world.render_step_delta(), 0.0f);
}

TEST(World, ScriptLineObjectsGoBackToTheSetThatMadeThem) {
    test::WorldKit kit;
    World& world = *kit.world;
    LineObject* plain = world.create_line_object(false);
    LineObject* on_top = world.create_line_object(true);
    ASSERT_TRUE(plain && on_top);
    // The frame and permanent lines were there already, which makes three with the new one.
    EXPECT_EQ(world.services().world_lines->line_objects.size(), 3u);
    EXPECT_EQ(world.services().no_depth_test_lines->line_objects.size(), 1u);
    // The call is not told which set made the object; the world has to find the owner itself.
    world.destroy_line_object(on_top);
    EXPECT_EQ(world.services().no_depth_test_lines->line_objects.size(), 0u);
    // A second destroy finds no owner and changes nothing.
    world.destroy_line_object(on_top);
    world.destroy_line_object(plain);
    EXPECT_EQ(world.services().world_lines->line_objects.size(), 2u);
}

TEST(World, ShadingEnvironmentsTakeTheirResourceByName) {
    test::WorldKit kit;
    // No rebuild is needed in this test: the resource is looked up when an environment is created,
    // not when the world is built.
    ResourceType* type = kit.resources.manager().add_type(IdHash64("shading_environment").id);
    type->load = load_shading_environment_resource;
    type->unload = unload_shading_environment_resource;
    type->online = shading_environment_resource_online;
    kit.resources.add("shading_environment", "outdoor",
                      data_writer::write_shading_environment("context default\n"));
    World& world = *kit.world;
    ShadingEnvironment* environment = world.create_shading_environment(IdHash64("outdoor").id);
    ASSERT_NE(environment, nullptr);
    const ShadingEnvironmentResource* outdoor = environment->resource;
    EXPECT_EQ(outdoor, kit.resources.manager().find(IdHash64("shading_environment").id,
                                                    IdHash64("outdoor").id));
    // Guards the comparison above, which two null pointers would also pass.
    EXPECT_NE(outdoor, nullptr);
    // A zero name leaves the resource as it was.
    world.set_shading_environment(environment, 0);
    EXPECT_EQ(environment->resource, outdoor);
    world.destroy_shading_environment(environment);
    EXPECT_TRUE(world.shading_environment_list().empty());
}

} // namespace
} // namespace korvalin
