/*
 * Drives the VectorField functions from Lua and compares the text that comes back. Each test
 * builds its own ScriptKit, so entries and time do not carry over from one to the next. A
 * statement goes through run, which gives an empty string on success and the error text when the
 * script raises; a value goes through eval, which gives it as a string. Results are mostly read
 * with the Lua function at, and time moves only when a test calls update on the world.
 */
#include "particles/vector_field_script.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "particles/vector_field.h"
#include "particles/vector_field_world.h"
#include "physics/physics_script_api.h"
#include "script/math/math_tables.h"
#include "tests/support/log_capture.h"
#include "tests/support/lua_run.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/vector_field_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin {
namespace {

using test::eval_lua;
using test::run_lua;

// The field adds offset to each point; "fourth" gives offset's fourth lane in every lane.
const char* const shift = "variable offset 1 2 3 4\nadd r1 r0 offset";
// The point in r0 is not read, so the default offset gives 1*0 + 2*0 + 3*0 + 4*1 = 4 wherever it
// is evaluated. It brings the fourth lane into x, y and z, the only lanes the Lua function at
// prints.
const char* const fourth = "variable offset 1 2 3 4\ndot r1 offset 0,0,0,1";

// A world's field "wind" as the global field, resources loaded through the type's own load, and
// the tables the physics registrar brings, VectorField among them.
struct ScriptKit {
    ScriptKit() {
        // Set before the first add, so that the resources below, the damaged one included, pass
        // through the real load.
        resources.manager().add_type(IdHash64("vector_field").id)->load =
            load_vector_field_resource;
        resources.add("vector_field", "shift", data_writer::write_vector_field(shift));
        resources.add("vector_field", "fourth", data_writer::write_vector_field(fourth));
        std::string broken = data_writer::write_vector_field(shift);
        broken.resize(broken.size() - 4); // the variable table runs past the end
        resources.add("vector_field", "broken", broken);

        register_math_tables(lua);
        register_physics_script_api(lua, default_allocator());
        field = world->create(IdHash32("wind").id);
        lua_pushlightuserdata(lua.state(), field);
        lua_setglobal(lua.state(), "field");
        // %g keeps six significant digits, so expected texts for large values are rounded.
        run_lua(lua, "function at(x, y, z) "
                     "  local v = VectorField.evaluate(field, Vector3(x, y, z)) "
                     "  return string.format('%g %g %g', v.x, v.y, v.z) end");
    }
    // The body runs before the members are destroyed, so Lua still holds the field's address when
    // the world goes; no script may run from here on.
    ~ScriptKit() { delete_object(default_allocator(), world); }

    // Calls share one Lua environment, so a global set in one, such as an entry id, can be used in
    // the next.
    std::string run(const std::string& source) { return run_lua(lua, source); }
    std::string eval(const std::string& expression) {
        return eval_lua(lua, expression, "tostring");
    }

