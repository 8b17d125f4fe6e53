// Animation curves: the load check refuses every damage that would read outside the resource, and
// scripts sample parameters of every value type, interpolated, stepped and clamped at the ends.
#include "animation/animation_curves_resource.h"
#include "animation/animation_curves_script.h"
#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "script/lua_environment.h"
#include "script/lua_stack.h"
#include "script/math/math_tables.h"
#include "script/script_support.h"
#include "tests/support/damaged_resource.h"
#include "tests/support/data_fixture.h"
#include "tests/support/lua_run.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/animation_curves_writer.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

// The awkward inputs are deliberate: two keys at the same time, a rotation followed by its own
// negation, matrices with a scale of 2, and a parameter whose key holds a vector and a float
// together.
const char* const curves_text = R"(
curve fade
parameter alpha float
key 0 0
key 1 10
key 2 30
parameter same float
key 1 3
key 1 7
curve turn
parameter spin quaternion
key 0 0 0 0.6 0.8
key 1 -0 -0 -0.6 -0.8
parameter pose matrix
key 0 2 0 0 0  0 2 0 0  0 0 2 0  0 0 0 1
key 1 2 0 0 0  0 2 0 0  0 0 2 0  10 0 0 1
parameter mixed vector3 float
key 0 1 2 3 4
key 2 3 4 5 6
)";

// Gives each test a fresh Lua state with the curves above loaded into the global named curves,
// which the script checks read.
class AnimationCurvesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The type and its load function are registered before the resource is added, so that the
        // bytes from the writer pass through the real load check.
        ResourceType* type = resources.manager().add_type(IdHash64("animation_curves").id);
        type->load = load_animation_curves_resource;
        resources.add("animation_curves", "curves/ui",
                      data_writer::write_animation_curves(curves_text));
        // The math tables are needed beside the curves table because the checks take the sampled
        // rotations and matrices apart with them.
        register_math_tables(lua);
        register_animation_curves_script_api(lua);
        ASSERT_EQ(run_lua(lua, "curves = AnimationCurves('curves/ui')"), "");
    }

    // Declared before the Lua state, which holds a pointer to its manager, and so destroyed after
    // it.
    MemoryResources resources;
    LuaEnvironment lua{default_allocator(), &resources.manager(), LuaEnvironmentSettings{}};
};

