#include "foundation/config/binary_config.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/text/id_hash.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;

// A compiled blob as owned bytes.
struct Blob {
    std::vector<char> bytes;

    std::vector<u32> words() const {
        std::vector<u32> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
    BinaryConfigValue root() const { return BinaryConfigValue::root(bytes.data()); }
    bool valid() const { return validate_binary_config(bytes.data(), u32(bytes.size())); }
};

Blob compile(const ConfigValue& value, bool swap = false) {
    TestAllocator allocator;
    BinaryConfigBlob blob = write_binary_config(allocator, value, swap);
    EXPECT_NE(blob.data, nullptr);
    Blob out;
    out.bytes.assign(static_cast<char*>(blob.data), static_cast<char*>(blob.data) + blob.size);
    allocator.deallocate(blob.data);
    return out;
}

Blob compile_text(const char* text, bool swap = false) {
    TestAllocator allocator;
    ConfigValue value(allocator);
    SjsonReport report;
    EXPECT_EQ(sjson_parse({text, u32(std::strlen(text))}, value, report), nullptr) << text;
    return compile(value, swap);
}

// The word whose bytes are these (up to 4) characters followed by zeros.
u32 text_word(const char* text) {
    char bytes[4] = {};
    std::memcpy(bytes, text, std::strlen(text));
    u32 word;
    std::memcpy(&word, bytes, 4);
    return word;
}

u32 float_word(f32 value) {
    u32 word;
    std::memcpy(&word, &value, 4);
    return word;
}

TEST(BinaryConfig, SmallestBlobAndItsSwappedTwin) {
    Blob blob = compile_text("a = 1");
    EXPECT_EQ(blob.words(), (std::vector<u32>{6, 8, 1, 24, 2, 1, text_word("a")}));
    Blob swapped = compile_text("a = 1", true);
    std::vector<u32> reversed = blob.words();
    for (size_t i = 0; i + 1 < reversed.size(); ++i)
        reversed[i] = __builtin_bswap32(reversed[i]);
    EXPECT_EQ(swapped.words(), reversed);
}

TEST(BinaryConfig, TablesAndTextsComeDepthFirstAndTextsAreStoredOnce) {
    Blob blob = compile_text("name = \"x\" list = [1 2.5] sub = {name = \"x\"}");
    // clang-format off
    const std::vector<u32> expected = {
        6, 8,                                     // root object at 8
        3, 48, 5, 56, 72, 4, 80, 84, 6, 88,       // list, name, sub
        text_word("list"), 0,                     // 48
        3, 2, float_word(1.0f), float_word(2.5f), // 56: integers stored as floats
        text_word("name"), 0,                     // 72
        text_word("x"),                           // 80
        text_word("sub"),                         // 84
        1, 72, 4, 80,                             // 88: the same key and string texts
    };
    // clang-format on
    EXPECT_EQ(blob.words(), expected);

    std::string many;
    for (int i = 0; i < 10; ++i)
        many.append("o").append(std::to_string(i)).append(" = {name = 1} ");
    Blob repeated = compile_text(many.c_str());
    std::string bytes(repeated.bytes.begin(), repeated.bytes.end());
    size_t first = bytes.find(std::string("name\0", 5));
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(bytes.find(std::string("name\0", 5), first + 1), std::string::npos);
}

TEST(BinaryConfig, ArrayKindsAndNilMembers) {
    Blob blob = compile_text("a = [1 2 3] b = [] c = null d = true");
    std::vector<u32> words = blob.words();
    // Root table: n, then (key, kind, word) for a, b, c, d.
    ASSERT_EQ(words[2], 4u);
    EXPECT_EQ(words[4], 5u);
    EXPECT_EQ(std::vector<u32>(words.begin() + words[5] / 4, words.begin() + words[5] / 4 + 5),
              (std::vector<u32>{2, 3, 1, 2, 3}));
    EXPECT_EQ(words[words[8] / 4], 0u);     // b: kind 0
    EXPECT_EQ(words[words[8] / 4 + 1], 0u); // b: n = 0
    EXPECT_EQ(words[10], 0u);               // c: nil, word 0
    EXPECT_EQ(words[11], 0u);
    EXPECT_EQ(words[13], 1u); // d keeps its slot after the nil
    EXPECT_EQ(words[14], 1u);
    EXPECT_TRUE(blob.valid());
}

TEST(BinaryConfig, MixedArraysCompileAsNilElements) {
    test::LogCapture log;
    Blob blob = compile_text("a = [1 {x = \"text\"} \"y\"]");
    BinaryConfigValue a = blob.root().get("a");
    ASSERT_EQ(a.kind(), BinaryConfigKind::array);
    EXPECT_EQ(a.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(a.element(i).kind(), BinaryConfigKind::nil);
        EXPECT_EQ(a.element(i).word, 0u);
    }
    // Nothing of the elements is stored: root table, key "a", array table.
    EXPECT_EQ(blob.bytes.size(), 8u + 16 + 4 + 20);
    EXPECT_TRUE(log.contains("config: An array of 3 elements mixes kinds 2 and 6"));
    EXPECT_TRUE(blob.valid());
}

TEST(BinaryConfig, LookupsAndDefaults) {
    Blob blob = compile_text("i = 2 f = 2.5 b = true s = \"text\" list = [4 5] o = {x = -3}");
    BinaryConfigValue root = blob.root();
    EXPECT_EQ(root.size(), 6u);
    EXPECT_EQ(root.get("i").to_int(0), 2);
    EXPECT_EQ(root.get("i").to_float(0), 2.0f);
    EXPECT_EQ(root.get("f").to_float(0), 2.5f);
    EXPECT_EQ(root.get("f").to_int(7), 7);
    EXPECT_TRUE(root.get("b").to_bool(false));
    EXPECT_STREQ(root.get("s").to_string("none"), "text");
    EXPECT_STREQ(root.get("i").to_string("none"), "none");
    EXPECT_EQ(root.get("list").size(), 2u);
    EXPECT_EQ(root.get("list").element(1).to_int(0), 5);
    EXPECT_EQ(root.get("list").element(2).kind(), BinaryConfigKind::nil);
    EXPECT_EQ(root.get("o").get("x").to_int(0), -3);

    EXPECT_EQ(root.get("absent").data, nullptr);
    EXPECT_EQ(root.get("absent").to_int(11), 11);
    EXPECT_EQ(root.get("i").get("x").kind(), BinaryConfigKind::nil);
    EXPECT_EQ(root.get("i").size(), 0u);
    EXPECT_EQ(root.get("o").element(0).kind(), BinaryConfigKind::nil);

    std::string walked;
    for (u32 i = 0; i < root.size(); ++i)
        walked += std::string(root.key_at(i)) + ":" + std::to_string(root.member_at(i).type) + " ";
    EXPECT_EQ(walked, "b:1 f:3 i:2 list:5 o:6 s:4 ");
    EXPECT_EQ(root.key_at(6), nullptr);
    EXPECT_EQ(root.member_at(6).kind(), BinaryConfigKind::nil);
}

// Two 16-byte texts with the same IdHash64: the second 8-byte block of the second text is
// solved so that both leave MurmurHash64A in the same state.
std::pair<std::string, std::string> colliding_texts() {
    constexpr u64 m = 0xc6a4a7935bd1e995ull;
    u64 inverse = m;
    for (int i = 0; i < 6; ++i)
        inverse *= 2 - m * inverse;
    auto mix = [](u64 k) {
        k *= m;
        k ^= k >> 47;
        return k * m;
    };
    auto unmix = [inverse](u64 k) {
        k *= inverse;
        k ^= k >> 47;
        return k * inverse;
    };
    auto block = [](const char* text) {
        u64 k;
        std::memcpy(&k, text, 8);
        return k;
    };
    u64 start = 16 * m;
    u64 first_a = (start ^ mix(block("key_one_"))) * m;
    u64 first_b = (start ^ mix(block("key_two_"))) * m;
    for (char c = 'a';; ++c) {
        std::string tail_a(8, c);
        u64 tail_b = unmix(first_a ^ first_b ^ mix(block(tail_a.c_str())));
        std::string b("key_two_");
        b.append(reinterpret_cast<const char*>(&tail_b), 8);
        if (b.find('\0') == std::string::npos)
            return {"key_one_" + tail_a, b};
    }
}

TEST(BinaryConfig, TextsWithTheSameHashKeepTheirOwnBytes) {
    auto [a, b] = colliding_texts();
    ASSERT_NE(a, b);
    ASSERT_EQ(IdHash64(a.c_str()), IdHash64(b.c_str()));

    TestAllocator allocator;
    ConfigValue value(allocator);
    value.member(a.c_str()).set_int(1);
    value.member(b.c_str()).set_int(2);
    config_value_set_string(value.member("s"), b.c_str());
    Blob blob = compile(value);
    EXPECT_EQ(blob.root().get(a.c_str()).to_int(0), 1);
    EXPECT_EQ(blob.root().get(b.c_str()).to_int(0), 2);
    EXPECT_EQ(std::string(blob.root().get("s").to_string("")), b);
    EXPECT_TRUE(blob.valid());
}

TEST(BinaryConfig, WorkIsScratchAndTheResultIsOneBlock) {
    // About 120 KB of tables and texts: the writer's buffer outgrows several scratch chunks.
    TestAllocator tree_memory;
    ConfigValue tree(tree_memory);
    for (int o = 0; o < 64; ++o) {
        // Appended rather than "o" + ...: g++ 12 warns falsely (-Wrestrict) on that form.
        std::string object_name = "o";
        object_name += std::to_string(o);
        ConfigValue& object = tree.member(object_name.c_str());
        for (int m = 0; m < 64; ++m) {
            std::string text = "value " + std::to_string(o) + "." + std::to_string(m);
            std::string member_name = "m";
            member_name += std::to_string(m);
            object.member(member_name.c_str()).set_string(text.c_str(), u32(text.size()));
        }
    }
    TestAllocator allocator;
    BinaryConfigBlob blob = write_binary_config(allocator, tree, false);
    ASSERT_NE(blob.data, nullptr);
    EXPECT_EQ(allocator.allocations, 1u);
    EXPECT_TRUE(validate_binary_config(blob.data, blob.size));
    BinaryConfigValue root = BinaryConfigValue::root(blob.data);
    EXPECT_STREQ(root.get("o63").get("m63").to_string(""), "value 63.63");
    EXPECT_STREQ(root.get("o0").get("m7").to_string(""), "value 0.7");
    allocator.deallocate(blob.data);
}

TEST(BinaryConfig, ValidationAcceptsWrittenBlobsAndRejectsDamagedOnes) {
    for (const char* text :
         {"a = 1", "[]", "[[1] [2.5 3] [\"x\"]]", "a = {b = {c = [{}]}} d = null"})
        EXPECT_TRUE(compile_text(text).valid()) << text;
    TestAllocator allocator;
    ConfigValue scalar(allocator);
    scalar.set_int(3);
    EXPECT_TRUE(compile(scalar).valid());

    // "a = 1" is the words 6 8 | 1 24 2 1 | "a"; each damage overwrites some of them.
    struct Damage {
        const char* what;
        std::vector<std::pair<u32, u32>> words;
    };
    const Damage damages[] = {
        {"unknown root kind", {{0, 7}}},        {"root table outside", {{1, 28}}},
        {"root table in the header", {{1, 4}}}, {"member count too large", {{2, 3}}},
        {"member kind unknown", {{4, 9}}},      {"key text unaligned", {{3, 25}}},
        {"key text outside", {{3, 28}}},        {"key text in the header", {{3, 0}}},
        {"string outside", {{4, 4}, {5, 28}}},  {"table refers to itself", {{4, 6}, {5, 8}}},
    };
    Blob good = compile_text("a = 1");
    for (const Damage& damage : damages) {
        Blob bad = good;
        for (auto [index, value] : damage.words)
            std::memcpy(&bad.bytes[index * 4], &value, 4);
        EXPECT_FALSE(bad.valid()) << damage.what;
    }
    Blob unterminated = good;
    std::memset(&unterminated.bytes[24], 'a', 4);
    EXPECT_FALSE(unterminated.valid());
    EXPECT_FALSE(validate_binary_config(good.bytes.data(), 27));
    EXPECT_FALSE(validate_binary_config(good.bytes.data(), 4));
    EXPECT_FALSE(validate_binary_config(nullptr, 28));
}

TEST(BinaryConfig, ValidationDoesNotWalkSharedTablesOverAndOver) {
    // Forty objects, each with two members that both refer to the next one: a walk that
    // followed every reference would visit 2^40 tables.
    std::vector<u32> words = {6, 8};
    u32 key = 8 + 40 * 28;
    for (u32 i = 0; i < 40; ++i) {
        u32 next = 8 + (i + 1) * 28;
        u32 kind = i + 1 < 40 ? 6 : 0;
        std::vector<u32> table = {2, key, kind, next, key, kind, next};
        words.insert(words.end(), table.begin(), table.end());
    }
    words.push_back(text_word("k"));
    EXPECT_FALSE(validate_binary_config(words.data(), u32(words.size() * 4)));
}

} // namespace
} // namespace korvalin
