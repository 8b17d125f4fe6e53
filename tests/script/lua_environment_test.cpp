/*
 * Checks what the environment offers scripts, how the engine registers functions in it, and that
 * values a script tampers with don't mislead the engine. The C++ side registers functions or
 * changes the state, and Lua snippets then report what they see as text. The later tests cover two
 * kinds of handle: generation-counted references to units, kept in one table for the whole
 * program, and tables in the Lua registry that keep values alive for the engine.
 */
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "tests/script/script_fixture.h"

namespace korvalin::test {
namespace {

using LuaEnvironmentTest = ScriptFixture;

TEST_F(LuaEnvironmentTest, RegistrySlotOneHoldsTheEnvironment) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, 1);
    EXPECT_EQ(lua_touserdata(L, -1), environment.get());
    lua_pop(L, 1);
    EXPECT_EQ(LuaEnvironment::from_state(L), environment.get());
    EXPECT_EQ(environment->vector_pool().size, 8);
    EXPECT_EQ(environment->vector_pool().capacity, 16);
}

TEST_F(LuaEnvironmentTest, ScriptsSeeTheEngineGlobalsAndNoWayOut) {
    const char* present[] = {"require",       "dofile",      "print",   "print_command",
                             "print_warning", "print_error", "zt_log",  "bit",
                             "jit",           "loadstring",  "os.time", "io.write",
                             "string.dump"};
    for (const char* name : present)
        EXPECT_NE(eval(name), "nil") << name;
    const char* absent[] = {"load",
                            "loadfile",
                            "ffi",
                            "os.execute",
                            "os.remove",
                            "os.rename",
                            "os.tmpname",
                            "io.open",
                            "io.popen",
                            "io.lines",
                            "io.input",
                            "io.output",
                            "io.tmpfile",
                            "package.loadlib",
                            "package.searchpath",
                            "package.preload.ffi",
                            "package.loaders[2]",
                            "debug.debug"};
    // package.loaders[2] and package.preload.ffi are listed because require could otherwise still
    // reach files or the ffi library by name.
    for (const char* name : absent)
        EXPECT_EQ(eval(name), "nil") << name;
    // zt_log takes any arguments and returns no values, not even a nil.
    EXPECT_EQ(eval("select('#', zt_log(true, 'channel', 'a', 'b', 'c'))"), "0");
}

TEST_F(LuaEnvironmentTest, FfiOnlyWhenTheSettingsAskForIt) {
    LuaEnvironmentSettings settings = small_settings();
    settings.enable_ffi = true;
    // Replaces the environment the fixture made, since the setting is read when one is built.
    build(settings);
    EXPECT_EQ(eval("type(ffi.new)"), "function");
}

int answer(lua_State* L) {
    // Tells whether a data pointer came along as the first upvalue: 42 if so, 7 for a null
    // pointer. A function registered without an upvalue also gives 7, because Lua reports an
    // absent one as null.
    lua_pushinteger(L, lua_touserdata(L, lua_upvalueindex(1)) ? 42 : 7);
    return 1;
}

int identity_metatable_call(lua_State* L) {
    lua_pushstring(L, "called");
    return 1;
}

TEST_F(LuaEnvironmentTest, ScriptTablesAreTheirOwnIndexUnderThreeNames) {
    // Only its address is used, as a data pointer that isn't null.
    static int token;
    environment->register_function("Thing", "answer", answer, &token);
    environment->register_function_plain("Thing", "plain", answer);
    environment->register_number_constant("Thing", "LIMIT", 2.5);
    environment->register_string_constant("Thing", "KIND", "thing");
    environment->register_function("Other", "answer", answer, nullptr);
    // Registration must leave the Lua stack as it found it, or repeated calls would fill it.
    EXPECT_EQ(lua_gettop(L), 0);

    EXPECT_EQ(eval("Thing.__index == Thing"), "true");
    EXPECT_EQ(eval("Thing._name"), "Thing");
    EXPECT_EQ(eval("Korvalin.Thing == Thing and Korvalin.Other == Other"), "true");
    lua_getfield(L, LUA_REGISTRYINDEX, "Thing");
    lua_getglobal(L, "Thing");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    lua_pop(L, 2);
    // Joined as text: 42 with the token, 7 without an upvalue and 7 with a null one.
    EXPECT_EQ(eval("Thing.answer() .. Thing.plain() .. Other.answer()"), "4277");
    EXPECT_EQ(eval("Thing.LIMIT .. Thing.KIND"), "2.5thing");

    environment->register_metatable_function("Thing", "__call", identity_metatable_call);
    EXPECT_EQ(eval("Thing()"), "called");
    EXPECT_EQ(eval("Thing.answer()"), "42"); // the second registration reused the table

    LuaStack table = environment->push_registered_table("Thing");
    EXPECT_EQ(table.count(), 1);
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pop(L, 1);
}

