/*
 * Loads real shared libraries built for the tests and follows them from the folder scan through
 * the engine's hooks to unloading. The hooks run in the order a program would use: resources
 * registered, script booted, script shut down, then the libraries are unloaded. The set of loaded
 * plug-ins is shared by the whole process, so the fixture empties it after each test. Besides the
 * count, the tests ask the dynamic linker whether a library is still mapped, which reveals a load
 * that was never matched by a free.
 */
#include "application/plugins.h"

#include "application/plugin_api.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_resources.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvalin {
namespace {

using test::LogCapture;
using test::MemoryResources;
using test::TempDirectory;
using test::TestAllocator;

// Asks the system without loading: a library freed as often as it was loaded is gone.
bool library_mapped(const char* path) {
    // With RTLD_NOLOAD a handle comes back only for a library already loaded, but it still adds a
    // reference. Without the dlclose below, the question itself would keep the library mapped.
    void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library)
        dlclose(library);
    return library != nullptr;
}

std::string test_plugin_events() {
    void* library = dlopen(KORVALIN_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return "not loaded";
    auto events = reinterpret_cast<const char* (*)()>(dlsym(library, "test_plugin_events"));
    // Copied before the dlclose, because the characters may lie in the library's own memory.
    std::string text = events();
    dlclose(library);
    return text;
}

bool allocator_registered(const char* name) {
    for (Allocator* a = memory_globals.registry->head(); a; a = a->next()) {
        // An allocator may have no name, so null is ruled out before the comparison.
        if (a->name() && std::strcmp(a->name(), name) == 0)
            return true;
    }
    return false;
}

std::vector<std::string> folders_of(const char* program) {
    Array<String> folders(default_allocator());
    plugin_folders(program, folders);
    std::vector<std::string> result;
    for (const String& folder : folders)
        result.push_back(folder.c_str());
    return result;
}

class Plugins : public testing::Test {
protected:
    // Shutdown comes first because it calls hooks whose code lies in the libraries. Both calls may
    // be repeated, so a test is free to make them itself.
    ~Plugins() override {
        plugins_script_shutdown();
        unload_plugins();
    }
};

TEST_F(Plugins, FoldersLieBesideAndTwoLevelsAboveTheProgram) {
    using Folders = std::vector<std::string>;
    // The program's folder is /opt/game/bin and two levels above it is /opt; the rest is appended
    // with backslashes.
    EXPECT_EQ(folders_of("/opt/game/bin/korvalin"),
              (Folders{"/opt/game/bin\\plugins", "/opt\\plugins\\engine\\win64"}));
    // Two levels above /usr/bin is the root, which the directory helper does not name: that
    // folder is left out instead of being looked up from the current directory.
    EXPECT_EQ(folders_of("/usr/bin/korvalin"), (Folders{"/usr/bin\\plugins"}));
    // A program path without a directory gives no folder at all, so nothing is looked up from the
    // current directory.
    EXPECT_EQ(folders_of(""), Folders{});
    EXPECT_EQ(folders_of("korvalin"), Folders{});
}

TEST_F(Plugins, FolderScanLoadsOnlyReleaseLibrariesWithTheExactExtension) {
    struct Case {
        const char* name;
        u32 loaded;
    };
    // The extension must be the very end of the name and in lower case, so tool.so.1 and tool.SO
    // are passed over, as are names ending in _debug or _dev before it.
    const Case cases[] = {
        {"tool.so", 1}, {"tool_release.so", 1}, {"tool_debug.so", 0}, {"tool_dev.so", 0},
        {"tool.SO", 0}, {"tool.so.1", 0},       {"tool.dll", 0},
    };
    for (const Case& c : cases) {
        TempDirectory folder;
        // Links give one library each of the names. Unloading at the end of every round lets the
        // next count start from 0.
        ASSERT_EQ(symlink(KORVALIN_TEST_PLUGIN_NULL_HOOKS, (folder / c.name).c_str()), 0);
        scan_plugin_folder(folder.path().c_str());
        EXPECT_EQ(loaded_plugin_count(), c.loaded) << c.name;
        unload_plugins();
    }
    EXPECT_FALSE(library_mapped(KORVALIN_TEST_PLUGIN_NULL_HOOKS));
}

TEST_F(Plugins, WhatCannotBeLoadedIsPassedOverSilently) {
    TempDirectory folder;
    // Both entries pass the name check and fail only at loading: one is plain text, the other a
    // directory.
    test::write_whole_file(folder / "notes.so", "not a library");
    ASSERT_EQ(mkdir((folder / "folder.so").c_str(), 0700), 0);
    LogCapture log;
    scan_plugin_folder(folder.path().c_str());
    scan_plugin_folder((folder / "missing").c_str());
    // A file given where a folder is expected.
    scan_plugin_folder((folder / "notes.so").c_str());
    load_plugin((folder / "absent.so").c_str());
    EXPECT_EQ(loaded_plugin_count(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Plugins, LibraryWithoutATableIsFreedAtOnce) {
    for (const char* path : {KORVALIN_TEST_PLUGIN_NO_EXPORT, KORVALIN_TEST_PLUGIN_NULL_TABLE}) {
        load_plugin(path);
        EXPECT_EQ(loaded_plugin_count(), 0u) << path;
        // Checked without calling unload_plugins, so the library must have been let go by
        // load_plugin itself.
        EXPECT_FALSE(library_mapped(path)) << path;
    }
}

TEST_F(Plugins, NullHooksAreKeptButNeverCalled) {
    load_plugin(KORVALIN_TEST_PLUGIN_NULL_HOOKS);
    ASSERT_EQ(loaded_plugin_count(), 1u);
    TestAllocator allocator;
    MemoryResources resources;
    LuaEnvironment environment(allocator, &resources.manager(), LuaEnvironmentSettings{});
    plugins_resources_registered(resources.manager());
    plugins_script_booted(environment);
    plugins_script_shutdown();
    EXPECT_EQ(loaded_plugin_count(), 1u);
    // Only a plug-in's resource hook would add this type here, so its absence shows that nothing
    // was called.
    EXPECT_FALSE(resources.manager().has_type(IdHash64("plugin_data").id));
}

TEST_F(Plugins, HooksReachTheEngineThroughItsApi) {
    load_plugin(KORVALIN_TEST_PLUGIN);
    ASSERT_EQ(loaded_plugin_count(), 1u);

    MemoryResources resources;
    // The plug-in looks for this resource, and its answer is one of the events compared below.
    resources.add("lua", "boot", {0});
    plugins_resources_registered(resources.manager());
    EXPECT_TRUE(resources.manager().has_type(IdHash64("plugin_data").id));

    TestAllocator allocator;
    {
        LuaEnvironment environment(allocator, &resources.manager(), LuaEnvironmentSettings{});
        lua_State* L = environment.state();
        plugins_script_booted(environment);
        EXPECT_TRUE(allocator_registered("test_plugin"));
        auto* script = static_cast<const PluginScriptApi*>(get_engine_api(plugin_script_api));
        ASSERT_NE(script, nullptr);

        // The stack holds the table, the function, then the vector and the number 2. The call
        // takes the two arguments and leaves one result, (1, -2, 3) scaled to (2, -4, 6).
        lua_getglobal(L, "TestPlugin");
        lua_getfield(L, -1, "scale");
        const f32 vector[3] = {1, -2, 3};
        script->push_vector3(L, vector);
        lua_pushnumber(L, 2);
        ASSERT_EQ(lua_pcall(L, 2, 1, 0), 0) << lua_tostring(L, -1);
        ASSERT_TRUE(script->is_vector3(L, -1));
        const f32* scaled = script->to_vector3(L, -1);
        EXPECT_EQ(std::vector<f32>(scaled, scaled + 3), (std::vector<f32>{2, -4, 6}));
        // Emptied so that the count of 3 below covers just the next results.
        lua_settop(L, 0);

        luaL_dostring(L, "return TestPlugin.kind({}), TestPlugin.kind(4), TestPlugin.kind(nil)");
        ASSERT_EQ(lua_gettop(L), 3);
        EXPECT_STREQ(lua_tostring(L, 1), "table");
        EXPECT_STREQ(lua_tostring(L, 2), "number");
        EXPECT_STREQ(lua_tostring(L, 3), "nil");
        lua_settop(L, 0);

        // Runs while the environment is alive. The plug-in's hook still sees the script table, and
        // only afterwards is the table gone, along with the allocator the plug-in made.
        plugins_script_shutdown();
        EXPECT_EQ(get_engine_api(plugin_script_api), nullptr);
        EXPECT_FALSE(allocator_registered("test_plugin"));
    }
    // Read before unloading, since the record lives in the library. The first line shows that the
    // resource hook comes before there is any script table.
    EXPECT_EQ(test_plugin_events(), "resources: script api absent\n"
                                    "plugin_data record present\n"
                                    "lua boot loaded: yes\n"
                                    "script booted\n"
                                    "script shutdown: script api present\n");

    unload_plugins();
    EXPECT_EQ(loaded_plugin_count(), 0u);
    EXPECT_FALSE(library_mapped(KORVALIN_TEST_PLUGIN));
}

TEST_F(Plugins, TheTablesHoldAtMostMaxPlugins) {
    TempDirectory folder;
    // Counts up to and including max_plugins, which makes 129 links for 128 places.
    for (u32 i = 0; i <= max_plugins; ++i) {
        std::string name = "plugin_" + std::to_string(i) + ".so";
        ASSERT_EQ(symlink(KORVALIN_TEST_PLUGIN_NULL_HOOKS, (folder / name).c_str()), 0);
    }
    LogCapture log;
    scan_plugin_folder(folder.path().c_str());
    EXPECT_EQ(loaded_plugin_count(), max_plugins);
    // The one link left over is reported once, whichever of them the scan reaches last.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("128 plug-ins are loaded already"));
    EXPECT_TRUE(library_mapped(KORVALIN_TEST_PLUGIN_NULL_HOOKS));

    unload_plugins();
    EXPECT_EQ(loaded_plugin_count(), 0u);
    // All the links lead to one library, so it stays mapped until each of its 128 loads has been
    // freed.
    EXPECT_FALSE(library_mapped(KORVALIN_TEST_PLUGIN_NULL_HOOKS));
}

} // namespace
} // namespace korvalin
