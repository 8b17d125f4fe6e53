/*
 * Checks how long the vectors, quaternions and matrices handed to scripts stay valid. They live in
 * slots that are used in turn, and a call by name marks the ones pushed before it as stale by
 * changing their tag and overwriting their numbers. The tests keep such values in Lua globals and
 * copy the slots behind them, so they see reuse and staleness directly.
 */
#include "script/script_type_tag.h"
#include "tests/script/script_fixture.h"

#include <cmath>
#include <cstring>

namespace korvalin::test {
namespace {

// Script-facing pushers: V(x) a vector (x, 0, 0), Q(x) a quaternion, M(x) a matrix with v[0] = x.
int push_vector(lua_State* L) {
    LuaStack stack(L);
    lua_push_vector3(stack, {f32(lua_tonumber(L, 1)), 0, 0});
    return 1;
}
int push_quaternion(lua_State* L) {
    LuaStack stack(L);
    lua_push_quaternion(stack, {f32(lua_tonumber(L, 1)), 0, 0, 1});
    return 1;
}
int push_matrix(lua_State* L) {
    LuaStack stack(L);
    Matrix4x4 m = Matrix4x4::identity();
    m.m[0][0] = f32(lua_tonumber(L, 1));
    lua_push_matrix4x4(stack, m);
    return 1;
}

// The beginning that all three kinds of temporaries share: the tag, then the first component.
struct Record {
    u32 tag;
    f32 first;
};

// Returns a copy of the slot as it is now; the global must hold a userdata, since the pointer is
// read unchecked.
Record record_of(lua_State* L, const char* global) {
    lua_getglobal(L, global);
    Record record;
    std::memcpy(&record, lua_touserdata(L, -1), sizeof record);
    lua_pop(L, 1);
    return record;
}

class TemporariesTest : public ScriptFixture {
protected:
    TemporariesTest() {
        LuaEnvironmentSettings settings = small_settings();
        settings.max_temp_vector3 = 2; // four slots
        // The base constructor has already built an environment. This replaces it, so the
        // functions have to be registered afterwards.
        build(settings);
        environment->register_global_function("V", push_vector);
        environment->register_global_function("Q", push_quaternion);
        environment->register_global_function("M", push_matrix);
    }
};

// With four slots the fifth push lands in the first one again: a now reads 5, while b still reads
// 2.
TEST_F(TemporariesTest, PushesBeyondCapacityReuseTheOldestSlot) {
    ASSERT_EQ(run("a = V(1) b = V(2) c = V(3) d = V(4) e = V(5)"), "");
    EXPECT_EQ(record_of(L, "a").tag, script_type_tag::vector3);
    EXPECT_EQ(record_of(L, "a").first, 5.0f);
    EXPECT_EQ(record_of(L, "b").first, 2.0f);
    // Counts pushes and not slots, so it can exceed the four slots there are.
    EXPECT_EQ(environment->vector_pool().live_count(), 5u);
}

TEST_F(TemporariesTest, ACallByNameMakesEveryTemporaryStale) {
    ASSERT_EQ(run("function update() v = V(1) q = Q(2) m = M(3) end "
                  "function render() seen = script_is_vector(v) end"),
              "");
    // Registering it after render was compiled is early enough, as Lua looks a global up when the
    // call runs.
    environment->register_global_function("script_is_vector", [](lua_State* L) {
        lua_pushboolean(L, lua_is_vector3(LuaStack(L, 0), 1));
        return 1;
    });
    LuaStack none;
    EXPECT_FALSE(environment->call_global("update", false, none).error);
    lua_settop(L, 0);
    EXPECT_EQ(record_of(L, "v").tag, script_type_tag::vector3);
    lua_getglobal(L, "v");
    EXPECT_TRUE(lua_is_vector3(LuaStack(L, 0), 1));
    lua_settop(L, 0);

    EXPECT_FALSE(environment->call_global("render", false, none).error);
    lua_settop(L, 0);
    // render itself saw v as stale, so the marking happens before the called function's body runs.
    EXPECT_EQ(eval("seen"), "false");
    const struct {
        const char* global;
        u32 stale_tag;
    } kinds[] = {{"v", 0x02B4DAB6}, {"q", 0x3743AF17}, {"m", 0x7FD2E075}};
    // The components become positive infinity, so arithmetic on a stale value does not give a
    // plausible number.
    for (const auto& kind : kinds) {
        Record record = record_of(L, kind.global);
        EXPECT_EQ(record.tag, kind.stale_tag) << kind.global;
        EXPECT_TRUE(std::isinf(record.first) && record.first > 0) << kind.global;
    }
    EXPECT_EQ(environment->vector_pool().live_count(), 0u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(TemporariesTest, ArgumentsOfADirectCallStayLiveUntilTheNextCallByName) {
    ASSERT_EQ(run("function keep(v) kept = v end"), "");
    LuaStack call = LuaStack(L).push_function_by_path(nullptr, "keep");
    lua_push_vector3(call, {7, 8, 9});
    // A call through the stack marks nothing; otherwise the argument pushed just before it would
    // arrive stale.
    ASSERT_TRUE(call.call(false, 0));
    EXPECT_EQ(record_of(L, "kept").tag, script_type_tag::vector3);

    LuaStack none;
    // No such function exists, yet the attempt alone makes the temporaries stale.
    environment->call_global("missing_is_fine", true, none);
    lua_settop(L, 0);
    EXPECT_EQ(record_of(L, "kept").tag, script_type_tag::vector3 + 1);
}

// 1000 pushes go round the four slots 250 times. The tag must still end up just one above the live
// one, not one more for each lap.
TEST_F(TemporariesTest, StalenessAfterManyLapsMarksEachSlotOnce) {
    ASSERT_EQ(run("for i = 1, 1000 do last = V(i) end"), "");
    LuaStack none;
    environment->call_global("nothing", true, none);
    lua_settop(L, 0);
    EXPECT_EQ(record_of(L, "last").tag, script_type_tag::vector3 + 1);
    // The read position has caught up with all 1000 pushes.
    EXPECT_EQ(environment->vector_pool().read, 1000u);
}

} // namespace
} // namespace korvalin::test
