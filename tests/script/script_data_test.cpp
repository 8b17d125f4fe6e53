#include "script/script_data.h"
#include "script/script_type_tag.h"
#include "tests/script/script_fixture.h"

#include <cstring>

namespace korvalin::test {
namespace {

ScriptDataStore* store_of(lua_State* L) {
    return static_cast<ScriptDataStore*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int set_data(lua_State* L) {
    LuaStack args(L, 0);
    script_data_set_from_lua(*store_of(L), args);
    return 0;
}
int get_data(lua_State* L) {
    LuaStack args(L, 0);
    return script_data_push_to_lua(*store_of(L), args);
}
int has_data(lua_State* L) {
    LuaStack args(L, 0);
    return script_data_has(*store_of(L), args);
}
int vector(lua_State* L) {
    LuaStack stack(L);
    lua_push_vector3(stack,
                     {f32(lua_tonumber(L, 1)), f32(lua_tonumber(L, 2)), f32(lua_tonumber(L, 3))});
    return 1;
}

class ScriptDataStoreTest : public ScriptFixture {
protected:
    ScriptDataStoreTest() : store(allocator) {
        environment->register_function("Data", "set", set_data, &store);
        environment->register_function("Data", "get", get_data, &store);
        environment->register_function("Data", "has", has_data, &store);
        environment->register_global_function("V", vector);
    }
    ~ScriptDataStoreTest() override { script_data_release(store); }

    // Registry references in use: the length of a fresh reference run tells.
    i32 next_reference() {
        lua_pushboolean(L, 1);
        i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
        luaL_unref(L, LUA_REGISTRYINDEX, reference);
        return reference;
    }

    ScriptDataStore store;
};

TEST_F(ScriptDataStoreTest, KeyPathsStoreReadAndReplaceLevels) {
    ASSERT_EQ(run("Data.set('a', 'b', 5)"), "");
    EXPECT_EQ(eval("Data.get('a', 'b')"), "5");
    EXPECT_EQ(eval("Data.has('a')"), "true");
    EXPECT_EQ(eval("Data.get('a', 'c')"), "nil");
    EXPECT_EQ(eval("Data.has('a', 'c')"), "false");
    EXPECT_EQ(eval("Data.get('a')"), "nil"); // a nested level has no value of its own

    ASSERT_EQ(run("Data.set('a', 1)"), "");
    EXPECT_EQ(eval("Data.get('a')"), "1");
    EXPECT_EQ(eval("Data.get('a', 'b')"), "nil");

    ASSERT_EQ(run("Data.set('a', nil)"), "");
    EXPECT_EQ(eval("Data.has('a')"), "false");

    ASSERT_EQ(run("Data.set(3, 'x', 'text') Data.set(3.9, 'y', true)"), "");
    EXPECT_EQ(eval("Data.get(3, 'x') .. tostring(Data.get(3, 'y'))"), "texttrue");
    EXPECT_EQ(eval("Data.get(2.5)"), "nil");
    EXPECT_EQ(eval("Data.get(1.5 * 2, 'x')"), "text");
    EXPECT_EQ(eval("Data.get()"), "nil");
}

TEST_F(ScriptDataStoreTest, ValuesKeepTheirKind) {
    ASSERT_EQ(run("Data.set('n', 0.5) Data.set('s', 'hello') Data.set('f', false) "
                  "Data.set('v', V(1, 2, 3)) Data.set('t', {x = 4}) "
                  "Data.set('c', coroutine.create(function() end))"),
              "");
    EXPECT_EQ(eval("Data.get('n')"), "0.5");
    EXPECT_EQ(eval("Data.get('s')"), "hello");
    EXPECT_EQ(eval("Data.get('f')"), "false");
    EXPECT_EQ(eval("Data.get('t').x"), "4");
    EXPECT_EQ(eval("Data.has('c')"), "false");

    // A stored vector comes back as a new live temporary with the same components.
    LuaStack none;
    environment->call_global("nothing", true, none);
    lua_settop(L, 0);
    ASSERT_EQ(run("back = Data.get('v')"), "");
    lua_getglobal(L, "back");
    TempVector3 back;
    std::memcpy(&back, lua_touserdata(L, -1), sizeof back);
    lua_pop(L, 1);
    EXPECT_EQ(back.tag, script_type_tag::vector3);
    EXPECT_EQ(back.x + back.y * 10 + back.z * 100, 321.0f);

    // Units keep their reference; other light userdata their pointer.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(0x00050007) << 1 | 1));
    lua_setglobal(L, "unit");
    static u32 camera = script_type_tag::camera;
    lua_pushlightuserdata(L, &camera);
    lua_setglobal(L, "object");
    ASSERT_EQ(run("Data.set('u', unit) Data.set('o', object)"), "");
    EXPECT_EQ(eval("Data.get('u') == unit and Data.get('o') == object"), "true");
}

TEST_F(ScriptDataStoreTest, StoredLuaValuesHoldOneReferenceEach) {
    i32 free_before = next_reference();
    ASSERT_EQ(run("Data.set('t', {}) Data.set('t', {})"), "");
    i32 first = next_reference();
    EXPECT_EQ(eval("type(Data.get('t'))"), "table");
    ASSERT_EQ(run("Data.set('deep', 'x', 'y', {}) Data.set('deep', 'x', 1)"), "");
    EXPECT_EQ(next_reference(), first); // the replaced level gave its table back
    ASSERT_EQ(run("Data.set('deep', 'x', 'y', {}) Data.set('deep', nil)"), "");
    EXPECT_EQ(next_reference(), first);

    script_data_release(store);
    script_data_release(store); // safe to repeat
    EXPECT_EQ(next_reference(), free_before);
    EXPECT_EQ(eval("Data.get('t')"), "nil");
}

// Worlds the scripts never released outlive the state; their stores hold references of a state
// that is gone, which must not be touched (ASan reports the read otherwise).
TEST_F(ScriptDataStoreTest, ReleasingAfterTheStateClosedTouchesNothing) {
    ASSERT_EQ(run("Data.set('t', {}) Data.set('deep', 'x', function() end)"), "");
    environment.reset();
    script_data_release(store);
}

TEST_F(ScriptDataStoreTest, RecordsAreOverwrittenInPlaceOrMovedAndReused) {
    ASSERT_EQ(run("Data.set('k', 1)"), "");
    u32 size = store.size();
    ASSERT_EQ(run("Data.set('k', 2) Data.set('k', true)"), "");
    EXPECT_EQ(store.size(), size); // same 4-byte size: overwritten in place
    ASSERT_EQ(run("Data.set('k', 'abcde')"), "");
    EXPECT_EQ(store.size(), size + 24); // 6 bytes padded to 8: a new record, the old one freed
    ASSERT_EQ(run("Data.set('other', 3)"), "");
    EXPECT_EQ(store.size(), size + 24); // reuses the freed 20-byte record
    EXPECT_EQ(eval("Data.get('k') .. Data.get('other')"), "abcde3");
}

} // namespace
} // namespace korvalin::test
