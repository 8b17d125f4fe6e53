// Libraries that are not proper plug-ins, one per definition: a table without hooks, an export
// that gives no table, and no export at all.
#include "application/plugin_api.h"

using namespace korvalin;

#if defined(TEST_PLUGIN_NULL_HOOKS)
namespace {
const PluginApi plugin = {};
}
KORVALIN_PLUGIN_EXPORT const PluginApi* get_plugin_api(u32) {
    return &plugin;
}
#elif defined(TEST_PLUGIN_NULL_TABLE)
KORVALIN_PLUGIN_EXPORT const PluginApi* get_plugin_api(u32) {
    return nullptr;
}
#elif defined(TEST_PLUGIN_NO_EXPORT)
KORVALIN_PLUGIN_EXPORT int plugin_version() {
    return 1;
}
#endif
