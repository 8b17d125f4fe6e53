// A plug-in as a third party would build it: it reaches the engine only through the getter its
// hooks receive. Scripts get TestPlugin.scale(vector, number), which works in memory from the
// plug-in's own allocator, and TestPlugin.kind(value). Each hook notes what it saw in a log that
// the tests read through the export test_plugin_events.
#include "application/plugin_api.h"

#include <string>

using namespace korvalin;

namespace {

std::string events;
GetEngineApiFunction engine_api;
const PluginScriptApi* script;
const AllocatorApi* allocators;
Allocator* allocator;

void note(const std::string& line) {
    events += line + "\n";
}

const char* presence(const void* table) {
    return table ? "present" : "absent";
}

int scale(lua_State* L) {
    if (!script->is_vector3(L, 1)) {
        script->lua_pushnil(L);
        return 1;
    }
    const f32* vector = script->to_vector3(L, 1);
    f32 factor = f32(script->lua_tonumber(L, 2));
    auto* scaled = static_cast<f32*>(allocators->allocate(allocator, 3 * sizeof(f32), 16));
    for (int i = 0; i < 3; ++i)
        scaled[i] = vector[i] * factor;
    script->push_vector3(L, scaled);
    allocators->deallocate(allocator, scaled);
    return 1;
}

int kind(lua_State* L) {
    const char* name = script->is_table(L, 1)     ? "table"
                       : script->is_vector3(L, 1) ? "vector3"
                                                  : script->lua_typename(L, script->lua_type(L, 1));
    script->lua_pushstring(L, name);
    return 1;
}

void resources_registered(GetEngineApiFunction get_engine_api) {
    auto* resources = static_cast<const PluginResourceApi*>(get_engine_api(plugin_resource_api));
    note(std::string("resources: script api ") + presence(get_engine_api(plugin_script_api)));
    note(std::string("plugin_data record ") +
         presence(resources->add_resource_type("plugin_data")));
    note(std::string("lua boot loaded: ") +
         (resources->has_resource("lua", "boot") ? "yes" : "no"));
}

void script_booted(GetEngineApiFunction get_engine_api) {
    engine_api = get_engine_api;
    script = static_cast<const PluginScriptApi*>(get_engine_api(plugin_script_api));
    allocators = static_cast<const AllocatorApi*>(get_engine_api(plugin_allocator_api));
    allocator = allocators->create_allocator("test_plugin");
    script->register_plugin_function("TestPlugin", "scale", scale);
    script->register_plugin_function("TestPlugin", "kind", kind);
    note("script booted");
}

void script_shutdown() {
    allocators->destroy_allocator(allocator);
    allocator = nullptr;
    note(std::string("script shutdown: script api ") + presence(engine_api(plugin_script_api)));
}

const PluginApi plugin = {{}, resources_registered, nullptr, script_booted, script_shutdown};

} // namespace

KORVALIN_PLUGIN_EXPORT const PluginApi* get_plugin_api(u32) {
    return &plugin;
}

KORVALIN_PLUGIN_EXPORT const char* test_plugin_events() {
    return events.c_str();
}
