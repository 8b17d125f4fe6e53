// What the scripts ask of the application between frames: windows and their input, worlds, the
// sound master, and the physics defaults a world starts from.
#include "application/application.h"
#include "application/win32/window.h"
#include "renderer/render_interface.h"
#include "tests/application/application_harness.h"
#include "tests/support/doubles/recording_sound_system.h"
#include "tests/support/named_allocators.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

u32 input_listener_count(Window& window) {
    WindowListeners& l = window.listeners();
    return l.character.size() + l.key_down.size() + l.key_up.size() + l.button_down.size() +
           l.button_up.size() + l.wheel.size() + l.raw_motion.size() + l.cursor_position.size() +
           l.activation.size() + l.focus.size() + l.pen_pressure.size() + l.pen_proximity.size();
}

TEST(ApplicationWindows, OpenedWindowsHearInputAndCloseWithoutDisturbingTheOthers) {
    ApplicationHarness harness(bootable_project(), DataForm::unpacked, {});
    Application& app = harness.start();
    Window* main = app.services().main_window;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(app.window_render_ids().size(), 1u);

    Window* first = app.open_window("first", 10, 10, 320, 200);
    Window* second = app.open_window("second", -1, -1, 200, 100);
    Window* third = app.open_window("third", 30, 30, 100, 100);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->handle(), window::no_window);
    EXPECT_EQ(input_listener_count(*first), 12u);
    EXPECT_EQ(first->listeners().character.size(), 1u);
    EXPECT_EQ(app.window_render_ids().size(), 4u);

    // Connected twice, a window still loses every one of the input listeners.
    app.connect_input(second);
    EXPECT_EQ(input_listener_count(*second), 24u);
    app.disconnect_input(second);
    EXPECT_EQ(input_listener_count(*second), 0u);
    app.connect_input(nullptr);
    app.disconnect_input(nullptr);

    EXPECT_EQ(app.swap_chain_of_window(second), 2u);
    app.services().render_interface->flush();
    RecordingRenderDevice& device = *harness.machine.render_device;
    device.take();
    app.close_window(second);
    EXPECT_EQ(without_context_traffic(device.take()),
              std::vector<std::string>{"destroy_swap_chain 2"});
    std::vector<Window*> left(app.windows().begin(), app.windows().end());
    EXPECT_EQ(left, (std::vector<Window*>{main, first, third}));
    EXPECT_EQ(app.window_render_ids().size(), 3u);
    app.close_window(second); // closed already: nothing happens
    EXPECT_TRUE(device.take().empty());
    EXPECT_EQ(app.windows().size(), 3u);
    EXPECT_EQ(app.swap_chain_of_window(second), 0u);

    // A frame presents every swap chain left, then the windows go with the application.
    EXPECT_TRUE(app.frame());
    app.services().render_interface->flush();
    EXPECT_EQ(device.calls_starting({"present"}),
              (std::vector<std::string>{"present 0", "present 1", "present 3"}));
}

TEST(ApplicationWorlds, WorldsKeepTheirOrderAndThoseTheScriptsLeaveGoAfterTheGame) {
    Project project = bootable_project();
    project.settings += "physx = { win32 = { step_frequency = 30 } }\n";
    ApplicationHarness harness(project);
    Application& app = harness.start();
    EXPECT_EQ(app.world_defaults().step_frequency, 30);

    // Scatter systems alive, one per world.
    u32 before = allocators_named("brush_system");
    u32 app_worlds = u32(app.worlds().size());
    WorldConfig config = app.world_defaults();
    World* a = app.new_world(nullptr, config);
    World* b = app.new_world(nullptr, config);
    World* c = app.new_world(nullptr, config);
    // Each world brings up its scatter system and physics world, and takes them down with itself.
    for (World* world : {a, b, c}) {
        EXPECT_NE(world->scatter(), nullptr);
        EXPECT_NE(world->physics(), nullptr);
    }
    EXPECT_EQ(allocators_named("brush_system"), before + 3);
    app.release_world(b);
    EXPECT_EQ(allocators_named("brush_system"), before + 2);
    std::vector<World*> left(app.worlds().begin(), app.worlds().end());
    EXPECT_EQ(left, (std::vector<World*>{a, c}));

    // The scripts' worlds outlive the game, since nothing is left to release them once it is
    // gone; they go before physics, which a world's own physics world would otherwise outlive
    // (the address sanitiser sees that).
    bool seen = false;
    u32 while_the_game_goes = 0;
    RecordingGame::observer = [&](Application& application, const std::string& call) {
        if (call != "Game::~Game")
            return;
        seen = true;
        std::vector<World*> held(application.worlds().begin(), application.worlds().end());
        EXPECT_EQ(held, (std::vector<World*>{a, c}));
        EXPECT_NE(application.services().physics_sdk, nullptr);
        while_the_game_goes = allocators_named("brush_system");
    };
    harness.stop();
    RecordingGame::observer = nullptr;
    EXPECT_TRUE(seen);
    EXPECT_EQ(while_the_game_goes, before + 2);
    EXPECT_EQ(allocators_named("brush_system"), before - app_worlds);
}

TEST(ApplicationSound, SoundSystemIsBuiltOnlyFromALoadedMaster) {
    const struct {
        const char* settings;
        bool master_in_data;
        bool built;
    } cases[] = {
        {"", true, false},
        {"orvella = \"\"", true, false},
        {"orvella = \"music\"", true, true},
        {"orvella = \"music\"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.settings << " " << c.master_in_data);
        Project project = bootable_project();
        project.settings += c.settings;
        if (c.master_in_data)
            project.packages[1].resources.push_back(project_resource("orvella_master", "music"));
        ApplicationHarness harness(project);
        SoundSystemRecorder sound;
        Application& app = harness.start();
        EXPECT_EQ(app.services().sound_system != nullptr, c.built);
        // An empty name leaves no sound system and builds none.
        app.load_sound_master(IdHash64());
        EXPECT_EQ(app.services().sound_system, nullptr);
    }
}

} // namespace
} // namespace korvalin::test
