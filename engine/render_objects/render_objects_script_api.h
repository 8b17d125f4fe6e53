// The script tables of the render objects and the gui, one registrar per table family, called
// by the master registrar in this order: ScatterSystem, Camera, Light, LineObject, (Viewport, which
// the application registers), ShadingEnvironment, Material, Mesh, LODObject, the gui tables,
// the terrain tables, BakedLighting.
//
// Registered once per environment on the main thread. Nothing fails at registration; the
// functions of the built tables check their arguments and raise a Lua error naming the function
// for a value that is not what they read (a camera or light that is gone included).
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

class LuaEnvironment;

// What the Camera table reads of the program: the size its screen conversions and frustum
// queries assume when a script gives none. Main thread only; it must outlive the environment.
class CameraScriptHost {
public:
    // Of swap chain 0's back buffer; zero when unknown (1280 x 720 is then assumed).
    virtual void back_buffer_size(u32& width, u32& height) const = 0;

protected:
    ~CameraScriptHost() = default;
};

// What Gui.resolution reads of the program. Main thread only; it must outlive the environment.
class GuiScriptHost {
public:
    // The size Gui.resolution starts from: with no viewport (index 0) the first swap chain's back
    // buffer; with one, the target the viewport renders into, resolved for the swap chain of the
    // window at window_index (the first swap chain for 0). Zero when unknown. False when the
    // argument at an index is no live viewport or window of the program.
    virtual bool output_size(lua_State* L, i32 viewport_index, i32 window_index, u32& width,
                             u32& height) const = 0;
    // The screen aspect the program forces; -1 when it forces none.
    virtual f32 screen_aspect() const = 0;

protected:
    ~GuiScriptHost() = default;
};

// Camera: the scene-node accessors, the projection, the script data, the screen and world
// conversions and the frustum queries (camera_script.cpp). host may be null.
void register_camera_script_api(LuaEnvironment& environment, const CameraScriptHost* host);
// Light: the scene-node accessors and the settings (light_script.cpp).
void register_light_script_api(LuaEnvironment& environment);
// Mesh: the scene-node accessors, the materials, the pass flags and sort value, and the box and
// world vertices of the geometry (mesh_script.cpp). A material index outside the mesh raises, an
// absent name gives nil; a mesh with more vertices than the Vector3 temporaries raises.
void register_mesh_script_api(LuaEnvironment& environment);
// Material: the name, the variable setters, the colour and the pass flags of a material a script
// got from a mesh or an environment (material_script.cpp).
void register_material_script_api(LuaEnvironment& environment);
// LODObject: the scene-node accessors, the bounding volume, the orientation node and the static
// select (lod_object_script.cpp). A bounding volume crosses as the handle of its owner, a LOD
// object or a mesh, never as an address; a node outside the unit raises.
void register_lod_object_script_api(LuaEnvironment& environment);

// ShadingEnvironment: variables, contexts blended by weight, apply and the environment's
// materials (shading_environment_script.cpp). An array index outside the variable raises.
void register_shading_environment_script_api(LuaEnvironment& environment);

// LineObject: the adders, reset and dispatch (line_object_script.cpp).
void register_line_object_script_api(LuaEnvironment& environment);
// Color: colours as quaternion temporaries (color_script.cpp); the gui registrar registers it.
void register_color_script_api(LuaEnvironment& environment);

// ScatterSystem: brushes, instances and observers of a world's scatter system
// (scatter_system_script.cpp).
void register_scatter_system_script_api(LuaEnvironment& environment);
// Gui (gui_script.h), Color, the globals Vector2 and Rotation2D, and VideoPlayer
// (video_player_script.h), in that order. host may be null.
void register_gui_and_video_script_api(LuaEnvironment& environment, const GuiScriptHost* host);

// Terrain and TerrainDecoration, and their deprecated names Landscape and LandscapeDecoration
// (terrain_script.cpp).
void register_terrain_script_api(LuaEnvironment& environment);

// BakedLighting: is_loaded, add_unit, remove_unit, reset_units, map, unmap
// (baked_lighting_script.cpp).
void register_baked_lighting_script_api(LuaEnvironment& environment);

} // namespace korvalin
