/*
 * Builds small configuration trees on a counting test allocator and checks how values change kind,
 * order their keys, copy, merge and erase. A value turns into an array or object when an element
 * or member is asked of it, so the trees are made just by naming paths. Several tests compare
 * allocator addresses, since nested values must draw from the allocator of the tree they sit in.
 * The last one counts live blocks once its tree is gone.
 */
#include "foundation/config/config_value.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

using test::TestAllocator;

// Starting at 1000 gives all hundred numbers used here four digits, so byte order equals number
// order: 50 becomes k1050, which sorts before k1051.
std::string key_number(int i) {
    return std::string("k").append(std::to_string(1000 + i));
}

// The value must be an object, as the pointer is dereferenced unchecked. Brackets keep an empty
// key visible: it prints as [].
std::string keys_of(const ConfigValue& value) {
    std::string keys;
    for (const ConfigObjectEntry& member : *value.object())
        keys.append("[").append(member.key.c_str()).append("]");
    return keys;
}

TEST(ConfigValue, ArraysAndObjectsAreMadeOnDemand) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    // Asking a nil value for element 5 makes it an array of six, with slots 0 to 4 filled by nil
    // values.
    value.element(5).set_int(7);
    ASSERT_EQ(value.kind(), ConfigKind::array);
    EXPECT_EQ(value.size(), 6u);
    EXPECT_TRUE(value.array()->data()[0].is_nil());
    EXPECT_EQ(&value.array()->data()[0].allocator(), &allocator);
    EXPECT_EQ(config_value_array_element(value, 5).as_int(), 7);
    // Reading past the end gives nil without growing the array: the push below brings the size to
    // 7, not 8.
    EXPECT_TRUE(config_value_array_element(value, 6).is_nil());
    value.push_back().set_bool(true);
    EXPECT_EQ(value.size(), 7u);

    // member on an array replaces it by an object holding the key.
    value.member("x").set_int(1);
    ASSERT_EQ(value.kind(), ConfigKind::object);
    // size counts array elements, so it is 0 here although the object holds x.
    EXPECT_EQ(value.size(), 0u);
    EXPECT_TRUE(value.has_key("x"));
    EXPECT_FALSE(value.has_key("y"));
    EXPECT_TRUE(config_value_array_element(value, 0).is_nil());

    ConfigValue empty(allocator);
    empty.make_array();
    EXPECT_EQ(empty.size(), 0u);
}

// The bytes run B 0x42, a 0x61, b 0x62, then 0xC3. Compared as signed char, 0xC3 would be negative
// and sort ahead of the letters. A prefix comes before the longer key, a before ab.
TEST(ConfigValue, KeysSortAsUnsignedBytes) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    for (const char* key : {"b", "a", "B", "", "\xc3\xa9", "ab"})
        value.member(key);
    EXPECT_EQ(keys_of(value), "[][B][a][ab][b][\xc3\xa9]");
}

TEST(ConfigValue, ScalarsKeepTheirAllocatorWhenTheyBecomeContainers) {
    // Bool, integer and float values once kept no allocator; reaching a container from them
    // must still allocate from the tree's allocator.
    TestAllocator allocator;
    ConfigValue root(allocator);
    root.member("n").set_int(3);
    root.member("f").set_bool(false);
    root.member("g").set_int(1);
    // Turns n from an integer into a float, so the member call two lines down starts from a float
    // value.
    config_value_set_number(root.member("n"), 1.5f);
    EXPECT_EQ(&root.member("n").allocator(), &allocator);
    root.member("n").member("inner").set_int(1);
    root.member("f").push_back().set_int(2);
    config_value_set_string(root.member("g"), "text");
    ConfigValue source(allocator);
    source.element(1).set_int(4);
    ConfigValue scalar(allocator);
    scalar.set_int(9);
    // The integer 9 gives way to a copy of the source array, which has two elements because
    // element(1) also made slot 0.
    scalar.assign(source);
    EXPECT_EQ(scalar.size(), 2u);

    EXPECT_EQ(root.member("n").member("inner").as_int(), 1);
    EXPECT_EQ(config_value_array_element(root.member("f"), 0).as_int(), 2);
    EXPECT_STREQ(root.member("g").text(), "text");
    EXPECT_EQ(&root.member("g").allocator(), &allocator);
}

