// The Color and LineObject tables: colours as quaternion temporaries, the primitives scripts add,
// and dispatch through the world that made the line object.
#include "render_objects/render_objects_script_api.h"
#include "renderer/twins/line_object.h"
#include "renderer/twins/line_object_set.h"
#include "renderer/twins/render_line_object_set.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "world/world.h"
#include "world/world_script.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvalin {
namespace {

// Only the world list is real state here; every other answer is a constant. release_world does
// nothing because the kits own both worlds and the fixture's destructor frees them.
class Host final : public WorldScriptHost {
public:
    const Array<World*>& worlds() const override { return listed; }
    f32 game_dt() const override { return 0.25f; }
    f32 frame_time() const override { return 0.25f; }
    void back_buffer_size(u32& width, u32& height) const override { width = height = 0; }
    const char* default_shading_environment() const override { return nullptr; }
    void release_world(World&) const override {}

    Array<World*> listed{default_allocator()};
};

// Two worlds share one Lua environment, as the globals w and other, so a test can hand a line
// object of one world to the other and see it refused.
struct LineScript : ::testing::Test {
    LineScript() {
        // The environment is built after the kit, from the kit's resource manager, so the kit can
        // only be pointed at it here, once both exist.
        kit.environment = &environment;
        host.listed.push_back(kit.world.get());
        host.listed.push_back(other.world.get());
        register_math_tables(environment);
        register_world_script_api(environment, host);
        register_line_object_script_api(environment);
        register_color_script_api(environment);
        // The push leaves one value on the Lua stack and lua_setglobal pops it, so each pair of
        // calls leaves the stack as it was.
        push_script_object(environment.state(), "World", kit.world.get());
        lua_setglobal(environment.state(), "w");
        push_script_object(environment.state(), "World", other.world.get());
        lua_setglobal(environment.state(), "other");
    }
    // Members are destroyed in reverse order, which would take the host and the environment away
    // before the kits. Both worlds are therefore reset in the body, while everything they were
    // registered with is still alive.
    ~LineScript() override {
        kit.world.reset();
        other.world.reset();
    }

    std::string run(const std::string& source) { return test::run_lua(environment, source); }
    // The value goes through Lua's tostring, so a nil comes back as the text "nil" and can be
    // compared like any other result.
    std::string eval(const std::string& expression) {
        return test::eval_lua(environment, expression, "tostring");
    }
    // The line object a script global holds.
    LineObject* lines(const char* global) {
        // The tag asks for a line object's record, which is what makes the cast from void* below
        // valid. The pop balances lua_getglobal; the Lua global goes on holding the handle.
        lua_State* L = environment.state();
        lua_getglobal(L, global);
        void* record = script_handle_record(L, -1, script_type_tag::line_object);
        lua_pop(L, 1);
        return static_cast<LineObject*>(record);
    }