TEST_F(LuaEnvironmentTest, RegistrationIgnoresAStrictGlobalTable) {
    // Any new global but __result raises an error here, so registration has to write past the
    // metamethod. __result is let through for the fixture's own use.
    ASSERT_EQ(run("setmetatable(_G, {__newindex = function(t, k, v) "
                  "if k ~= '__result' then error('strict') end rawset(t, k, v) end})"),
              "");
    environment->register_function_plain("Late", "f", answer);
    environment->register_global_function("late_global", answer);
    EXPECT_EQ(eval("Late.f() + late_global()"), "14");
}

int wrapped(lua_State* L) {
    // Returns how many arguments arrived, so the 3 below shows that the deprecation wrapper passes
    // them on unchanged.
    lua_pushinteger(L, lua_gettop(L));
    return 1;
}

TEST_F(LuaEnvironmentTest, DeprecatedFunctionsRunAndRemovedOnesRaiseTheirMessage) {
    environment->register_deprecated_function("Old", "count", wrapped, "use New.count");
    environment->register_removed_function("Old", "gone", "Old.gone was removed");
    EXPECT_EQ(eval("Old.count(1, 2, 3)"), "3");
    EXPECT_EQ(first_line(run("Old.gone()")), "Old.gone was removed");
}

// What a script can write through the debug library must never become a pointer the engine
// follows: each snippet ends in a Lua error (or runs), and the environment still works after it.
TEST_F(LuaEnvironmentTest, HostileDebugLibraryUseEndsInLuaErrors) {
    // The snippets go for what C code might rely on: upvalues of engine functions, the first
    // registry slots, and the locals of a running C function, also from inside the tostring that
    // print calls. "C function" is part of the error raised when a script tries to change one.
    const struct {
        const char* source;
        const char* error; // a part of the error text; "" when the snippet runs
    } cases[] = {
        {"debug.setupvalue(require, 1, nil); require('x')", "C function"},
        {"debug.setupvalue(dofile, 1, 12345); dofile('boot')", "C function"},
        {"debug.setupvalue(require, 1, io.stdout); require('x')", "C function"},
        {"debug.getregistry()[1] = {}; loadstring(''); require('x')", "Resource not found: x.lua"},
        {"debug.getregistry()[1] = nil; error('gone')", "gone"},
        {"debug.getregistry()[2] = 'not a handler'; error('replaced')", "replaced"},
        {"local f = coroutine.wrap(function() end); debug.setupvalue(f, 1, 42); f()", "C function"},
        {"tostring = function() debug.setlocal(2, 1, 5) return '' end; print(1)", "C function"},
        {"local co = coroutine.create(function() print(1) end)\n"
         "tostring = function() debug.setlocal(co, 1, 1, 5) return '' end; coroutine.resume(co)\n"
         "assert(coroutine.status(co) == 'dead')",
         ""},
        // Lua functions and frames stay the script's own.
        {"local a = 1; debug.setlocal(1, 1, 2); assert(a == 2)", ""},
        {"local u = 1; local function f() return u end; debug.setupvalue(f, 1, 3); "
         "assert(f() == 3)",
         ""},
    };
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.source);
        // Each snippet gets a fresh environment, because the one before may have left its registry
        // or globals changed.
        build(small_settings());
        std::string error = run(hostile.source);
        if (hostile.error[0]) {
            EXPECT_NE(error.find(hostile.error), std::string::npos) << error;
            EXPECT_NE(error.find("stack traceback:"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
        // Holds even after the snippets that overwrote registry slot 1, so finding the environment
        // can't depend on what a script stored there.
        EXPECT_EQ(LuaEnvironment::from_state(L), environment.get());
        // Errors must still get a traceback after a snippet has replaced registry slot 2, and
        // require must still find its environment.
        EXPECT_NE(run("error('after')").find("stack traceback:"), std::string::npos);
        EXPECT_NE(run("require('x')").find("Resource not found: x.lua"), std::string::npos);
    }
}

TEST_F(LuaEnvironmentTest, LightUserdataShareOneMetatable) {
    ASSERT_EQ(run("LightUserData = { __index = { kind = function() return 'light' end } }"), "");
    environment->set_light_userdata_metatable("LightUserData");
    // The address 16 is never followed; any light userdata would do, since Lua keeps one metatable
    // for the whole type and not one per value.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(16));
    lua_setglobal(L, "pointer");
    EXPECT_EQ(eval("pointer:kind()"), "light");
}

// The table keeps units by address only, so two distinct addresses stand for two units.
void* unit_at(u32 i) {
    static char units[2];
    return &units[i];
}

TEST(UnitReference, ReleasedSlotsResolveOnlyUnderTheirNewGeneration) {
    void* a = unit_at(0);
    void* b = unit_at(1);
    u32 first = UnitReference::create(a, 0);
    EXPECT_EQ(UnitReference::unit(first), a);
    UnitReference::release(first);
    EXPECT_EQ(UnitReference::unit(first), nullptr);
    UnitReference::release(first); // a second release changes nothing
    // The invalid reference gives null, just as a released one does.
    EXPECT_EQ(UnitReference::unit(UnitReference::invalid()), nullptr);

    // Claim slots until the first one comes round again.
    std::vector<u32> held;
    u32 again = 0;
    for (u32 i = 0; i < UnitReference::slot_count; ++i) {
        u32 reference = UnitReference::create(b, 0);
        // The low 16 bits of a reference are its slot and the bits above its generation. Equal low
        // halves mean the slot of first is in use again.
        if ((reference & 0xFFFF) == (first & 0xFFFF)) {
            again = reference;
            break;
        }
        held.push_back(reference);
    }
    // Each reuse of a slot raises its generation by one, within 15 bits: 4 follows 3, and 0
    // follows 0x7FFF. The old reference therefore differs from the new one and gives null,
    // although the slot holds a unit again.
    EXPECT_EQ(again >> 16, ((first >> 16) + 1) & 0x7FFF);
    EXPECT_EQ(UnitReference::unit(again), b);
    EXPECT_EQ(UnitReference::unit(first), nullptr);
    UnitReference::release(again);
    // The table outlives this test, so slots left claimed would be missing for later ones.
    for (u32 reference : held)
        UnitReference::release(reference);
    EXPECT_EQ(UnitReference::live_count(), 0u);
}

TEST(UnitReferenceDeathTest, AFullTableEndsTheProgramWithAMessage) {
    // The loop asks for one reference more than there are slots. It runs in a child process, so
    // neither the exit nor the filled table reaches the other tests.
    EXPECT_EXIT(
        {
            for (u32 i = 0; i <= UnitReference::slot_count; ++i)
                UnitReference::create(unit_at(0), 0);
        },
        testing::ExitedWithCode(1), "Too many units");
}

TEST_F(LuaEnvironmentTest, ReferenceTablesKeepValuesUntilReleased) {
    LuaReferenceTable kept;
    lua_newtable(L);
    lua_pushinteger(L, 5);
    lua_setfield(L, -2, "x");
    i32 reference = kept.add(L);
    // add takes the value off the stack.
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_NE(kept.reference, LuaReferenceTable::none);

    // Nothing else refers to the table now, so it survives a full collection only because of the
    // reference.
    environment->full_collect();
    kept.push(L, reference);
    lua_getfield(L, -1, "x");
    EXPECT_EQ(lua_tointeger(L, -1), 5);
    lua_pop(L, 2);

    kept.remove(L, reference);
    // push still pushes one value for a removed reference, so callers pop the same number either
    // way.
    kept.push(L, reference);
    EXPECT_FALSE(lua_istable(L, -1));
    lua_pop(L, 1);
    kept.release_all(L);
    // A second release finds nothing left to do and must be harmless.
    kept.release_all(L);
    EXPECT_EQ(kept.reference, LuaReferenceTable::none);
}

TEST_F(LuaEnvironmentTest, AReferenceTableAScriptReplacedStartsAgainEmpty) {
    LuaReferenceTable kept;
    lua_pushinteger(L, 1);
    i32 first = kept.add(L);
    // Overwrites the registry entry that holds the kept values, as a script with the debug library
    // can.
    ASSERT_EQ(run("debug.getregistry()[" + std::to_string(kept.reference) + "] = 'not a table'"),
              "");
    // The string is not indexed as if it were the table: the old reference gives nil, and the next
    // add starts a new table.
    kept.push(L, first);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    lua_pushinteger(L, 2);
    i32 second = kept.add(L);
    kept.push(L, second);
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    lua_pop(L, 1);
    kept.remove(L, second);
    kept.release_all(L);
}

} // namespace
} // namespace korvalin::test
