/*
 * Installs the general-purpose script tables in a Lua environment through one entry point,
 * register_misc_script_api, which calls the registration function of each table in turn. The two
 * profiler tables are filled here with one shared function that ignores its arguments and returns
 * nothing to the script.
 */
#include "script/lua_environment.h"
#include "script/resource_package_script.h"
#include "script/utility/utility_tables.h"

namespace korvalin {

namespace {

// The profilers record nothing in this engine; scripts still call them.
int do_nothing(lua_State*) {
    return 0;
}

} // namespace

void register_profiler_tables(LuaEnvironment& environment) {
    for (const char* name : {"start", "stop", "record_statistics"})
        environment.register_function_plain("Profiler", name, do_nothing);
    for (const char* name : {"start", "stop", "count"})
        environment.register_function_plain("FlatProfiler", name, do_nothing);
}

void register_misc_script_api(LuaEnvironment& environment) {
    register_resource_package_table(environment);
    register_mod_table(environment);
    register_profiler_tables(environment);
    register_script_table(environment);
    register_localizer_table(environment);
    register_utf8_table(environment);
    register_ref_tracker_table(environment);
}

} // namespace korvalin
