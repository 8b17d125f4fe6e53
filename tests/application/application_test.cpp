// Application start-up and shutdown: the order in which the services come up and go down, the
// thread pool's size, the Steam switch, the resource types, and the settings start-up cannot do
// without.
#include "application/application.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "input/input_controller.h"
#include "input/input_manager.h"
#include "input/pad_library.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "platform/physx/foundation.h"
#include "render_objects/bink_allocator.h"
#include "renderer/render_interface.h"
#include "resource/dlc_list.h"
#include "resource/resource_manager.h"
#include "script/save_system.h"
#include "tests/application/application_harness.h"
#include "tests/support/name_ids.h"
#include "tests/support/temp_directory.h"
#include "world/level_resource.h"
#include "world/unit_resource.h"

#include <gtest/gtest.h>

#include <utility>

namespace korvalin::test {
namespace {

using Calls = std::vector<std::string>;

TEST(ApplicationStartUp, ServicesComeUpInOrderAndGoDownInReverse) {
    // Rendering on: the renderer's commands reach the machine's recording device in order.
    TempDirectory saves;
    Project project = bootable_project();
    project.settings += "win32 = { save_dir = \"" + (saves / "saves") + "\" }\n";
    ApplicationHarness harness(project, DataForm::unpacked, {});
    constexpr u32 left_arrow = 37;
    int frames = 0;
    // The game's calls, each after the device's lines since the call before.
    Calls seen;
    auto device_lines = [&harness, &seen] {
        if (RecordingRenderDevice* device = harness.machine.render_device) {
            for (const std::string& line : without_context_traffic(device->take()))
                seen.push_back(line);
        }
    };
    // What the services that report nothing have done by the time the game sees them.
    RecordingGame::observer = [&](Application& app, const std::string& call) {
        device_lines();
        seen.push_back(call);
        if (call == "Game::Game") {
            EXPECT_EQ(thread_registry(), app.services().thread_registry);
            ASSERT_NE(app.services().resource_manager, nullptr);
            EXPECT_TRUE(app.services().resource_manager->has_type(id64("ugg")));
            EXPECT_TRUE(app.services().packages->empty());
            EXPECT_NE(DlcList::instance(), nullptr);
            EXPECT_NE(bink_internal_allocator(), nullptr);
            EXPECT_NE(app.services().mod_manager, nullptr);
            EXPECT_EQ(app.services().render_interface, nullptr);
            EXPECT_EQ(app.services().physics_sdk, nullptr);
        } else if (call == "Game::setup") {
            EXPECT_EQ(app.services().render_interface, nullptr);
        } else if (call == "Game::init") {
            // The render configuration was asked for with the renderer.
            ASSERT_NE(app.services().render_interface, nullptr);
            EXPECT_NE(app.services().render_interface->config().render_config_name(), 0u);
            ASSERT_NE(app.services().physics_sdk, nullptr);
            EXPECT_NE(app.services().physics_sdk->physics(), nullptr);
            EXPECT_EQ(app.services().packages->size(), 2u);
            EXPECT_TRUE(app.services().resource_manager->has(id64("lua"), id64("boot")));
            EXPECT_NE(global_physics_properties(), nullptr);
            EXPECT_NE(app.services().network, nullptr);
            EXPECT_NE(save_system(), nullptr);
            // The pad library ran before the input manager was built, for its first pad holds
            // port 1.
            ASSERT_NE(app.services().input, nullptr);
            EXPECT_EQ(pad_open(1, 0, 0), pad_port_already_open);
            // The engine runs, and the stopwatches below the application read its machine.
            EXPECT_TRUE(engine_running());
            u64 stamp = 0;
            timer_elapsed_seconds(stamp);
            EXPECT_EQ(stamp, harness.machine.now);
        } else if (call == "Game::update") {
            // The input polled before the game's step: a key that went down before the first
            // frame reads pressed in that frame, and no longer in the next.
            EXPECT_EQ(app.services().input->keyboard->is_pressed(left_arrow), frames == 0);
        } else if (call == "Game::~Game") {
            // The script's shutdown still sees every service.
            EXPECT_EQ(app.services().packages->size(), 2u);
            EXPECT_NE(app.services().network, nullptr);
            EXPECT_NE(save_system(), nullptr);
            EXPECT_NE(app.services().input, nullptr);
            EXPECT_NE(physx::get_foundation(), nullptr);
            // The renderer, its configuration and the main window's swap chain still stand.
            ASSERT_NE(app.services().render_interface, nullptr);
            EXPECT_NE(app.services().render_interface->config().render_config_name(), 0u);
        }
    };
    Application& app = harness.start();
    // The device is initialised and the main window gets its swap chain while start-up waits.
    Calls start_up = {"Game::Game", "Game::setup", "initialize", "create_swap_chain 0",
                      "Game::init"};
    EXPECT_EQ(std::exchange(seen, {}), start_up);

    // Each frame: the script's render step, then a present per window and the end of the frame,
    // which the render thread runs after what the main thread recorded before. A frame waits for
    // the render thread to finish the frame before it, so at most one frame is in flight.
    Calls frame = {"Game::update", "Game::render", "present 0", "clear_render_targets"};
    InputManager::on_key(app.services().input, left_arrow, 1, 0x4B, true, false);
    for (; frames < 2; ++frames) {
        EXPECT_TRUE(app.frame());
        app.services().render_interface->flush();
        device_lines();
        EXPECT_EQ(std::exchange(seen, {}), frame);
    }

    // The device goes with the renderer: it leaves its last lines behind.
    Calls last_device_lines;
    harness.machine.render_device->last_calls = &last_device_lines;
    harness.stop();
    EXPECT_EQ(seen, Calls{"Game::~Game"});
    EXPECT_EQ(without_context_traffic(last_device_lines), Calls{"destroy_swap_chain 0"});
    EXPECT_EQ(pad_open(1, 0, 0), pad_not_initialised) << "the pad library stopped";
    EXPECT_EQ(DlcList::instance(), nullptr);
    EXPECT_EQ(bink_internal_allocator(), nullptr);
    EXPECT_EQ(save_system(), nullptr);
    EXPECT_EQ(physx::get_foundation(), nullptr) << "physics stopped with the application";
    EXPECT_EQ(thread_registry(), nullptr);
    EXPECT_EQ(global_physics_properties(), nullptr);
    EXPECT_FALSE(engine_running());
    EXPECT_EQ(set_tick_source(nullptr), nullptr) << "the machine's counter is uninstalled";
}

TEST(ApplicationStartUp, PoolLeavesTwoProcessorsToTheMainAndRenderThreads) {
    const struct {
        u32 processors;
        u32 workers;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processors);
        ApplicationHarness harness(bootable_project());
        harness.machine.processors = c.processors;
        Application& app = harness.start();
        EXPECT_EQ(app.processor_count(), c.processors);
        // The pool counts the main thread, which helps while it waits, among its workers.
        EXPECT_EQ(app.services().thread_pool->worker_count(), c.workers + 1);
    }
}

TEST(ApplicationStartUp, OnlyABooleanFalseTurnsSteamOff) {
    const struct {
        const char* settings;
        bool setup;
    } cases[] = {
        {"steam = { enabled = false }", false},
        {"steam = { enabled = 0 }", true},
        {"steam = { enabled = true }", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Project project = bootable_project();
        project.settings += c.settings;
        ApplicationHarness harness(project);
        bool setup = false;
        RecordingGame::observer = [&](Application&, const std::string& call) {
            setup = setup || call == "Game::setup";
        };
        harness.start();
        EXPECT_EQ(setup, c.setup);
    }
}

TEST(ApplicationStartUp, EveryEngineResourceTypeHasItsOwnersCallbacks) {
    ApplicationHarness harness(bootable_project());
    Application& app = harness.start();
    ResourceManager& manager = *app.services().resource_manager;

    for (const char* name : {"config",
                             "render_config",
                             "unit",
                             "shader_library_group",
                             "shader_library",
                             "shader",
                             "texture",
                             "material",
                             "animation",
                             "animation_curves",
                             "bones",
                             "state_machine",
                             "lua",
                             "physics_properties",
                             "package",
                             "particles",
                             "wav",
                             "sound_environment",
                             "font",
                             "level",
                             "spu_job",
                             "data",
                             "shading_environment",
                             "strings",
                             "network_config",
                             "mouse_cursor",
                             "orvella_bank",
                             "orvella_master",
                             "flow",
                             "surface_properties",
                             "baked_lighting",
                             "ivf",
                             "bik",
                             "vector_field",
                             "apb",
                             "xml",
                             "ugg"})
        EXPECT_TRUE(manager.has_type(id64(name))) << name;

    // Types without callbacks are read raw into the manager's own memory.
    const ResourceType* raw = manager.type_record(id64("lua"));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->load, nullptr);
    EXPECT_EQ(raw->user, nullptr);
    EXPECT_EQ(raw->allocator, &manager.allocator());

    const ResourceType* unit = manager.type_record(id64("unit"));
    EXPECT_EQ(unit->load, &load_unit_resource);
    EXPECT_EQ(unit->unload, &unload_unit_resource);
    EXPECT_EQ(unit->bring_in, &bring_in_unit_resource);
    EXPECT_EQ(unit->bring_out, &bring_out_unit_resource);
    EXPECT_EQ(unit->online, &online_unit_resource);
    // Units find the physics SDK through the application's field when they are brought in.
    ASSERT_NE(unit->user, nullptr);
    EXPECT_EQ(*static_cast<PhysicsSdk**>(unit->user), app.services().physics_sdk);
    EXPECT_STREQ(unit->allocator->name(), "unit resources");

    const ResourceType* level = manager.type_record(id64("level"));
    EXPECT_EQ(level->bring_in, &bring_in_level_resource);
    EXPECT_EQ(level->online, nullptr);
    // Levels bring in their embedded geometries' physics meshes as units do.
    ASSERT_NE(level->user, nullptr);
    EXPECT_EQ(*static_cast<PhysicsSdk**>(level->user), app.services().physics_sdk);
    EXPECT_EQ(level->allocator, &manager.allocator());

    EXPECT_STREQ(manager.type_record(id64("orvella_bank"))->allocator->name(), "sound resources");
    EXPECT_EQ(manager.type_record(id64("orvella_bank"))->load, nullptr);

    // A shader reads the renderer through the application's field, which exists only later.
    const ResourceType* shader = manager.type_record(id64("shader"));
    ASSERT_NE(shader->user, nullptr);
    EXPECT_EQ(*static_cast<RenderInterface**>(shader->user), app.services().render_interface);

    for (const char* name : {"material", "shading_environment"})
        EXPECT_NE(manager.type_record(id64(name))->online, nullptr) << name;
    for (const char* name : {"shader_library_group", "shader_library", "texture", "state_machine",
                             "physics_properties", "package", "font", "network_config",
                             "mouse_cursor", "surface_properties", "baked_lighting"}) {
        const ResourceType* type = manager.type_record(id64(name));
        EXPECT_NE(type->load, nullptr) << name;
        EXPECT_NE(type->unload, nullptr) << name;
        EXPECT_EQ(type->bring_in, nullptr) << name;
    }
}

TEST(ApplicationStartUpDeathTest, SettingsWithoutWhatStartUpNeedsEndTheProgramNamingTheKey) {
    const std::string script = "boot_script = \"boot\"\n";
    const std::string package = "boot_package = \"boot\"\n";
    const std::string render = "render_config = \"core/render\"\n";
    const struct {
        std::string settings;
        const char* message;
    } cases[] = {
        {package + render, "\"boot_script\" must name"},
        {script + package, "\"render_config\" must name"},
        {script + package + "render_config = 3\n", "\"render_config\" must name"},
        {script + render, "\"boot_package\" must name"},
        {script + render + "boot_package = \"\"\n", "\"boot_package\" must name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Project project = bootable_project();
        project.settings = c.settings;
        ApplicationHarness harness(project);
        EXPECT_EXIT(harness.start(), testing::ExitedWithCode(1), c.message);
    }
}

} // namespace
} // namespace korvalin::test
