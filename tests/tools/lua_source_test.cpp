/*
 * Packs Lua scripts through parse_description and checks the resource that comes out. The first
 * test reads the 8-byte header, loads the chunk behind it into a fresh Lua state and runs it,
 * which shows that both code and debug information survive. The second checks how a syntax error,
 * a missing file and a wrong number of paths are refused.
 */
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

TEST(DataWriterLuaSource, CompilesTheFileIntoALuaResource) {
    test::TempDirectory directory;
    std::filesystem::create_directories(directory / "scripts");
    test::write_whole_file(directory / "scripts/boot.lua",
                           "local answer = 6 * 7\nfunction fail() error('stop') end\n"
                           "return answer\n");
    // The script's path is relative to the directory given as second argument, and it is this
    // relative path that Lua's messages show later.
    Package package = parse_description("package boot\nresource lua boot lua scripts/boot.lua\n",
                                        directory.path());
    ASSERT_EQ(package.base.resources.size(), 1u);
    const std::string& data = package.base.resources[0].variants.at(0).data;

    // {u32 chunk size, u32 0, the chunk}; the chunk is bytecode, not the source.
    ASSERT_GT(data.size(), 8u);
    uint32_t header[2];
    std::memcpy(header, data.data(), 8);
    // The size leaves the 8 header bytes out.
    EXPECT_EQ(header[0], data.size() - 8);
    EXPECT_EQ(header[1], 0u);
    // Escape is the first byte of Lua's signature for precompiled chunks.
    EXPECT_EQ(data[8], '\x1b');

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // Mode "b" makes Lua refuse source text. The chunk name given here has no effect, because a
    // binary chunk carries its own.
    ASSERT_EQ(luaL_loadbufferx(L, data.data() + 8, header[0], "=ignored", "b"), 0);
    // Running the chunk also defines the global fail, so this has to come before the lookup below.
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    EXPECT_EQ(lua_tointeger(L, -1), 42);
    // Debug information names the source file and its lines.
    lua_getglobal(L, "fail");
    // The call must fail: error() then leaves its message, prefixed with file and line, on top of
    // the stack.
    ASSERT_NE(lua_pcall(L, 0, 0, 0), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "scripts/boot.lua:2: stop");
    lua_close(L);
}

TEST(DataWriterLuaSource, ACompileErrorNamesTheDescriptionLineTheFileAndItsLine) {
    test::TempDirectory directory;
    test::write_whole_file(directory / "broken.lua", "print('fine')\nlocal = 3\n");
    try {
        parse_description("package boot\n\nresource lua boot lua broken.lua\n", directory.path());
        FAIL() << "a script that does not compile was packed";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).rfind("line 3: broken.lua:2: ", 0), 0u) << error.what();
    }
    const char* refused[] = {
        "package p\nresource lua a lua missing.lua\n", // no such file
        "package p\nresource lua a lua\n",             // no path
        "package p\nresource lua a lua x.lua y.lua\n", // two paths
    };
    for (const char* text : refused)
        EXPECT_THROW(parse_description(text, directory.path()), std::invalid_argument) << text;
}

} // namespace
} // namespace korvalin::data_writer