    // Must stay above lua, which is built with the address of this manager: members are destroyed
    // in reverse order, so the manager outlives the environment.
    test::MemoryResources resources;
    LuaEnvironment lua{default_allocator(), &resources.manager(), LuaEnvironmentSettings{}};
    VectorFieldWorld* world = make_vector_field_world(default_allocator());
    VectorField* field = nullptr;
};

TEST(VectorFieldScript, EvaluateGivesAVectorForAVectorAndATableForATable) {
    ScriptKit kit;
    EXPECT_EQ(kit.eval("at(1, 1, 1)"), "0 0 0"); // no entry yet
    ASSERT_EQ(kit.run("VectorField.add(field, 'shift')"), "");
    EXPECT_EQ(kit.eval("at(1, 1, 1)"), "2 3 4");
    ASSERT_EQ(kit.run("t = VectorField.evaluate(field, {Vector3(0, 0, 0), Vector3(10, -5, 0)})"),
              "");
    // The offset adds 1, 2, 3 to x, y, z, so the second point (10, -5, 0) becomes (11, -3, 3).
    EXPECT_EQ(kit.eval("#t .. ' ' .. t[1].x .. ' ' .. t[2].x .. ' ' .. t[2].y .. ' ' .. t[2].z"),
              "2 1 11 -3 3");
    EXPECT_EQ(kit.eval("#VectorField.evaluate(field, {})"), "0");
}

TEST(VectorFieldScript, EntriesWithoutSettingsApplyEverywhereForEverAndGoOneByOne) {
    ScriptKit kit;
    ASSERT_EQ(kit.run("a = VectorField.add(field, 'shift') b = VectorField.add(field, 'shift')"),
              "");
    EXPECT_EQ(kit.eval("a ~= b"), "true");
    kit.world->update(1e6f);
    // Both entries write r1 = r0 + offset, so the second replaces the first's result and the
    // offset counts once: -1e6 + 1 is -999999, and 1e6 + 2 prints as 1e+06.
    EXPECT_EQ(kit.eval("at(-1e6, 1e6, 0)"), "-999999 1e+06 3");

    ASSERT_EQ(kit.run("VectorField.remove(field, a)"), "");
    EXPECT_EQ(kit.eval("at(0, 0, 0)"), "1 2 3");
    ASSERT_EQ(kit.run("VectorField.remove(field, a) VectorField.remove(field, -1)"), "");
    EXPECT_EQ(kit.eval("at(0, 0, 0)"), "1 2 3"); // unknown ids change nothing
    ASSERT_EQ(kit.run("VectorField.remove(field, b)"), "");
    EXPECT_EQ(kit.eval("at(0, 0, 0)"), "0 0 0");
}

TEST(VectorFieldScript, ParametersSetTheCopysVariablesAndLeaveTheResourceAlone) {
    // A number fills four lanes, a vector sets the fourth to 0 and a quaternion brings its own
    // fourth, which is why "fourth" gives 2, 0 and 9. A value of another kind leaves the default
    // in place.
    const struct {
        const char* resource;
        const char* parameters;
        const char* at_origin;
    } cases[] = {
        {"shift", "{offset = 2}", "2 2 2"},
        {"fourth", "{offset = 2}", "2 2 2"}, // all four lanes
        {"shift", "{offset = Vector3(5, 6, 7)}", "5 6 7"},
        {"fourth", "{offset = Vector3(5, 6, 7)}", "0 0 0"},
        {"fourth", "{offset = Quaternion.from_elements(5, 6, 7, 9)}", "9 9 9"},
        // Neither a number, a vector nor a quaternion; names and keys the program lacks.
        {"shift", "{offset = 'up', [1] = 5, other = 3}", "1 2 3"},
        {"fourth", "{offset = {}}", "4 4 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.resource) + " " + c.parameters);
        ScriptKit kit;
        ASSERT_EQ(kit.run(std::string("id = VectorField.add(field, '") + c.resource + "', " +
                          c.parameters + ")"),
                  "");
        EXPECT_EQ(kit.eval("at(0, 0, 0)"), c.at_origin);
        // The new entry has no parameters, so it shows the offset stored in the resource: 1 2 3
        // means the values set on the earlier entry stayed with that entry.
        ASSERT_EQ(kit.run("VectorField.remove(field, id) VectorField.add(field, 'shift')"), "");
        EXPECT_EQ(kit.eval("at(0, 0, 0)"), "1 2 3");
    }
}

TEST(VectorFieldScript, SettingsBoundTheEntryAndChangeKeepsItsStartTime) {
    ScriptKit kit;
    // The nil stands in for the parameters, so that the settings land in the fourth argument. The
    // point (1, 1, 3) misses the box on z alone, since 3 is above the max of 2.
    ASSERT_EQ(kit.run("id = VectorField.add(field, 'shift', nil, "
                      "{min = Vector3(0, 0, 0), max = 2, duration = 2})"),
              "");
    EXPECT_EQ(kit.eval("at(1, 1, 1)"), "2 3 4");
    EXPECT_EQ(kit.eval("at(1, 1, 3)"), "0 0 0");
    EXPECT_EQ(kit.eval("at(-1, 1, 1)"), "0 0 0");

    kit.world->update(1.5f);
    ASSERT_EQ(kit.run("VectorField.change(field, id, 'shift', {offset = 0}, {duration = 2})"), "");
    // With offset 0 the program returns the point itself, so a result other than 0 0 0 shows that
    // the entry is still there.
    EXPECT_EQ(kit.eval("at(5, 5, 5)"), "5 5 5"); // the new box is everywhere
    kit.world->update(0.4f);
    EXPECT_EQ(kit.eval("at(5, 5, 5)"), "5 5 5");
    // Started at 0, not at the change: gone once the time passes 2.
    kit.world->update(0.2f);
    // The time is now 1.5 + 0.4 + 0.2 = 2.1. Counted from the change it would be only 0.6, and the
    // entry would still apply.
    EXPECT_EQ(kit.eval("at(5, 5, 5)"), "0 0 0");
}

TEST(VectorFieldScript, AbsentOrRefusedResourcesAddNothingAndAreLogged) {
    // Comes before the kit because the refusal of "broken" is logged while the kit is being built.
    test::LogCapture log;
    ScriptKit kit;
    EXPECT_TRUE(log.contains("refused")); // "broken" at its load
    EXPECT_EQ(kit.eval("VectorField.add(field, 'nothing')"), "nil");
    EXPECT_EQ(kit.eval("VectorField.add(field, 'broken')"), "nil");
    EXPECT_TRUE(log.contains("VectorField.add: no vector_field resource nothing"));
    ASSERT_EQ(kit.run("id = VectorField.add(field, 'shift')"), "");
    // A failed change logs and returns without raising, and the entry keeps its old program and
    // values: had offset = 0 been applied, the origin would give 0 0 0 below.
    ASSERT_EQ(kit.run("VectorField.change(field, id, 'broken', {offset = 0})"), "");
    EXPECT_TRUE(log.contains("VectorField.change: no vector_field resource broken"));
    EXPECT_EQ(kit.eval("at(0, 0, 0)"), "1 2 3");
}

TEST(VectorFieldScript, ArgumentsThatAreNotWhatTheFunctionReadsRaise) {
    ScriptKit kit;
    // A field of a world that is gone, and a unit reference (odd light userdata).
    VectorFieldWorld* gone = make_vector_field_world(default_allocator());
    // Only the address is kept in Lua, so it stays there as a plain value after the world is
    // deleted.
    lua_pushlightuserdata(kit.lua.state(), gone->create(IdHash32("wind").id));
    lua_setglobal(kit.lua.state(), "gone");
    delete_object(default_allocator(), gone);
    lua_pushlightuserdata(kit.lua.state(), reinterpret_cast<void*>(uintptr_t(0x51)));
    lua_setglobal(kit.lua.state(), "unit");

    const struct {
        const char* call;
        const char* error;
    } cases[] = {
        {"VectorField.add(nil, 'shift')", "VectorField.add: argument 1 must be a vector field"},
        {"VectorField.add(gone, 'shift')", "VectorField.add: argument 1 must be a vector field"},
        {"VectorField.remove(unit, 0)", "VectorField.remove: argument 1 must be a vector field"},
        {"VectorField.evaluate(Vector3(0, 0, 0), Vector3(0, 0, 0))",
         "VectorField.evaluate: argument 1 must be a vector field"},
        {"VectorField.add(field, 5)", "VectorField.add: argument 2 must be a vector_field"},
        {"VectorField.change(field, 'x', 'shift')",
         "VectorField.change: argument 2 must be an entry id"},
        {"VectorField.remove(field)", "VectorField.remove: argument 2 must be an entry id"},
        {"VectorField.evaluate(field, 4)", "VectorField.evaluate: argument 2 must be a Vector3"},
        {"VectorField.evaluate(field, {Vector3(0, 0, 0), unit})",
         "VectorField.evaluate: element 2 of argument 2 must be a Vector3"},
    };
    // The raised text is searched rather than compared whole, so text around the message does not
    // matter. The streamed part, which runs the call a second time, is evaluated only when the
    // check fails.
    for (const auto& c : cases)
        EXPECT_NE(kit.run(c.call).find(c.error), std::string::npos)
            << c.call << ": " << kit.run(c.call);
}

} // namespace
} // namespace korvalin
