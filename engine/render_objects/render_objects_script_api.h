// The script tables of the render objects and the gui, one registrar per table family, called
// by the master registrar in this order: ScatterSystem, Camera, Light, LineObject, (Viewport, which
// the application registers), ShadingEnvironment, Material, Mesh, LODObject, the gui tables,
// the terrain tables, BakedLighting.
//
// Registered once per environment on the main thread. Nothing fails.
#pragma once

namespace korvalin {

class LuaEnvironment;

// Each stands in until its table is built: the tables its name says exist and hold no functions.
void register_scatter_system_script_api(LuaEnvironment& environment);
void register_camera_script_api(LuaEnvironment& environment);
void register_light_script_api(LuaEnvironment& environment);
void register_line_object_script_api(LuaEnvironment& environment);
void register_shading_environment_script_api(LuaEnvironment& environment);
void register_material_script_api(LuaEnvironment& environment);
void register_mesh_script_api(LuaEnvironment& environment);
void register_lod_object_script_api(LuaEnvironment& environment);
// Gui, Color and VideoPlayer (video_player_script.h); the global functions Vector2 and Rotation2D
// come with the gui.
void register_gui_and_video_script_api(LuaEnvironment& environment);
// Terrain and TerrainDecoration, and their deprecated names Landscape and LandscapeDecoration.
void register_terrain_script_api(LuaEnvironment& environment);
void register_baked_lighting_script_api(LuaEnvironment& environment);

} // namespace korvalin
