#include "render_objects/render_objects_script_api.h"

#include "render_objects/gui_script.h"
#include "render_objects/video_player_script.h"
#include "script/lua_environment.h"

namespace korvalin {

void register_line_object_script_api(LuaEnvironment& environment) {
    environment.register_table("LineObject");
}

void register_shading_environment_script_api(LuaEnvironment& environment) {
    environment.register_table("ShadingEnvironment");
}

void register_material_script_api(LuaEnvironment& environment) {
    environment.register_table("Material");
}

void register_lod_object_script_api(LuaEnvironment& environment) {
    environment.register_table("LODObject");
}

void register_gui_and_video_script_api(LuaEnvironment& environment) {
    for (const char* table : {"Gui", "Color"})
        environment.register_table(table);
    register_gui_script_api(environment);
    register_video_player_script_api(environment);
}

void register_terrain_script_api(LuaEnvironment& environment) {
    for (const char* table : {"TerrainDecoration", "LandscapeDecoration", "Terrain", "Landscape"})
        environment.register_table(table);
}

void register_baked_lighting_script_api(LuaEnvironment& environment) {
    environment.register_table("BakedLighting");
}

} // namespace korvalin
