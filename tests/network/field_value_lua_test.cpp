/*
 * Tests how Lua values become typed network values and come back, both through raw field storage
 * and through a bit stream. The fixture owns a Lua environment and a parsed config; a test
 * evaluates a Lua expression onto the stack, converts it, then judges the result with another Lua
 * expression or against exact bytes. The stack is shared by the helpers, so what one pushes must
 * be popped before the next value is measured. Other tests pin down the bit layout, the clamping
 * of integers and the text of raised errors.
 */
#include "network/field_value_lua.h"

#include "foundation/memory/memory_globals.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "script/math/math_tables.h"
#include "tests/network/network_config_fixture.h"
#include "tests/support/lua_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvalin::test {
namespace {

// level has 5 bits from -10, so it spans -10 to 21. grid nests one array type inside another,
// which makes the conversions recurse.
const char* const lua_kinds_text = R"(
type flag bool
type level int bits=5 min=-10
type unit float bits=8 min=0 max=1
type position vector3 bits=16 min=-100 max=100
type rotation quaternion bits=32
type text string
type asset resource_id
type big uint64
type path array element=position max_size=3
type flags array element=flag max_size=8
type grid array element=flags max_size=2
object crate
field alive flag true
field level level 4
field position position 1 2 3
)";

class FieldValueLuaTest : public testing::Test {
protected:
    // Runs after the members below are initialised, so lua already exists; the expressions need
    // its Vector3 and Quaternion tables.
    FieldValueLuaTest() { register_math_tables(lua); }

    // Sets the global v to the expression's value and pushes it.
    void push(const std::string& expression) {
        // ASSERT_EQ only works in a function returning void, which is why the value is left on the
        // stack instead of being returned.
        ASSERT_EQ(run_lua(lua, "v = " + expression), "");
        lua_getglobal(L, "v");
    }
    // The value on top of the stack becomes the global back, and the text the Lua expression
    // check gives for it.
    std::string check_top(const std::string& check) {
        // lua_setglobal pops the value, so a caller has nothing left to pop after a check.
        lua_setglobal(L, "back");
        return eval_lua(lua, check, "tostring");
    }
    // Runs work inside a protected call, handing it the stack index of a copy of the value at
    // index: "" or the Lua error it raised.
    std::string protected_call(i32 index, const std::function<void(i32)>& work) {
        // A lua_CFunction cannot capture, so work travels as a light userdata in argument 1 and
        // the value sits at index 2 of the callee's own stack.
        lua_pushcfunction(L, [](lua_State* state) {
            (*static_cast<const std::function<void(i32)>*>(lua_touserdata(state, 1)))(2);
            return 0;
        });
        lua_pushlightuserdata(L, const_cast<std::function<void(i32)>*>(&work));
        // Two pushes precede this, so a negative index would now name the wrong slot; callers pass
        // an absolute one.
        lua_pushvalue(L, index);
        if (lua_pcall(L, 2, 0, 0) == 0)
            return "";
        // Copied before the pop, since Lua's string memory is only guaranteed while the value
        // stays on the stack.
        std::string error = lua_tostring(L, -1);
        lua_pop(L, 1);
        return error;
    }

    LuaEnvironment lua{default_allocator(), nullptr, LuaEnvironmentSettings{}};
    // Must stay declared after lua, because members are initialised in declaration order.
    lua_State* L = lua.state();
    LoadedConfig config{lua_kinds_text};
};

