// A script's handle of a unit's light or mesh after the unit is gone: refused, also once a later
// unit's record sits in the same slot of the world's component store.
#include "render_objects/light.h"
#include "render_objects/render_objects_script_api.h"
#include "renderer/twins/mesh_object.h"
#include "script/script_handle.h"
#include "tests/support/doubles/world_kit.h"
#include "tests/support/lua_run.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

class ComponentHandles : public ::testing::Test {
protected:
    void SetUp() override {
        register_light_script_api(lua);
        register_mesh_script_api(lua);
        kit.add_unit("units/lamp", "node root\n"
                                   "node arm parent=0 position=1.0,0.0,0.0\n"
                                   "light lamp node=1\n"
                                   "mesh\n"
                                   "mesh_template arm node=1 mesh=1 flags=1\n");
        kit.rebuild();
    }

    // The handle scripts are given for record, kept in the global name.
    template <class Record> const void* keep(const char* name, Record* record) {
        lua_State* L = lua.state();
        push_script_record(L, record);
        const void* handle = lua_touserdata(L, -1);
        lua_setglobal(L, name);
        return handle;
    }

    WorldKit kit;
    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
};

TEST_F(ComponentHandles, ADestroyedUnitsHandlesStayRefusedWhenItsSlotsAreReused) {
    Unit* first = kit.spawn("units/lamp");
    ASSERT_NE(first, nullptr);
    Light* light = first->light_list()[0];
    MeshObject* mesh = first->mesh_list()[0];
    ASSERT_NE(light, nullptr);
    ASSERT_NE(mesh, nullptr);
    const void* old_light = keep("lamp", light);
    const void* old_mesh = keep("arm", mesh);
    ASSERT_EQ(run_lua(lua, "Light.set_intensity(lamp, 3)\nMesh.box(arm)"), "");

    kit.world->destroy_unit(first);
    kit.apply();
    Unit* second = kit.spawn("units/lamp");
    ASSERT_NE(second, nullptr);
    // The store hands the freed run to the next unit of the same shape.
    ASSERT_EQ(second->light_list()[0], light);
    ASSERT_EQ(second->mesh_list()[0], mesh);

    EXPECT_EQ(script_handle_record(old_light, Light::script_tag), nullptr);
    EXPECT_EQ(script_handle_record(old_mesh, MeshObject::type_tag), nullptr);
    EXPECT_NE(run_lua(lua, "Light.set_intensity(lamp, 5)").find("argument 1 must be"),
              std::string::npos);
    EXPECT_NE(run_lua(lua, "Mesh.box(arm)").find("argument 1 must be a live mesh"),
              std::string::npos);
    EXPECT_NE(light->settings.intensity, 5.0f);

    // The new records answer handles of their own.
    const void* new_light = keep("lamp", second->light_list()[0]);
    EXPECT_NE(new_light, old_light);
    EXPECT_EQ(script_handle_record(new_light, Light::script_tag), light);
    EXPECT_EQ(run_lua(lua, "Light.set_intensity(lamp, 5)"), "");
    EXPECT_EQ(light->settings.intensity, 5.0f);
}

} // namespace
} // namespace korvalin::test
