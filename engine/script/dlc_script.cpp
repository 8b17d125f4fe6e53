/*
 * Connects the DLC script table to the program's DlcList. A script starts the scan, polls until it
 * is done, then reads the result; each function looks the instance up anew and copes with there
 * being none.
 */
#include "script/dlc_script.h"

#include "foundation/memory/memory_globals.h"
#include "resource/dlc_list.h"
#include "script/lua_environment.h"

namespace korvalin {

namespace {

int dlc_scan_for_dlc(lua_State*) {
    if (DlcList* list = DlcList::instance())
        list->start_scan();
    return 0;
}

int dlc_scan_done(lua_State* L) {
    DlcList* list = DlcList::instance();
    // Without a list the answer is true, so a script polling for the end does not wait forever.
    lua_pushboolean(L, !list || list->scan_done());
    return 1;
}

int dlc_scan_result(lua_State* L) {
    // A copy taken under the list's lock, so the scan thread may go on while Lua reads it.
    Array<DlcEntry> found(default_allocator());
    if (DlcList* list = DlcList::instance())
        list->results(found);
    lua_createtable(L, i32(found.size()), 0);
    for (u32 i = 0; i < found.size(); ++i) {
        lua_createtable(L, 0, 2);
        // The length is passed on, so the name need not be measured again.
        lua_pushlstring(L, found[i].name.c_str(), found[i].name.length());
        lua_setfield(L, -2, "name");
        lua_pushlstring(L, found[i].package.c_str(), found[i].package.length());
        lua_setfield(L, -2, "package");
        // Pops the finished entry into the result, entry 0 at index 1.
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

} // namespace

void register_dlc_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("DLC", "scan_for_dlc", dlc_scan_for_dlc);
    environment.register_function_plain("DLC", "scan_done", dlc_scan_done);
    environment.register_function_plain("DLC", "scan_result", dlc_scan_result);
}

} // namespace korvalin
