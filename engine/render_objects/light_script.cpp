#include "render_objects/light.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "render_objects/scene_node_accessors.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace korvalin {

namespace {

Light* live_light(lua_State* L, int index) {
    return static_cast<Light*>(script_handle_record(L, index, Light::script_tag));
}

// A light's call: the light at index must be live, or the call raises naming the function.
struct LightCall {
    LightCall(lua_State* L, const char* function, int index = 1) : math(L, function) {
        light = live_light(L, index);
        if (!light)
            math.refuse(index, "a live light");
    }

    // Numbers, booleans and the disabled flag as the getters push them.
    int push(f32 value) const { return math.push(value); }

    MathArguments math;
    Light* light;
};

SceneNode light_node(lua_State* L, int index, const char* table, const char* function) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    Light* light = live_light(L, index);
    if (!light || !light->scene_graph || !light->world ||
        light->node >= light->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live light of a unit");
    return {light->scene_graph, light->node, light->world};
}

const SceneNodeKind light_nodes{"Light", light_node};

int falloff_start(lua_State* L) {
    LightCall call(L, "Light.falloff_start");
    return call.push(call.light->settings.falloff_start);
}

int set_falloff_start(lua_State* L) {
    LightCall call(L, "Light.set_falloff_start");
    call.light->set_falloff_start(call.math.number(2));
    return 0;
}

int falloff_end(lua_State* L) {
    LightCall call(L, "Light.falloff_end");
    return call.push(call.light->settings.falloff_end);
}

int set_falloff_end(lua_State* L) {
    LightCall call(L, "Light.set_falloff_end");
    call.light->set_falloff_end(call.math.number(2));
    return 0;
}

int color(lua_State* L) {
    LightCall call(L, "Light.color");
    return call.math.push(call.light->settings.color);
}

int set_color(lua_State* L) {
    LightCall call(L, "Light.set_color");
    call.light->set_color(call.math.vector3(2));
    return 0;
}

int intensity(lua_State* L) {
    LightCall call(L, "Light.intensity");
    return call.push(call.light->settings.intensity);
}

int set_intensity(lua_State* L) {
    LightCall call(L, "Light.set_intensity");
    call.light->set_intensity(call.math.number(2));
    return 0;
}

// The setters below change a copy of the settings and set it whole.
template <f32 LightSettings::*Field> int set_setting(lua_State* L, const char* function) {
    LightCall call(L, function);
    LightSettings settings = call.light->settings;
    settings.*Field = call.math.number(2);
    call.light->set_settings(settings);
    return 0;
}

int set_falloff_exponent(lua_State* L) {
    return set_setting<&LightSettings::falloff_exponent>(L, "Light.set_falloff_exponent");
}

int set_spot_angle_start(lua_State* L) {
    return set_setting<&LightSettings::spot_angle_start>(L, "Light.set_spot_angle_start");
}

int set_spot_angle_end(lua_State* L) {
    return set_setting<&LightSettings::spot_angle_end>(L, "Light.set_spot_angle_end");
}

int set_spot_falloff_exponent(lua_State* L) {
    return set_setting<&LightSettings::spot_falloff_exponent>(L,
                                                              "Light.set_spot_falloff_exponent");
}

int set_casts_shadows(lua_State* L) {
    LightCall call(L, "Light.set_casts_shadows");
    LightSettings settings = call.light->settings;
    if (lua_toboolean(L, 2))
        settings.flags |= light_casts_shadows;
    else
        settings.flags &= ~u32(light_casts_shadows);
    call.light->set_settings(settings);
    return 0;
}

int set_enabled(lua_State* L) {
    LightCall call(L, "Light.set_enabled");
    call.light->set_enabled(lua_toboolean(L, 2));
    return 0;
}

// Whole, case-sensitive names; any other keeps the type, and the settings are set all the same.
int set_type(lua_State* L) {
    LightCall call(L, "Light.set_type");
    static constexpr const char* names[] = {"omni", "spot", "directional"};
    LightSettings settings = call.light->settings;
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char* name = lua_tostring(L, 2);
        for (i32 type = 0; type < 3; ++type) {
            if (std::strcmp(name, names[type]) == 0)
                settings.type = type;
        }
    }
    call.light->set_settings(settings);
    return 0;
}

// (unit, light, source light): the source's settings, then the source's material through the
// unit, which must be the light's own and live; otherwise the light keeps its material.
int set_data(lua_State* L) {
    LightCall call(L, "Light.set_data", 2);
    LightCall source(L, "Light.set_data", 3);
    u32 material = source.light->settings.material;
    call.light->set_settings(source.light->settings);
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA || !call.light->world)
        return 0;
    auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, 1));
    if ((value & 1) && value <= 0xFFFFFFFFu)
        call.light->world->set_light_material(u32(value >> 1), *call.light, material);
    return 0;
}

int enabled(lua_State* L) {
    LightCall call(L, "Light.enabled");
    return call.math.push_boolean(call.light->enabled());
}

int casts_shadows(lua_State* L) {
    LightCall call(L, "Light.casts_shadows");
    return call.math.push_boolean(call.light->settings.flags & light_casts_shadows);
}

int falloff_exponent(lua_State* L) {
    LightCall call(L, "Light.falloff_exponent");
    return call.push(call.light->settings.falloff_exponent);
}

int type(lua_State* L) {
    LightCall call(L, "Light.type");
    lua_pushinteger(L, call.light->settings.type);
    return 1;
}

int spot_angle_start(lua_State* L) {
    LightCall call(L, "Light.spot_angle_start");
    return call.push(call.light->settings.spot_angle_start);
}

int spot_angle_end(lua_State* L) {
    LightCall call(L, "Light.spot_angle_end");
    return call.push(call.light->settings.spot_angle_end);
}

int spot_falloff_exponent(lua_State* L) {
    LightCall call(L, "Light.spot_falloff_exponent");
    return call.push(call.light->settings.spot_falloff_exponent);
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"falloff_start", falloff_start},
    {"set_falloff_start", set_falloff_start},
    {"falloff_end", falloff_end},
    {"set_falloff_end", set_falloff_end},
    {"color", color},
    {"set_color", set_color},
    {"intensity", intensity},
    {"set_intensity", set_intensity},
    {"set_falloff_exponent", set_falloff_exponent},
    {"set_spot_angle_start", set_spot_angle_start},
    {"set_spot_angle_end", set_spot_angle_end},
    {"set_spot_falloff_exponent", set_spot_falloff_exponent},
    {"set_casts_shadows", set_casts_shadows},
    {"set_enabled", set_enabled},
    {"set_type", set_type},
    {"set_data", set_data},
    {"enabled", enabled},
    {"casts_shadows", casts_shadows},
    {"falloff_exponent", falloff_exponent},
    {"type", type},
    {"spot_angle_start", spot_angle_start},
    {"spot_angle_end", spot_angle_end},
    {"spot_falloff_exponent", spot_falloff_exponent},
};
static_assert(std::size(bindings) == 23);

} // namespace

void register_light_script_api(LuaEnvironment& environment) {
    register_node_accessors(environment, light_nodes);
    for (const Binding& binding : bindings)
        environment.register_function_plain("Light", binding.name, binding.function);
    environment.register_number_constant("Light", "OMNI", light_omni);
    environment.register_number_constant("Light", "SPOT", light_spot);
    environment.register_number_constant("Light", "DIRECTIONAL", light_directional);
}

} // namespace korvalin
