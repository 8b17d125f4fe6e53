/*
 * Checks how LuaStack moves C++ values to Lua and back when each is described by a type number and
 * a pointer to its slot. Single values, tables of named fields and values of the wrong kind are
 * covered. A value is pushed from one slot and read into another, and the two are compared as
 * bytes.
 */
#include "foundation/text/id_hash.h"
#include "script/script_temporaries.h"
#include "script/script_type_tag.h"
#include "tests/script/script_fixture.h"

#include <cstring>
#include <vector>

namespace korvalin::test {
namespace {

using TypedValuesTest = ScriptFixture;

TEST_F(TypedValuesTest, EachTypePushesItsLuaFormAndReadsBack) {
    u32 unit = 0x00030005;
    int object;
    void* object_pointer = &object;
    void* null_pointer = nullptr;
    Vector3 vector{1, 2, 3};
    f32 number = 2.5f;
    i32 yes = 1;
    char text[16] = "hello";
    u64 id = IdHash64("name").id;
    Quaternion rotation{0, 0, 1, 0};
    i32 integer = -12;

    // A slot points at the value itself, so for the pointer types it is the address of a pointer.
    // A null pointer becomes nil as object_alt but stays a userdata as raw_pointer.
    const struct {
        i32 type;
        const void* slot;
        const char* lua_type;
    } cases[] = {
        {script_value_nil, nullptr, "nil"},
        {script_value_unit, &unit, "userdata"},
        {script_value_object, &object_pointer, "userdata"},
        {script_value_object_alt, &null_pointer, "nil"},
        {script_value_vector3, &vector, "userdata"},
        {script_value_number, &number, "number"},
        {script_value_boolean, &yes, "boolean"},
        {script_value_string, text, "string"},
        {script_value_id, &id, "string"},
        {script_value_quaternion, &rotation, "userdata"},
        {script_value_integer, &integer, "number"},
        {script_value_raw_pointer, &null_pointer, "userdata"},
    };
    LuaStack stack(L);
    for (const auto& c : cases) {
        stack.push_typed_value(c.type, c.slot);
        EXPECT_STREQ(luaL_typename(L, -1), c.lua_type) << c.type;
        // Zeroed and larger than any value in the table, of which the quaternion's 16 bytes are
        // the most compared.
        unsigned char slot[32] = {};
        stack.get_typed_value(-1, c.type, slot);
        // nil has no slot to compare with, and the id gets its own check below.
        if (c.type != script_value_nil && c.type != script_value_raw_pointer &&
            c.type != script_value_object_alt && c.type != script_value_id) {
            // The string's 6 bytes are "hello" and its terminator, so a missing terminator would
            // be noticed if the slot were not zeroed; the number, boolean, integer and unit take 4
            // each.
            u32 size = c.type == script_value_vector3      ? 12
                       : c.type == script_value_quaternion ? 16
                       : c.type == script_value_string     ? 6
                       : c.type == script_value_object     ? 8
                                                           : 4;
            EXPECT_EQ(std::memcmp(slot, c.slot, size), 0) << c.type;
        }
        lua_pop(L, 1);
    }

    stack.push_typed_value(script_value_unit, &unit);
    // A unit is no address: it is shifted left by one and its lowest bit set, so 0x00030005
    // becomes 0x0006000B.
    EXPECT_EQ(lua_touserdata(L, -1), reinterpret_cast<void*>(uintptr_t(unit) << 1 | 1));
    EXPECT_STREQ(luaL_typename(L, -1), "userdata");
    EXPECT_FALSE(lua_is_vector3(stack, -1)); // a unit value is no pointer to read through
    stack.push_typed_value(script_value_id, &id);
    EXPECT_STREQ(lua_tostring(L, -1), IdHash64::to_string(IdHash64(id)));
    // An id can also be read from an ordinary string, which is hashed: "name" gives the same id as
    // IdHash64("name").
    lua_pushstring(L, "name");
    u64 read_id = 0;
    stack.get_typed_value(-1, script_value_id, &read_id);
    EXPECT_EQ(read_id, id);
    // An unknown type pushes nothing, so the count stays at the unit, the id's text and "name".
    stack.push_typed_value(99, &integer);
    EXPECT_EQ(stack.count(), 3);
}

TEST_F(TypedValuesTest, TypedTablesRoundTripByNameAndSkipOtherKeys) {
    f32 speed = 4.0f;
    i32 on = 1;
    char name[8] = "wheel";
    const i32 types[] = {script_value_number, script_value_boolean, script_value_string};
    const void* slots[] = {&speed, &on, name};
    const char* names[] = {"speed", "on", "name"};
    LuaStack stack(L);
    // The three arrays run in parallel, one entry per field. Writing takes the names as text,
    // while reading below finds the fields by the 32-bit hash of their keys.
    stack.push_typed_table(3, types, slots, names);
    // Number keys and keys without a text form sit among the named ones.
    lua_pushinteger(L, 10);
    // Stores 10 under the key 1; the table is at -2 while the value lies on top of it.
    lua_rawseti(L, -2, 1);
    // The key here is the boolean true and 11 its value, as lua_rawset takes the key below the
    // value.
    lua_pushboolean(L, 1);
    lua_pushinteger(L, 11);
    lua_rawset(L, -3);

    f32 read_speed = 0;
    i32 read_on = 0;
    char read_name[8] = {};
    void* read_slots[] = {&read_speed, &read_on, read_name};
    const u32 ids[] = {IdHash32("speed").id, IdHash32("on").id, IdHash32("name").id};
    stack.read_typed_table(3, types, read_slots, ids);
    EXPECT_EQ(read_speed, 4.0f);
    EXPECT_EQ(read_on, 1);
    EXPECT_STREQ(read_name, "wheel");
    // Only the table is left, so walking its keys leaves nothing behind on the stack.
    EXPECT_EQ(stack.count(), 1);

    // The top value is now a number and no table, so the read must leave the slots alone; the -1
    // shows whether it did.
    lua_pushinteger(L, 3);
    read_speed = -1;
    stack.read_typed_table(3, types, read_slots, ids);
    EXPECT_EQ(read_speed, -1.0f);
    EXPECT_EQ(stack.count(), 2);
}

TEST_F(TypedValuesTest, VectorsReadFromValuesThatAreNoRecordAreZero) {
    LuaStack stack(L);
    lua_pushnil(L);
    // A full userdata of three floats, as a box is: its block holds no tag to skip.
    auto* box = static_cast<f32*>(lua_newuserdata(L, 3 * sizeof(f32)));
    // Values other than zero, so that reading the box by mistake would be seen.
    box[0] = 1, box[1] = 2, box[2] = 3;
    // A bare pointer at what looks like a vector: only the environment's temporaries are read.
    TempVector3 bare{script_type_tag::vector3, 1, 2, 3};
    lua_pushlightuserdata(L, &bare);
    for (i32 index : {-3, -2, -1}) {
        // Starts at nines to prove that zeros are written and the old contents not just left in
        // place. The quaternion becomes all zeros too, w included, and not the identity.
        Vector3 v{9, 9, 9};
        stack.get_typed_value(index, script_value_vector3, &v);
        EXPECT_EQ(std::vector<f32>({v.x, v.y, v.z}), std::vector<f32>({0, 0, 0})) << index;
        Quaternion q{9, 9, 9, 9};
        stack.get_typed_value(index, script_value_quaternion, &q);
        EXPECT_EQ(std::vector<f32>({q.x, q.y, q.z, q.w}), std::vector<f32>({0, 0, 0, 0})) << index;
        EXPECT_FALSE(lua_is_vector3(stack, index));
    }
}

} // namespace
} // namespace korvalin::test