    test::WorldKit kit;
    test::WorldKit other;
    LuaEnvironment environment{default_allocator(), &kit.resources.manager(),
                               LuaEnvironmentSettings()};
    Host host;
};

TEST_F(LineScript, ColoursAreAlphaRedGreenBlueNeverClamped) {
    // Each expected string reads alpha, red, green, blue. Three arguments to Color leave alpha at
    // 255, four put it first. A single number given to multiply scales alpha alone (200 * 0.5 =
    // 100, the rest unchanged), while four numbers or a second colour scale part by part. The
    // normalised forms take alpha last and scale by 255, so 0.2 becomes 51. Results such as 510,
    // 127.5 and -3 stay as they are, neither clamped nor rounded.
    const std::pair<const char*, const char*> cases[] = {
        {"Color(255, 0, 0)", "255 255 0 0"},
        {"Color(128, 255, 0, 0)", "128 255 0 0"},
        {"Color.multiply(Color(200, 100, 50, 10), 0.5)", "100 100 50 10"},
        {"Color.multiply(Color(200, 100, 50, 10), 1, 0.5, 0.5, 0.5)", "200 50 25 5"},
        {"Color.multiply(Color(200, 100, 50, 10), Color(0.5, 2, 1, 0))", "100 200 50 0"},
        {"Color.multiply(Color.white(), 2)", "510 255 255 255"},
        {"Color.from_normalized_rgba(1, 0, 0)", "255 255 0 0"},
        {"Color.from_normalized_rgba(0, 1, 0, 0.5)", "127.5 0 255 0"},
        {"Color.from_normalized_rgba(Quaternion.from_elements(0, 0, 1, 0.2))", "51 0 0 255"},
        {"Color.lerp(Color.black(0), Color(100, 200, 50, 10), 0.5)", "50 100 25 5"},
        {"Color.black()", "255 0 0 0"},
        {"Color.set_g(Color.white(7), -3)", "7 255 -3 255"},
    };
    // The accessors are read one by one, so the check doesn't depend on how a colour lies in its
    // quaternion. %g drops trailing zeros, which lets 255 and 127.5 be matched as plain text.
    ASSERT_EQ(run("function parts(c)\n"
                  "  return string.format('%g %g %g %g', Color.get_a(c), Color.get_r(c),\n"
                  "                       Color.get_g(c), Color.get_b(c))\n"
                  "end"),
              "");
    for (const auto& [colour, parts] : cases)
        EXPECT_EQ(eval("parts(" + std::string(colour) + ")"), parts) << colour;
    // Back to a quaternion (r, g, b, a) of fractions.
    EXPECT_EQ(eval("string.format('%.4f %.4f %.4f %.4f', "
                   "Quaternion.to_elements(Color.to_normalized_rgba("
                   "Color.from_normalized_rgba(1, 0, 0))))"),
              "1.0000 0.0000 0.0000 1.0000");
}

TEST_F(LineScript, PrimitivesTakeTheirDefaultsAndPackTheirColours) {
    ASSERT_EQ(run("lines = World.create_line_object(w)"), "");
    // One reference serves the whole test: the script calls below add to this same object, and
    // even the reset at the end empties it without replacing it.
    LineObject& object = *lines("lines");
    // The second member is the number of lines the call adds. A sphere gives 3 * 40 + 6 * (39 + 35
    // + 26) = 720: three full circles of 40, then six sets of smaller rings. The ring counts agree
    // with 40 * sqrt(1 - (k / 4)^2) rounded, for k of 1, 2 and 3. With a sixth argument of 1 only
    // the three full circles remain. The capsule adds 20 lines between two caps of 620 each, 1260
    // in all.
    const struct {
        const char* call;
        u32 lines;
    } cases[] = {
        {"LineObject.add_line(lines, Color(255, 0, 0), Vector3(0, 0, 0), Vector3(1, 0, 0))", 1},
        {"LineObject.add_circle(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, Vector3(0, 0, 1))",
         40},
        {"LineObject.add_circle(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 6)",
         6},
        {"LineObject.add_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 2)",
         3 * 40 + 6 * (39 + 35 + 26)},
        {"LineObject.add_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 2, 40, 1)", 3 * 40},
        {"LineObject.add_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 2, 40, 4, 1)", 0},
        {"LineObject.add_half_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 2, "
         "Vector3(0, 0, 1), 40, 1, 0)",
         0},
        {"LineObject.add_box(lines, Color(1, 2, 3), Matrix4x4.identity(), Vector3(1, 2, 3))",
         12},
        {"LineObject.add_capsule(lines, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 2), 1, "
         "40, 1, 20)",
         20 + 2 * (3 * 40 + 5 * (39 + 35 + 26))},
        {"LineObject.add_capsule(lines, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 2), 1, "
         "40, 8, 20, 1)",
         0},
        {"LineObject.add_cone(lines, Color(1, 2, 3), Vector3(0, 0, 1), Vector3(0, 0, 0), 1)", 60},
        {"LineObject.add_axes(lines, Matrix4x4.identity())", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // Lines pile up in the one object from row to row, so each row is judged by the growth
        // since its own start. The checks after the loop rely on that pile: index 0 is the first
        // row's line and index 1 begins the circle.
        u32 before = object.lines.size();
        ASSERT_EQ(run(c.call), "");
        EXPECT_EQ(object.lines.size() - before, c.lines);
    }
    // Colours are packed with alpha in the top byte, then red, green and blue: Color(255, 0, 0)
    // gives FF FF 00 00, and Color(1, 2, 3) gives FF 01 02 03.
    EXPECT_EQ(object.lines[0].colour, 0xFFFF0000u);
    EXPECT_EQ(object.lines[1].colour, 0xFF010203u);
    // Axes without a length are a unit long.
    const Line& z_axis = object.lines[object.lines.size() - 1];
    // The axes are the last row of the table and z is the last of their three lines, so adding a
    // row after them would break this check.
    EXPECT_EQ(z_axis.to.z - z_axis.from.z, 1.0f);
    EXPECT_EQ(z_axis.colour, 0xFF0000FFu);
    ASSERT_EQ(run("LineObject.reset(lines)"), "");
    EXPECT_TRUE(object.lines.empty());
}

// Every count becomes that many lines (or rings of them) at once: one past the bound is
// refused with an error naming the function, the argument and the bound, and adds nothing; the
// bound itself draws.
TEST_F(LineScript, CountsPastTheBoundAreRefused) {
    ASSERT_EQ(run("lines = World.create_line_object(w)"), "");
    LineObject& object = *lines("lines");
    // Arguments are numbered from 1 and the line object is the first, so a circle's count is
    // argument 6. The value 1e300 fits no integer type, yet it has to meet the same bound and the
    // same message as 513.
    const std::pair<const char*, const char*> refused[] = {
        {"LineObject.add_circle(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, Vector3(0, 0, 1), "
         "2147483647)",
         "LineObject.add_circle: argument 6 must be a count of at most 512"},
        {"LineObject.add_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, 40, 513)",
         "LineObject.add_sphere: argument 6 must be a count of at most 512"},
        {"LineObject.add_half_sphere(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, "
         "Vector3(0, 0, 1), 513)",
         "LineObject.add_half_sphere: argument 6 must be a count of at most 512"},
        {"LineObject.add_capsule(lines, Color(1, 2, 3), Vector3(0, 0, 0), Vector3(0, 0, 2), 1, "
         "40, 8, 1e300)",
         "LineObject.add_capsule: argument 8 must be a count of at most 512"},
        {"LineObject.add_cone(lines, Color(1, 2, 3), Vector3(0, 0, 1), Vector3(0, 0, 0), 1, 40, "
         "513)",
         "LineObject.add_cone: argument 7 must be a count of at most 512"},
    };
    for (const auto& [call, error] : refused) {
        std::string result = run(call);
        EXPECT_NE(result.find(error), std::string::npos) << call << ": " << result;
    }
    // Looked at once after all the refusals: a call that drew some lines before raising its error
    // would show up here.
    EXPECT_TRUE(object.lines.empty());
    ASSERT_EQ(run("LineObject.add_circle(lines, Color(1, 2, 3), Vector3(0, 0, 0), 1, "
                  "Vector3(0, 0, 1), 512)"),
              "");
    EXPECT_EQ(object.lines.size(), 512u);
}

TEST_F(LineScript, DispatchSendsThroughTheSetThatOwnsTheLineObject) {
    // The third argument of create_line_object picks the set: without it lines go to the world's
    // depth-tested set, with true to the set drawn without a depth test. One line in the first and
    // a box of twelve in the second tell the two apart.
    ASSERT_EQ(run("plain = World.create_line_object(w)\n"
                  "on_top = World.create_line_object(w, true)\n"
                  "LineObject.add_line(plain, Color(255, 0, 0), Vector3(0, 0, 0), Vector3(1, 0, 0))\n"
                  "LineObject.add_box(on_top, Color(9, 9, 9), Matrix4x4.identity(), "
                  "Vector3(1, 1, 1))\n"
                  "LineObject.dispatch(w, plain)\n"
                  "LineObject.dispatch(w, on_top)"),
              "");
    // Crosses, arcs and arrows are for engine code only.
    EXPECT_EQ(eval("LineObject.add_cross"), "nil");
    kit.apply();
    // Follows a world-side set to its render twin through the link's handle. The cast is
    // unchecked, so pass only line object sets, and only after the kit has applied what the world
    // sent.
    auto twin = [&](LineObjectSet* set) {
        return static_cast<RenderLineObjectSet*>(
            kit.render.world.object_for_handle(set->link.handle));
    };
    // The world lines hold the world's two own line objects first: the script's is id 2.
    ASSERT_EQ(twin(kit.world->services().world_lines)->ranges().size(), 1u);
    EXPECT_EQ(twin(kit.world->services().world_lines)->ranges()[0].id, 2u);
    // Counts of 1 and 12 show that each object reached its own set and that neither was sent to
    // both.
    EXPECT_EQ(twin(kit.world->services().world_lines)->line_count(), 1u);
    EXPECT_EQ(twin(kit.world->services().no_depth_test_lines)->line_count(), 12u);

    // A line object of another world, one destroyed, or no line object at all is refused.
    ASSERT_EQ(run("stranger = World.create_line_object(other)\n"
                  "gone = World.create_line_object(w)\n"
                  "World.destroy_line_object(w, gone)"),
              "");
    // Ownership is tried both ways: a foreign object through w, and an object of w through the
    // other world. The global gone still holds its handle after the object was destroyed, so those
    // rows test a stale handle, not a nil. Where only the start of a message is given, the rest of
    // its wording is left open.
    const std::pair<const char*, const char*> refused[] = {
        {"LineObject.dispatch(w, stranger)",
         "LineObject.dispatch: argument 2 must be a line object of the world"},
        {"LineObject.dispatch(other, plain)",
         "LineObject.dispatch: argument 2 must be a line object of the world"},
        {"LineObject.dispatch(w, gone)", "LineObject.dispatch: argument 2 must be a live line"},
        {"LineObject.dispatch(plain, plain)", "LineObject.dispatch: argument 1 must be a world"},
        {"LineObject.add_line(gone, Color(1, 1, 1), Vector3(0, 0, 0), Vector3(1, 0, 0))",
         "LineObject.add_line: argument 1 must be a live line object"},
        {"LineObject.add_line(plain, 7, Vector3(0, 0, 0), Vector3(1, 0, 0))",
         "LineObject.add_line: argument 2"},
        {"LineObject.reset(Vector3(0, 0, 0))", "LineObject.reset: argument 1 must be a live line"},
    };
    for (const auto& [call, error] : refused) {
        std::string result = run(call);
        EXPECT_NE(result.find(error), std::string::npos) << call << ": " << result;
    }
}

} // namespace
} // namespace korvalin
