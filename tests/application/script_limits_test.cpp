// Fixed pools a script fills: running out is a Lua error the script can catch, and the program
// goes on.
#include "script/unit_reference.h"
#include "tests/application/application_script_fixture.h"
#include "tools/data_writer/unit_writer.h"
#include "world/world.h"

#include <vector>

namespace korvalin::test {
namespace {

// Spawning a unit takes one unit reference, so the test fills that table from C++ and asks for one
// more from the script.
TEST_F(ApplicationScriptTest, SpawningPastTheLastUnitReferenceIsALuaError) {
    Project project = bootable_project();
    project.packages[1].resources.push_back(
        project_resource("unit", "units/pebble", data_writer::unit_resource("node root\n")));
    start(project);
    ASSERT_EQ(run("w = Application.new_world()\nkept = World.spawn_unit(w, 'units/pebble')"), "");
    // The rest of the table taken by references that are never read through.
    std::vector<u32> taken;
    // The unit held in `kept` already occupies a slot, so `taken` ends up with fewer than
    // slot_count entries. Counting live references instead of loop turns lands exactly on a full
    // table.
    while (UnitReference::live_count() < UnitReference::slot_count)
        taken.push_back(UnitReference::create(reinterpret_cast<void*>(uintptr_t(16)), 0));
    std::string error = run("World.spawn_unit(w, 'units/pebble')");
    EXPECT_NE(error.find("World.spawn_unit: too many units: all 65535 unit references are in use."),
              std::string::npos)
        << error;
    // The table is reached through static functions, so references left here would outlive this
    // test's world. Giving them back also makes room for the spawn below.
    for (u32 reference : taken)
        UnitReference::release(reference);
    // A count of 2 is `kept` plus this new unit, so the refused spawn left nothing behind in the
    // world.
    EXPECT_EQ(run("assert(World.spawn_unit(w, 'units/pebble'))\n"
                  "assert(World.num_units(w) == 2 and Unit.alive(kept))"),
              "");
}

TEST_F(ApplicationScriptTest, WorldsPastTheSettingsBoundAreALuaError) {
    Project project = bootable_project();
    project.settings += "max_worlds = 2\n";
    Application& a = start(project);
    // The error ends the script at its third call, but `first` and `second` are globals assigned
    // by then, so `first` can still be released below.
    std::string error = run("first = Application.new_world()\n"
                            "second = Application.new_world()\n"
                            "Application.new_world()");
    EXPECT_NE(
        error.find("Application.new_world: too many worlds: the setting max_worlds allows 2."),
        std::string::npos)
        << error;
    EXPECT_EQ(a.worlds().size(), 2u);
    EXPECT_EQ(run("Application.release_world(first)\nassert(Application.new_world())"), "");
}

} // namespace
} // namespace korvalin::test