TEST(ConfigValue, CopiesAreDeep) {
    TestAllocator allocator;
    TestAllocator other;
    ConfigValue source(allocator);
    ConfigValue& list = source.member("list");
    for (i32 i = 0; i < 40; ++i)
        list.push_back().member(std::to_string(i).c_str()).set_int(i);
    config_value_set_string(source.member("name"), "abc");

    // Copy construction takes over the source's allocator, while assign keeps the target's own and
    // rebuilds the whole tree on it.
    ConfigValue copy(source);
    EXPECT_EQ(&copy.allocator(), &allocator);
    ConfigValue assigned(other);
    assigned.assign(source);
    EXPECT_EQ(&assigned.member("list").allocator(), &other);
    EXPECT_EQ(&assigned.member("name").allocator(), &other);

    // Changes an array element and a string in the copy; either would show in the source if
    // storage were shared.
    copy.member("list").element(3).member("3").set_int(-1);
    config_value_set_string(copy.member("name"), "changed");
    EXPECT_EQ(source.member("list").element(3).member("3").as_int(), 3);
    EXPECT_STREQ(source.member("name").text(), "abc");
    EXPECT_EQ(assigned.member("list").element(39).member("39").as_int(), 39);

    // A value assigned a part of its own tree.
    source.assign(source.member("list").element(7));
    // Element 7 was the object holding key 7, so that is now the whole tree. The part had to
    // outlive the tree it came from until it was taken over.
    EXPECT_EQ(keys_of(source), "[7]");
    EXPECT_EQ(source.member("7").as_int(), 7);
    ConfigValue nil(other);
    assigned.assign(nil);
    EXPECT_TRUE(assigned.is_nil());
    EXPECT_EQ(&assigned.allocator(), &other);
}

TEST(ConfigValue, MergeLaysObjectsOverObjects) {
    TestAllocator allocator;
    ConfigValue target(allocator);
    target.member("a").member("y").set_int(2);
    target.member("b").set_int(3);
    ConfigValue source(allocator);
    source.member("a").member("x").set_int(1);
    source.member("c").element(0).set_int(5);
    // Member a is an object on both sides, so its keys are joined. Member b is only in the target
    // and stays, c is only in the source and is added.
    target.merge(source);
    EXPECT_EQ(keys_of(target), "[a][b][c]");
    EXPECT_EQ(keys_of(target.member("a")), "[x][y]");
    EXPECT_EQ(target.member("a").member("x").as_int(), 1);
    EXPECT_EQ(target.member("b").as_int(), 3);
    EXPECT_EQ(target.member("c").size(), 1u);

    ConfigValue replace(allocator);
    replace.member("a").set_int(1);
    // An integer laid over an object replaces it whole; x and y are gone.
    target.merge(replace);
    EXPECT_EQ(target.member("a").as_int(), 1);

    ConfigValue scalar(allocator);
    scalar.set_int(4);
    // A source that is no object leaves an object target unchanged at the root, unlike the member
    // case above.
    target.merge(scalar);
    EXPECT_EQ(keys_of(target), "[a][b][c]");
    target.merge(target);
    EXPECT_EQ(target.member("b").as_int(), 3);
}

TEST(ConfigValue, ObjectEraseKeepsOrderAndFreesEverything) {
    TestAllocator allocator;
    {
        ConfigValue value(allocator);
        for (int i = 0; i < 100; ++i)
            config_value_set_string(value.member(key_number(i).c_str()),
                                    "some text that needs the heap");
        ConfigObject& object = *value.object();
        ConfigObjectIterator next = object.erase(object.find("k1050"));
        EXPECT_STREQ(next->key.c_str(), "k1051");
        // k1050 is already gone when i reaches 50, so erase is then handed the result of a failed
        // find and must remove nothing: 100 - 1 - 49 leaves 50.
        for (int i = 0; i < 100; i += 2)
            object.erase(object.find(key_number(i).c_str()));
        EXPECT_EQ(object.size(), 50u);
        std::string previous;
        for (const ConfigObjectEntry& member : object) {
            EXPECT_LT(previous, member.key.c_str());
            EXPECT_STREQ(member.value.text(), "some text that needs the heap");
            previous = member.key.c_str();
        }
    }
    // Checked outside the inner scope, after the value's destructor has run.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace
} // namespace korvalin
