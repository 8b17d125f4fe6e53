// The display adapter list made through the graphics layer (the recording double's adapters, a
// fake desktop's outputs and modes), the DisplayAdapter table reading it, and the largest mode
// the window set-up asks for.
#include "foundation/memory/memory_globals.h"
#include "platform/window/desktop.h"
#include "renderer/d3d11/display_adapter_script.h"
#include "renderer/d3d11/display_adapters.h"
#include "script/lua_environment.h"
#include "tests/support/doubles/recording_d3d11.h"
#include "tests/support/lua_run.h"
#include "tests/support/window_layer_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvalin {
namespace {

using Sizes = std::vector<std::pair<u32, u32>>;

class DisplayAdapters : public testing::Test {
protected:
    DisplayAdapters() {
        // The first output reports 1920 x 1080 at two refresh rates in a row, and again after
        // another size; the second adapter has no outputs.
        window::DisplayAdapter first{"first", {}};
        first.outputs.push_back(
            {"left",
             {0, 0, 1920, 1080},
             {{1920, 1080, 60, 1}, {1920, 1080, 59, 1}, {1280, 720, 60, 1}, {1920, 1080, 50, 1}}});
        first.outputs.push_back(
            {"right", {1920, 0, 3520, 1200}, {{1920, 1080, 60, 1}, {1600, 1200, 60, 1}}});
        window::DisplayAdapter third{"third", {}};
        third.outputs.push_back({"only", {3520, 0, 4800, 1024}, {{1280, 1024, 75, 1}}});
        desktop_.adapters = {first, {"second", {}}, third};
        window::set_desktop(&desktop_);
        backend.adapters = {{"Fast \xc3\xa9"
                             "cran adapter"},
                            {"Headless adapter"},
                            {"Third"}};
        enumerate_display_adapters(list);
    }
    ~DisplayAdapters() override { window::set_desktop(nullptr); }

    Sizes modes(u32 adapter, u32 output) const {
        Sizes out;
        for (const DisplayMode& mode : list[adapter].outputs[output])
            out.push_back({mode.width, mode.height});
        return out;
    }

    window::Desktop desktop_;
    test::RecordingD3D11 backend;
    Array<DisplayAdapterInfo> list{default_allocator()};
};

TEST_F(DisplayAdapters, EveryAdapterWithItsOutputsAndTheirSizes) {
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].name.c_str(), "Fast \xc3\xa9"
                                       "cran adapter")
        << "UTF-8 taken as it is";
    ASSERT_EQ(list[0].outputs.size(), 2u);
    // Neighbours of one size are one mode; the same size after another stays.
    EXPECT_EQ(modes(0, 0), (Sizes{{1920, 1080}, {1280, 720}, {1920, 1080}}));
    EXPECT_EQ(modes(0, 1), (Sizes{{1920, 1080}, {1600, 1200}}));
    EXPECT_STREQ(list[1].name.c_str(), "Headless adapter");
    EXPECT_EQ(list[1].outputs.size(), 0u);
    EXPECT_EQ(modes(2, 0), (Sizes{{1280, 1024}}));

    // The largest width and the largest height each on its own; nothing for a missing output.
    u32 width = 7, height = 7;
    EXPECT_TRUE(max_display_resolution(width, height, 0, 1));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1920u, 1200u));
    width = height = 7;
    EXPECT_FALSE(max_display_resolution(width, height, 1, 0));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(7u, 7u));
}

TEST_F(DisplayAdapters, TheScriptTableReadsTheListAndRefusesIndicesOutsideIt) {
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    register_display_adapter_script_api(lua, &list);
    auto eval = [&](const std::string& expression) {
        return test::eval_lua(lua, expression, "tostring");
    };
    struct Case {
        const char* expression;
        const char* result; // or the start of the error's text after "error: "
    };
    const Case cases[] = {
        {"DisplayAdapter.num_adapters()", "3"},
        {"DisplayAdapter.num_outputs(0)", "2"},
        {"DisplayAdapter.num_outputs(1)", "0"},
        {"DisplayAdapter.num_modes(0, 0)", "3"},
        {"select(1, DisplayAdapter.mode(0, 1, 1))", "1600"},
        {"select(2, DisplayAdapter.mode(0, 1, 1))", "1200"},
        {"DisplayAdapter.name(1)", "Headless adapter"},
        {"Korvalin.DisplayAdapter.name(2)", "Third"},
        {"DisplayAdapter.name(3)", "DisplayAdapter.name: argument 1 must be an adapter index"},
        {"DisplayAdapter.num_outputs(-1)",
         "DisplayAdapter.num_outputs: argument 1 must be an adapter index"},
        {"DisplayAdapter.num_outputs(nil)",
         "DisplayAdapter.num_outputs: argument 1 must be an adapter index"},
        {"DisplayAdapter.num_modes(1, 0)",
         "DisplayAdapter.num_modes: argument 2 must be an output index of the adapter"},
        {"DisplayAdapter.mode(0, 0, 3)",
         "DisplayAdapter.mode: argument 3 must be a mode index of the output"},
        {"DisplayAdapter.mode(0, 0, 0/0)",
         "DisplayAdapter.mode: argument 3 must be a mode index of the output"},
    };
    for (const Case& c : cases) {
        std::string got = eval(c.expression);
        if (got.rfind("error: ", 0) == 0)
            EXPECT_NE(got.find(c.result), std::string::npos) << c.expression << ": " << got;
        else
            EXPECT_EQ(got, c.result) << c.expression;
    }

    // Without a list (no rendering) there are no adapters to ask about.
    LuaEnvironment empty{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    register_display_adapter_script_api(empty, nullptr);
    EXPECT_EQ(test::eval_lua(empty, "DisplayAdapter.num_adapters()", "tostring"), "0");
    EXPECT_THAT(test::eval_lua(empty, "DisplayAdapter.name(0)", "tostring"),
                testing::HasSubstr("argument 1 must be an adapter index"));
}

} // namespace
} // namespace korvalin
