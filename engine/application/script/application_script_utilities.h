// The Application script functions that make text or talk to the operating system rather than
// to the engine's worlds: identifiers (guid, guid_4), the hash of script values (make_hash), the
// process facts (argv, process_id, system_language), the clipboard, and the export of units'
// geometry as OBJ text (export_mesh_geometry). Registered into the Application table by
// register_application_script_api.
//
// Main thread only, inside Lua calls; scratch text comes from the thread's temporary memory.
// Failure: the clipboard functions answer false and a message; export_mesh_geometry raises a
// script error for a path outside the export folder and otherwise reports nothing; guid raises
// one when the system gives no random bytes.
#pragma once

#include <lua.hpp>

namespace korvalin {

int application_guid(lua_State* L);
int application_guid_4(lua_State* L);
int application_make_hash(lua_State* L);
int application_argv(lua_State* L);
int application_process_id(lua_State* L);
int application_system_language(lua_State* L);
int application_set_clipboard_text(lua_State* L);
int application_clipboard_text(lua_State* L);
int application_export_mesh_geometry(lua_State* L);

} // namespace korvalin