TEST_F(AnimationCurvesTest, ScriptsSampleEveryValueTypeInterpolatedSteppedAndClamped) {
    // Between the keys (1, 10) and (2, 30) of alpha, time 1.5 gives 10 + 0.5 x 20 = 20, while a
    // true last argument steps and returns the earlier key's 10. Times before the first or after
    // the last key give that key's value. An unknown curve or parameter returns no values at all
    // rather than nil, hence the count with select. A parameter of several values returns them
    // flat: mixed yields three numbers from its vector and one from its float.
    const char* const checks[] = {
        "assert(curves ~= nil and AnimationCurves('curves/none') == nil)",
        "assert(AnimationCurves.sample(curves, 'fade', 'alpha', 1.5) == 20)",
        "assert(AnimationCurves.sample(curves, 'fade', 'alpha', 1.5, true) == 10)",
        "assert(AnimationCurves.sample(curves, 'fade', 'alpha', -1) == 0)",
        "assert(AnimationCurves.sample(curves, 'fade', 'alpha', 5) == 30)",
        "assert(AnimationCurves.sample(curves, 'fade', 'alpha', 0.5) == 5)",
        // Two keys at one time: the key at or before the time, never a division by zero.
        "assert(AnimationCurves.sample(curves, 'fade', 'same', 1) == 3)",
        "assert(AnimationCurves.sample(curves, 'fade', 'same', 2) == 7)",
        "assert(select('#', AnimationCurves.sample(curves, 'fade', 'none', 1)) == 0)",
        "assert(select('#', AnimationCurves.sample(curves, 'none', 'alpha', 1)) == 0)",
        // The negated key is the same rotation: the blend stays on the first key's negation.
        "local q = AnimationCurves.sample(curves, 'turn', 'spin', 0.5)\n"
        "local x, y, z, w = Quaternion.to_elements(q)\n"
        "assert(x == 0 and y == 0 and math.abs(z + 0.6) < 1e-6 and math.abs(w + 0.8) < 1e-6)",
        // Interpolated matrices lose their scale; copied keys keep it.
        "local m = AnimationCurves.sample(curves, 'turn', 'pose', 0.5)\n"
        "assert(math.abs(Matrix4x4.element(m, 1, 1) - 1) < 1e-6)\n"
        "assert(Matrix4x4.translation(m).x == 5)\n"
        "assert(Matrix4x4.element(m, 1, 4) == 0 and Matrix4x4.element(m, 4, 4) == 1)\n"
        "local k = AnimationCurves.sample(curves, 'turn', 'pose', 0.5, true)\n"
        "assert(Matrix4x4.element(k, 1, 1) == 2 and Matrix4x4.translation(k).x == 0)",
        "local n = {AnimationCurves.sample(curves, 'turn', 'mixed', 1)}\n"
        "assert(#n == 4 and n[1] == 2 and n[2] == 3 and n[3] == 4 and n[4] == 5)",
    };
    // Each check is its own chunk, so its locals do not reach the next one. An empty string means
    // that it ran without an error; otherwise the text holds the failed assertion.
    for (const char* check : checks)
        EXPECT_EQ(run_lua(lua, check), "") << check;
    for (const char* wrong : {"AnimationCurves.sample(nil, 'fade', 'alpha', 1)",
                              "AnimationCurves.sample(Vector3(0, 0, 0), 'fade', 'alpha', 1)"}) {
        // Both nil and a value of another type have to be refused by name, before anything is read
        // through them.
        EXPECT_NE(run_lua(lua, wrong).find("AnimationCurves.sample: argument 1"), std::string::npos)
            << wrong;
    }
    // Pushes the global, asks for its type name and pops it again, which leaves the Lua stack as
    // it was. It is called once with the resource loaded and once after its removal.
    auto name_of_curves = [&] {
        LuaStack stack(lua.state());
        lua_getglobal(lua.state(), "curves");
        std::string name = script_type_name(stack, -1);
        lua_pop(lua.state(), 1);
        return name;
    };
    EXPECT_EQ(name_of_curves(), "AnimationCurvesResource");
    // Asking for the same name again must give an equal value, so scripts may compare curves with
    // ==.
    EXPECT_EQ(run_lua(lua, "assert(curves == AnimationCurves('curves/ui'))"), "");
    // The script still holds its value after the resource is gone, so every sample has to check
    // that the resource is loaded before reading it.
    resources.remove("animation_curves", "curves/ui");
    EXPECT_NE(run_lua(lua, "AnimationCurves.sample(curves, 'fade', 'alpha', 1)")
                  .find("must be loaded animation curves"),
              std::string::npos)
        << "an unloaded resource is refused, never read";
    EXPECT_EQ(name_of_curves(), "AnimationCurvesResource") << "named by its kind when gone too";
}

TEST(AnimationCurvesResource, TheLoadRefusesEveryDamageThatReadsOutside) {
    // One parameter with two values, a vector2 and a float. A key is its time and three floats, 16
    // bytes, which is why a stride of 15 below is just too short.
    const std::string good = data_writer::write_animation_curves(
        "curve c\nparameter p vector2 float\nkey 0 1 2 3\nkey 1 4 5 6\n");
    // The entry table starts at 8.
    auto word = [](u32 entry_offset, u32 value) { return overwrite_word(8 + entry_offset, value); };
    // Each row pairs a damage with the refusal it must cause, and null marks the intact copy,
    // which must load. The words changed sit at fixed places in the entry: the first key's offset
    // at 12, the key count at 16, the stride at 20, the value count at 24 and the value types from
    // 28, one byte each. The huge stride tests overflow: 0xFFFFFFF0 plus a 16-byte key wraps to 0
    // in 32 bits, so a sum of that width would seem to end inside the resource.
    expect_refusals(
        good,
        {
            {"intact", [](std::string&) {}, nullptr},
            {"a cut header", [](std::string& b) { b.resize(6); }, "it is shorter than its header"},
            {"a cut entry", [](std::string& b) { b.resize(30); }, "its entries run past its end"},
            {"no keys", word(16, 0), "a parameter has no keys"},
            {"no values", word(24, 0), "a parameter has no values or more than four"},
            {"five values", word(24, 5), "a parameter has no values or more than four"},
            {"type 6", [](std::string& b) { b[8 + 28] = 6; }, "a value has an unknown type"},
            {"type -1", [](std::string& b) { b[8 + 29] = char(-1); },
             "a value has an unknown type"},
            {"a short stride", word(20, 15), "a key stride is shorter than its key"},
            {"a late first key", word(12, 60), "a key lies past its end"},
            {"too many keys", word(16, 3), "a key lies past its end"},
            {"a huge stride", word(20, 0xFFFFFFF0u), "a key lies past its end"},
        },
        load_animation_curves_resource, "Animation curves", "curves/hurt",
        [](void* loaded, Allocator& allocator) { allocator.deallocate(loaded); });
}

} // namespace
} // namespace korvalin::test
