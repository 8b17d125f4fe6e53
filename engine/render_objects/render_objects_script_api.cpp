/*
 * Fills one Lua environment with the gui and video tables: Gui is registered as a table before its
 * functions, and host goes to the gui functions alone.
 */
#include "render_objects/render_objects_script_api.h"

#include "render_objects/gui_script.h"
#include "render_objects/video_player_script.h"
#include "script/lua_environment.h"

namespace korvalin {

void register_gui_and_video_script_api(LuaEnvironment& environment, const GuiScriptHost* host) {
    environment.register_table("Gui");
    register_gui_script_api(environment, host);
    register_color_script_api(environment);
    register_gui_globals(environment);
    register_video_player_script_api(environment);
}

} // namespace korvalin