// Each value goes into storage and back, and onto the wire and back.
TEST_F(FieldValueLuaTest, EveryKindCrossesIntoStorageAndTheWireAndBack) {
    const std::string crate_id = IdHash64::to_string(IdHash64("crate"));
    struct Case {
        const char* type;
        std::string value;
        std::string check; // true for the value read back, as back
    };
    // The tolerances follow from the bit widths: unit has steps of about 1/255, so 0.5 may come
    // back nearly 0.002 off, and position has steps of about 200/65535, or 0.003. The rotation of
    // 1 radian about y has sin(0.5) as its y element.
    const Case cases[] = {
        {"flag", "true", "back == true"},
        {"flag", "nil", "back == false"},
        {"level", "7", "back == 7"},
        {"level", "-10", "back == -10"},
        {"unit", "0.5", "math.abs(back - 0.5) < 0.002"},
        {"position", "Vector3(1, -2, 3)",
         "math.abs(back.x - 1) < 0.01 and math.abs(back.y + 2) < 0.01 and "
         "math.abs(back.z - 3) < 0.01"},
        {"rotation", "Quaternion(Vector3(0, 1, 0), 1)",
         "math.abs(select(2, Quaternion.to_elements(back)) - math.sin(0.5)) < 0.002"},
        {"asset", "'crate'", "back == '" + crate_id + "'"},
        {"asset", "'" + crate_id + "'", "back == '" + crate_id + "'"},
        {"big", "'FF'", "back == 'ff'"},
        {"big", "'ffffffffffffffff'", "back == 'ffffffffffffffff'"},
        {"path", "{Vector3(1, 2, 3), Vector3(4, 5, 6)}",
         "#back == 2 and math.abs(back[2].y - 5) < 0.01"},
        {"path", "{}", "#back == 0"},
        {"grid", "{{true}, {false, true}}", "#back == 2 and #back[2] == 2 and back[2][2] == true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value);
        const NetworkFieldType& type = config.type(c.type);
        i32 top = lua_gettop(L);

        // One extra guard byte follows the value; it must still be 0xCD after the conversion.
        std::vector<u8> storage(config->value_size(type) + 1, 0xCD);
        push(c.value);
        lua_to_field_value(storage.data(), *config, type, L, -1, "value");
        lua_pop(L, 1);
        EXPECT_EQ(storage.back(), 0xCD) << "nothing written past the value";
        field_value_to_lua(L, *config, type, storage.data());
        EXPECT_EQ(check_top(c.check), "true") << "through storage";

        u8 bytes[256] = {};
        BitStream out;
        out.init(bytes, sizeof bytes);
        push(c.value);
        encode_lua_value(L, -1, *config, type, out, "value");
        lua_pop(L, 1);
        out.flush();
        BitStream in;
        // The reader gets only the bytes used, so reading too much overflows and reading too
        // little leaves bytes over.
        in.init(bytes, out.bytes_used());
        decode_rpc_argument(L, *config, type, in);
        EXPECT_FALSE(in.overflowed());
        EXPECT_EQ(in.bytes_left(), 0u);
        EXPECT_EQ(check_top(c.check), "true") << "through the wire";
        // The stack must end at the height it started from, which catches a conversion that leaves
        // a stray value behind.
        EXPECT_EQ(lua_gettop(L), top);
    }
}

TEST_F(FieldValueLuaTest, AStringAfterABoolPadsToTheByteThenCarriesItsBytes) {
    u8 bytes[16] = {};
    BitStream out;
    out.init(bytes, sizeof bytes);
    push("true");
    encode_lua_value(L, -1, *config, config.type("flag"), out, "argument 1");
    push("'abc'");
    encode_lua_value(L, -1, *config, config.type("text"), out, "argument 2");
    lua_pop(L, 2);
    out.flush();
    ASSERT_EQ(out.bytes_used(), 5u);
    // The bool takes bit 0 and the length 3 the next 11 bits, giving 7 and 0; four padding bits
    // complete the second byte before the text starts.
    const u8 expected[5] = {1 | 3 << 1, 0, 'a', 'b', 'c'};
    EXPECT_EQ(std::memcmp(bytes, expected, 5), 0);

    BitStream in;
    in.init(bytes, 5);
    decode_rpc_argument(L, *config, config.type("flag"), in);
    decode_rpc_argument(L, *config, config.type("text"), in);
    EXPECT_STREQ(lua_tostring(L, -1), "abc");
    EXPECT_TRUE(lua_toboolean(L, -2));
    lua_pop(L, 2);

    // A length past the bytes left: overflow, an empty string, nothing read past the data.
    in.init(bytes, 4);
    decode_rpc_argument(L, *config, config.type("flag"), in);
    // Even on overflow a value is pushed, so the two pops below still balance.
    decode_rpc_argument(L, *config, config.type("text"), in);
    EXPECT_TRUE(in.overflowed());
    EXPECT_STREQ(lua_tostring(L, -1), "");
    lua_pop(L, 2);
}

TEST_F(FieldValueLuaTest, AnEmptyTableSendsItsCountAlone) {
    // Starting from all ones proves that the zero count is really written and not just left over
    // from a cleared buffer.
    u8 bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    BitStream out;
    out.init(bytes, sizeof bytes);
    push("{}");
    encode_lua_value(L, -1, *config, config.type("flags"), out, "argument 1");
    lua_pop(L, 1);
    out.flush();
    EXPECT_EQ(out.bytes_used(), 1u);
    EXPECT_EQ(bytes[0] & 15, 0) << "4 bits of count for max_size 8";
}

TEST_F(FieldValueLuaTest, IntegersFromLuaSaturateAndClampToTheirRange) {
    for (const char* value : {"1e20", "0/0", "-1e20", "21.9"}) {
        SCOPED_TRACE(value);
        u8 bytes[4] = {};
        BitStream out;
        out.init(bytes, sizeof bytes);
        push(value);
        encode_lua_value(L, -1, *config, config.type("level"), out, "argument 1");
        lua_pop(L, 1);
        out.flush();
        // The wire carries the offset from -10: 1e20 clamps to 21 and 21.9 drops to 21, both sent
        // as 31, while -1e20 and NaN end at the minimum, sent as 0.
        u32 expected = std::string(value) == "1e20" || std::string(value) == "21.9" ? 31 : 0;
        EXPECT_EQ(bytes[0], expected);
    }
}

TEST_F(FieldValueLuaTest, ValuesTheWireCannotCarryRaiseErrorsNamingThem) {
    struct Case {
        const char* type;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"path", "{Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 0), Vector3(0, 0, 0)}",
         "field 'route' has 4 elements, more than its 3"},
        {"path", "'not a table'", "field 'route' must be a table, got string"},
        {"path", "{Vector3(0, 0, 0), 5}", "field 'route' element 2 must be a Vector3, got number"},
        {"position", "{1, 2, 3}", "field 'route' must be a Vector3, got table"},
        {"rotation", "Vector3(0, 0, 1)", "field 'route' must be a Quaternion, got userdata"},
        {"text", "string.rep('x', 2048)", "field 'route' is a string of 2048 bytes, more than 2047"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const NetworkFieldType& type = config.type(c.type);
        push(c.value);
        // Absolute, as protected_call needs, and also the mark the stack is cut back to at the end
        // of the round.
        i32 index = lua_gettop(L);
        u8 bytes[256];
        // The conversions raise Lua errors; outside a protected call one would reach Lua's panic
        // handler and end the test program.
        std::string wire = protected_call(index, [&](i32 value) {
            BitStream out;
            out.init(bytes, sizeof bytes);
            encode_lua_value(L, value, *config, type, out, "field 'route'");
        });
        EXPECT_NE(wire.find(c.error), std::string::npos) << wire;
        // The text case is tried on the wire only; the others must raise the same message when
        // written to storage.
        if (type.kind != field_string) {
            std::vector<u8> storage(config->value_size(type));
            std::string stored = protected_call(index, [&](i32 value) {
                lua_to_field_value(storage.data(), *config, type, L, value, "field 'route'");
            });
            EXPECT_NE(stored.find(c.error), std::string::npos) << stored;
        }
        lua_settop(L, index - 1);
    }
    // 2047 bytes still go.
    push("string.rep('x', 2047)");
    std::vector<u8> bytes(2100);
    BitStream out;
    out.init(bytes.data(), u32(bytes.size()));
    encode_lua_value(L, -1, *config, config.type("text"), out, "argument 1");
    lua_pop(L, 1);
    out.flush();
    // The 11-bit length pads to 2 bytes, then the text follows, 2049 in all.
    EXPECT_EQ(out.bytes_used(), 2u + 2047);
}

TEST_F(FieldValueLuaTest, AnObjectsFieldsGoToLuaAsOneArrayInFieldOrder) {
    const GameObjectType& crate = config.object("crate");
    // The defaults come from the crate's field lines, so Lua's index 1 is alive, 2 is level and 3
    // is position.
    object_fields_to_lua(L, *config, crate, config->default_fields(crate));
    EXPECT_EQ(check_top("#back == 3 and back[1] == true and back[2] == 4 and back[3].z == 3"),
              "true");
}

} // namespace
} // namespace korvalin::test
