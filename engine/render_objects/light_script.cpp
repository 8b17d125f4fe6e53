/*
 * Gives scripts the Light table. Each call resolves its handle to a live light through LightCall,
 * then reads the settings or changes them through the Light methods, which post the result to the
 * render twin. The plain numbers share one getter and one setter, told apart by the SettingsNumber
 * record registered with each function; the other functions are written out and bound by name.
 * Node functions come from the shared accessors, which reach the light through light_node.
 */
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

// The tag makes the lookup specific to lights. Callers must test the result for null before using
// it.
Light* live_light(lua_State* L, int index) {
    return static_cast<Light*>(script_handle_record(L, index, Light::script_tag));
}

// A light's call: the light at index must be live, or the call raises naming the function.
struct LightCall {
    // math is declared before light and so is built first, which lets a failed lookup raise with
    // the function's name. The functions below use call.light without a test because refuse does
    // not come back.
    LightCall(lua_State* L, const char* function, int index = 1) : math(L, function) {
        light = live_light(L, index);
        if (!light)
            math.refuse(index, "a live light");
    }

    MathArguments math;
    Light* light;
};

// Resolves a light for the shared node accessors. They pass in the table and function names, which
// are joined here so that an error names the function the script called; the buffer holds 63
// characters and cuts longer names.
SceneNode light_node(lua_State* L, int index, const char* table, const char* function) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", table, function);
    Light* light = live_light(L, index);
    // A light needs both its graph and its world, which link_to sets, and a node inside the graph:
    // with 10 nodes, index 9 passes and 10 is refused.
    if (!light || !light->scene_graph || !light->world ||
        light->node >= light->scene_graph->node_count)
        MathArguments(L, name).refuse(index, "a live light of a unit");
    return {light->scene_graph, light->node, light->world};
}

const SceneNodeKind light_nodes{"Light", light_node};

// The plain numbers of the settings, each read and set through a record of its own, which its
// functions get as their upvalue; a setter changes a copy of the settings and sets it whole.
struct SettingsNumber {
    // Both names are held in full for error messages; registration skips the "Light." part to get
    // the table key.
    const char* getter;
    const char* setter;
    f32 LightSettings::*field;
};

constexpr SettingsNumber settings_numbers[] = {
    {"Light.falloff_start", "Light.set_falloff_start", &LightSettings::falloff_start},
    {"Light.falloff_end", "Light.set_falloff_end", &LightSettings::falloff_end},
    {"Light.intensity", "Light.set_intensity", &LightSettings::intensity},
    {"Light.falloff_exponent", "Light.set_falloff_exponent", &LightSettings::falloff_exponent},
    {"Light.spot_angle_start", "Light.set_spot_angle_start", &LightSettings::spot_angle_start},
    {"Light.spot_angle_end", "Light.set_spot_angle_end", &LightSettings::spot_angle_end},
    {"Light.spot_falloff_exponent", "Light.set_spot_falloff_exponent",
     &LightSettings::spot_falloff_exponent},
};

// Usable only from get_number and set_number, the two functions registered with a record.
const SettingsNumber& number_of_call(lua_State* L) {
    return *static_cast<const SettingsNumber*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int get_number(lua_State* L) {
    const SettingsNumber& number = number_of_call(L);
    LightCall call(L, number.getter);
    // The member pointer picks the field: with the "Light.intensity" record this reads
    // settings.intensity.
    return call.math.push(call.light->settings.*number.field);
}

int set_number(lua_State* L) {
    const SettingsNumber& number = number_of_call(L);
    LightCall call(L, number.setter);
    // The argument is read into a copy, so the light itself changes only in set_settings, which
    // also sends the one message.
    LightSettings settings = call.light->settings;
    settings.*number.field = call.math.number(2);
    call.light->set_settings(settings);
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

int set_casts_shadows(lua_State* L) {
    LightCall call(L, "Light.set_casts_shadows");
    LightSettings settings = call.light->settings;
    // Lua truth applies: nil or a missing argument clears the bit, while the number 0 sets it. The
    // disabled bit in the same word is left as it was.
    if (lua_toboolean(L, 2))
        settings.flags |= light_casts_shadows;
    else
        settings.flags &= ~u32(light_casts_shadows);
    call.light->set_settings(settings);
    return 0;
}

int set_enabled(lua_State* L) {
    LightCall call(L, "Light.set_enabled");
    // As Lua counts truth, a missing argument disables the light and the number 0 enables it.
    call.light->set_enabled(lua_toboolean(L, 2));
    return 0;
}

// Whole, case-sensitive names; any other keeps the type, and the settings are set all the same.
int set_type(lua_State* L) {
    LightCall call(L, "Light.set_type");
    static constexpr const char* names[] = {"omni", "spot", "directional"};
    LightSettings settings = call.light->settings;
    // The type is tested exactly because lua_tostring would also accept a number and convert it in
    // place on the stack.
    if (lua_type(L, 2) == LUA_TSTRING) {
        const char* name = lua_tostring(L, 2);
        // The position in names is the value stored, so "spot" stores 1; reordering the array
        // would change what each name means.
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
    // The settings are copied and posted before the unit is looked at, so the early return below
    // still leaves the light with the source's settings.
    call.light->set_settings(source.light->settings);
    if (lua_type(L, 1) != LUA_TLIGHTUSERDATA || !call.light->world)
        return 0;
    auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, 1));
    // A unit arrives as a light userdata holding a number, not an address: the low bit is set and
    // the unit's handle sits above it, so 43 gives handle 21. The upper limit keeps the cast to
    // u32 from dropping bits of a larger value.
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

int type(lua_State* L) {
    LightCall call(L, "Light.type");
    // Returned as a number, to be compared with the OMNI, SPOT and DIRECTIONAL constants, whereas
    // set_type takes a name.
    lua_pushinteger(L, call.light->settings.type);
    return 1;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"color", color},
    {"set_color", set_color},
    {"set_casts_shadows", set_casts_shadows},
    {"set_enabled", set_enabled},
    {"set_type", set_type},
    {"set_data", set_data},
    {"enabled", enabled},
    {"casts_shadows", casts_shadows},
    {"type", type},
};
// The 9 bindings plus a getter and a setter for each of the 7 numbers make 23; adding a function
// means raising this count.
static_assert(std::size(bindings) + 2 * std::size(settings_numbers) == 23);

} // namespace

void register_light_script_api(LuaEnvironment& environment) {
    register_node_accessors(environment, light_nodes);
    // The table's functions go by their names without "Light.".
    constexpr size_t prefix = sizeof "Light." - 1;
    for (const SettingsNumber& number : settings_numbers) {
        // The Lua functions keep this pointer, which stays valid because settings_numbers has
        // static storage. The const_cast is for the parameter type; number_of_call hands the
        // record back as const.
        auto* record = const_cast<SettingsNumber*>(&number);
        environment.register_function("Light", number.getter + prefix, get_number, record);
        environment.register_function("Light", number.setter + prefix, set_number, record);
    }
    for (const Binding& binding : bindings)
        environment.register_function_plain("Light", binding.name, binding.function);
    environment.register_number_constant("Light", "OMNI", light_omni);
    environment.register_number_constant("Light", "SPOT", light_spot);
    environment.register_number_constant("Light", "DIRECTIONAL", light_directional);
}

} // namespace korvalin
