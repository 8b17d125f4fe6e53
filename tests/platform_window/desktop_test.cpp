#include "platform/window/desktop.h"
#include "tests/platform_window/test_window_class.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace korvalin::window {
namespace {

using test::Received;
using test::received;

Desktop two_adapters() {
    Desktop fake;
    DisplayAdapter first{"first adapter", {}};
    first.outputs.push_back({"primary",
                             {0, 0, 2560, 1440},
                             {{1280, 720, 60, 1}, {2560, 1440, 144, 1}, {1920, 1080, 60, 1}}});
    first.outputs.push_back({"no modes", {0, 1440, 800, 2040}, {}});
    DisplayAdapter second{"second adapter", {}};
    second.outputs.push_back({"side", {2560, 0, 4480, 1080}, {{1920, 1080, 60000, 1001}}});
    fake.adapters = {first, second};
    return fake;
}

class FakeDesktop : public testing::Test {
protected:
    void SetUp() override {
        Desktop fake = two_adapters();
        set_desktop(&fake);
    }
    void TearDown() override { set_desktop(nullptr); }
};

TEST_F(FakeDesktop, AdaptersOutputsAndModes) {
    EXPECT_EQ(system_metric(SystemMetric::screen_width), 2560);
    EXPECT_EQ(system_metric(SystemMetric::screen_height), 1440);
    ASSERT_EQ(desktop().adapters.size(), 2u);
    const DisplayOutput* side = display_output(1, 0);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->modes[0], (DisplayMode{1920, 1080, 60000, 1001}));

    struct Case {
        uint32_t adapter, output;
        bool found;
        uint32_t width, height;
    };
    for (Case c : {Case{0, 0, true, 2560, 1440}, Case{1, 0, true, 1920, 1080},
                   Case{0, 1, false, 0, 0}, Case{1, 1, false, 0, 0}, Case{2, 0, false, 0, 0}}) {
        uint32_t width = 0, height = 0;
        EXPECT_EQ(largest_display_mode(c.adapter, c.output, width, height), c.found)
            << c.adapter << "/" << c.output;
        if (c.found) {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
    }
}

TEST_F(FakeDesktop, FullscreenCoversTheOutputAndGivesTheWindowedAreaBack) {
    WindowHandle h = test::make_window(100, 100, 640, 480);
    WindowHandle child = create_window(test::test_class(), "", style::child, 0, 0, 5, 5, h);
    test::drain();

    ASSERT_TRUE(set_fullscreen(h, true, 1, 0));
    EXPECT_TRUE(is_fullscreen(h));
    EXPECT_EQ(client_to_screen(h, {0, 0}), (Point{2560, 0}));
    EXPECT_EQ(received(), (std::vector<Received>{
                              {h, msg::move, 0, make_point_param(2560, 0)},
                              {h, msg::size, size_restored, int64_t(make_word_pair(1920, 1080))}}));
    // What SDL's own display reports meanwhile does not move a fullscreen window.
    test::drain();
    EXPECT_EQ(client_to_screen(h, {0, 0}), (Point{2560, 0}));
    EXPECT_EQ(client_rect(h), (Rect{0, 0, 1920, 1080}));
    ASSERT_TRUE(set_fullscreen(h, false, 0, 0));
    EXPECT_FALSE(is_fullscreen(h));
    EXPECT_EQ(client_rect(h), (Rect{0, 0, 640, 480}));
    EXPECT_EQ(client_to_screen(h, {0, 0}), (Point{100, 100}));

    EXPECT_FALSE(set_fullscreen(h, true, 0, 7));
    EXPECT_FALSE(set_fullscreen(child, true, 0, 0));
    EXPECT_FALSE(is_fullscreen(h));
    destroy_window(h);
}

TEST(Desktop, TheRealDesktopHasAPrimaryOutputWithModes) {
    // SDL's dummy driver, whatever display the host has or lacks: it reports one output.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    set_desktop(nullptr);
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(largest_display_mode(0, 0, width, height));
    EXPECT_GT(width, 0u);
    EXPECT_EQ(system_metric(SystemMetric::screen_width), display_output(0, 0)->desktop.width());
}

} // namespace
} // namespace korvalin::window
