// A world with one unit "units/lamp_post" (a root, a head 2 up and a lamp arm beside it) that
// carries a camera "eye" on the head and lights "lamp" (omni, defaults) and "beam" (a spot) on the
// head and the arm, a mesh "arm" on the arm and a LOD object "far" on the head that draws the arm
// in two steps, and a second unit "units/other"; a Lua environment with the math, Camera, Light,
// Mesh and LODObject tables, whose Camera host reports a 1920 x 1080 back buffer.
// Globals: camera, lamp, beam, arm, lod, unit and other.
#pragma once

#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "render_objects/render_objects_script_api.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "script/math/math_tables.h"
#include "script/script_handle.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace korvalin::test {

struct FullHdScreen final : CameraScriptHost {
    void back_buffer_size(u32& width, u32& height) const override {
        width = 1920;
        height = 1080;
    }
};

class RenderObjectsScript : public ::testing::Test {
protected:
    void SetUp() override {
        register_math_tables(lua);
        register_camera_script_api(lua, &screen);
        register_light_script_api(lua);
        register_mesh_script_api(lua);
        register_lod_object_script_api(lua);
        kit.add_unit("units/lamp_post", "node root\n"
                                        "node head parent=0 position=0.0,0.0,2.0\n"
                                        "node arm parent=1 position=1.0,0.0,0.0\n"
                                        "camera eye node=1 near=0.5 far=100.0 fov=1.2\n"
                                        "light lamp node=1\n"
                                        "light beam node=2 type=1 "
                                        "settings=2.0,1.0,10.0,2.0,0.5,1.5707963,2.0\n"
                                        "mesh\n"
                                        "mesh_template arm node=2 mesh=1 flags=1\n"
                                        "lod far node=1 step=1.0,0.5:0 step=0.5,0.0:0 "
                                        "bounds=-1.0,-1.0,-1.0,1.0,1.0,1.0,1.5 further=1\n");
        kit.add_unit("units/other", "node root\n");
        kit.rebuild();
        unit = kit.spawn("units/lamp_post");
        other = kit.spawn("units/other");
        ASSERT_NE(unit, nullptr);
        ASSERT_NE(other, nullptr);
        update();
        set_global("camera", unit->camera_list()[0]);
        set_global("lamp", unit->light_list()[0]);
        set_global("beam", unit->light_list()[1]);
        set_global("arm", unit->mesh_list()[0]);
        set_global("lod", unit->lod_object_list()[0]);
        set_unit("unit", unit);
        set_unit("other", other);
    }

    template <class Record> void set_global(const char* name, Record* record) {
        push_script_record(lua.state(), record);
        lua_setglobal(lua.state(), name);
    }
    void set_unit(const char* name, Unit* which) {
        lua_pushlightuserdata(
            lua.state(), reinterpret_cast<void*>(uintptr_t(which->reference_handle()) << 1 | 1));
        lua_setglobal(lua.state(), name);
    }
    // One world frame, its stream applied to the render world.
    void update() {
        kit.world->update(1.0f / 30, 1.0f / 30);
        kit.apply();
    }
    std::string run(const std::string& source) { return run_lua(lua, source); }
    f64 number(const std::string& expression) {
        return std::stod(eval_lua(lua, expression, "tostring"));
    }
    template <class Twin> Twin& twin(u32 handle) {
        return *static_cast<Twin*>(kit.render.world.object_for_handle(handle));
    }

    FullHdScreen screen;
    WorldKit kit;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    Unit* unit = nullptr;
    Unit* other = nullptr;
};

} // namespace korvalin::test
