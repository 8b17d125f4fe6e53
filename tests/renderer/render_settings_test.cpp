/*
 * Checks the typed settings a renderer loads from configuration: single variants, the store that
 * holds them by name id, the tables shared by the whole process, and the merging of defaults into
 * a config value. Most input starts as text, is compiled into a binary tree and reaches the code
 * under test through that tree's root. Tests with their own allocator end by expecting no live
 * blocks, so whatever took memory from it must be gone or hold no storage by then. The tests of
 * the shared tables create them first and destroy them last, since the accessors return null after
 * destruction.
 */
#include "foundation/config/binary_config.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"
#include "renderer/core/shader_pass_flags.h"
#include "tests/support/compiled_config.h"
#include "tests/support/name_ids.h"
#include "tests/support/test_allocator.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

using Compiled = test::CompiledConfig;
using test::id32;

TEST(RenderSettings, LoadsEveryMemberAsATypedValueFoundByName) {
    // The allocator outlives the inner block, so the store's destructor has run before the live
    // blocks are counted.
    test::TestAllocator allocator;
    {
        RenderSettings store(allocator);
        Compiled config("floats = [1, 2.5, 3]  ints = [4, 5]  count = 2  scale = 0.5 "
                        "name = \"deferred\"  on = true  nested = { a = 1 }");
        store.load(config.root());
        EXPECT_EQ(store.size(), 7u);
        // Entries are kept in strictly ascending order of name id, not in the order of the text.
        // The strict comparison also rules out two entries with the same id.
        for (u32 i = 1; i < store.size(); ++i)
            EXPECT_LT(store.begin()[i - 1].name, store.begin()[i].name);

        const RenderVariant* floats = store.find(id32("floats"));
        ASSERT_NE(floats, nullptr);
        ASSERT_EQ(floats->kind, u32(render_variant_float_array));
        ASSERT_EQ(floats->element_count(), 3u);
        // The array mixes integers and fractions; the integers 1 and 3 are read back as floats
        // too.
        EXPECT_EQ(floats->element(0), 1.0f);
        EXPECT_EQ(floats->element(1), 2.5f);
        EXPECT_EQ(floats->element(2), 3.0f);
        EXPECT_EQ(static_cast<const f32*>(floats->data())[1], 2.5f);
        // An array of integers alone is also read through element() as floats, so 5 comes back as
        // 5.0f.
        const RenderVariant* ints = store.find(id32("ints"));
        ASSERT_EQ(ints->element_count(), 2u);
        EXPECT_EQ(ints->element(1), 5.0f);
        EXPECT_EQ(store.find(id32("count"))->kind, u32(render_variant_number));
        EXPECT_EQ(store.find(id32("count"))->number, 2.0f);
        EXPECT_STREQ(store.find(id32("name"))->text(), "deferred");
        EXPECT_EQ(store.find(id32("on"))->boolean, 1);
        // An object has no typed form, yet its name keeps an entry of kind none and counts towards
        // the seven. That differs from an absent name, for which find returns null.
        EXPECT_EQ(store.find(id32("nested"))->kind, u32(render_variant_none));
        EXPECT_EQ(store.find(id32("absent")), nullptr);

        // A second load replaces everything and frees what the first held.
        Compiled other("only = 1");
        store.load(other.root());
        EXPECT_EQ(store.size(), 1u);
        EXPECT_EQ(store.find(id32("name")), nullptr);
    }
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(RenderSettings, MatchesWhenEveryMemberIsStoredWithAnEqualValue) {
    // This store is never loaded, so a condition that names any member must fail against it.
    RenderSettings empty(default_allocator());
    RenderSettings store(default_allocator());
    Compiled stored("count = 2.0  on = true  name = \"deferred\"  scale = 0.5  list = [1]");
    store.load(stored.root());
    struct Case {
        const char* condition;
        // The expected result for the loaded store; the next field is the one for the empty store.
        bool matches;
        bool matches_empty;
    } cases[] = {
        {"", true, true},
        {"count = 2", true, false}, // an integer against a stored 2.0
        {"count = 3", false, false},
        {"on = true  name = \"deferred\"", true, false},
        {"on = false", false, false},
        {"name = \"forward\"", false, false},
        {"scale = \"0.5\"", false, false}, // a string never equals a number
        {"count = true", false, false},
        {"list = [2]", true, false}, // other types only have to be present
        {"missing = 1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        Compiled condition(c.condition);
        // All members of a condition have to hold. An empty condition asks for nothing, so it
        // matches both stores.
        EXPECT_EQ(store.matches(condition.root()), c.matches);
        EXPECT_EQ(empty.matches(condition.root()), c.matches_empty);
    }
    // A default-constructed value, which is not even an object, also sets no condition.
    EXPECT_TRUE(store.matches(BinaryConfigValue{}));
}

TEST(RenderVariant, TextConvertsByTheCurrentKind) {
    test::TestAllocator allocator;
    // One variant serves every case, so each setter has to free the string or array left by the
    // case before it.
    RenderVariant variant;
    struct Case {
        u32 kind;
        const char* text;
        u32 kind_after;
        // Also holds the expected boolean, as 0 or 1, for the bool cases.
        f32 number;
        const char* string;
    } cases[] = {
        {render_variant_bool, "true", render_variant_bool, 1, nullptr},
        {render_variant_bool, "TRUE", render_variant_bool, 0, nullptr},
        {render_variant_number, "12abc", render_variant_number, 12, nullptr},
        {render_variant_number, "-0.25", render_variant_number, -0.25f, nullptr},
        {render_variant_string, "high", render_variant_string, 0, "high"},
        {render_variant_float_array, "1", render_variant_float_array, 0, nullptr},
        {render_variant_none, "1", render_variant_none, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        f32 one = 1.0f;
        switch (c.kind) {
        case render_variant_bool:
            variant.set_bool(false);
            break;
        case render_variant_number:
            // 7 differs from both expected numbers, so a conversion that left the old value would
            // show.
            variant.set_number(7);
            break;
        case render_variant_string:
            variant.set_string("low", allocator);
            break;
        case render_variant_float_array:
            variant.set_array(&one, 1, allocator);
            break;
        default:
            variant.clear();
            break;
        }
        // The text never changes the kind. Only the exact word \"true\" gives 1 here, \"12abc\"
        // gives its leading number 12, and arrays and kind none ignore the text.
        variant.set_from_text(c.text, allocator);
        EXPECT_EQ(variant.kind, c.kind_after);
        if (c.kind_after == render_variant_bool) {
            EXPECT_EQ(variant.boolean, u8(c.number));
        } else if (c.kind_after == render_variant_number) {
            EXPECT_EQ(variant.number, c.number);
        } else if (c.string) {
            EXPECT_STREQ(variant.text(), c.string);
        }
    }
    // A string set from its own text.
    variant.set_string("self", allocator);
    // text() points into the block that this call replaces, so the new copy must be made before
    // the old block is freed.
    variant.set_string(variant.text(), allocator);
    EXPECT_STREQ(variant.text(), "self");
    // The last string still holds a block, which has to go before the count.
    variant.clear();
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(RenderVariant, ConfigValuesSetTheKindTheirTypeCallsFor) {
    test::TestAllocator allocator;
    ConfigValue tree(default_allocator());
    SjsonReport report;
    const char* text = "b = true  i = 3  f = 1.5  s = \"x\"  a = [1, 2.5]  o = {}";
    // This tree is parsed directly, without compiling, because set_from_config reads the editable
    // value type. The length is passed without the terminating zero.
    sjson_parse(TextRange{text, u32(std::strlen(text))}, tree, report);
    RenderVariant variant;
    variant.set_from_config(tree.member("b"), allocator);
    EXPECT_EQ(variant.kind, u32(render_variant_bool));
    variant.set_from_config(tree.member("i"), allocator);
    EXPECT_EQ(variant.number, 3.0f);
    variant.set_from_config(tree.member("f"), allocator);
    EXPECT_EQ(variant.number, 1.5f);
    variant.set_from_config(tree.member("s"), allocator);
    EXPECT_STREQ(variant.text(), "x");
    variant.set_from_config(tree.member("a"), allocator);
    ASSERT_EQ(variant.element_count(), 2u);
    EXPECT_EQ(variant.element(0), 1.0f);
    EXPECT_EQ(variant.element(1), 2.5f);
    // An object gives kind none and drops the array set before it, which is why no clear() is
    // needed ahead of the count.
    variant.set_from_config(tree.member("o"), allocator);
    EXPECT_EQ(variant.kind, u32(render_variant_none));
    EXPECT_EQ(allocator.live_blocks, 0u);
}

TEST(RenderGlobals, TablesLiveFromCreationToDestruction) {
    create_render_globals();
    ASSERT_NE(render_shader_pass_flags(), nullptr);
    ASSERT_NE(render_texture_settings(), nullptr);
    ASSERT_NE(render_caps(), nullptr);
    ASSERT_NE(render_settings(), nullptr);
    ASSERT_NE(render_shader_profiles(), nullptr);
    ASSERT_NE(render_error_levels(), nullptr);
    // Only the last of the seven levels starts out flagged.
    const u8 expected_levels[7] = {0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(render_error_levels()->flags, expected_levels, 7), 0);

    FallbackResources& fallbacks = *render_fallback_resources();
    fallbacks.set(30, 3);
    fallbacks.set(10, 1);
    fallbacks.set(0xFFFFFFFF, 9); // keys sort as unsigned numbers
    fallbacks.set(20, 2);
    // Setting a key again replaces its value: 10 goes from 1 to 11 and gains no second entry.
    fallbacks.set(10, 11);
    EXPECT_EQ(fallbacks.get(10), 11u);
    EXPECT_EQ(fallbacks.get(20), 2u);
    EXPECT_EQ(fallbacks.get(30), 3u);
    EXPECT_EQ(fallbacks.get(0xFFFFFFFF), 9u);
    // An unknown key between two stored ones gives 0, not its neighbour's value.
    EXPECT_EQ(fallbacks.get(15), 0u);

    Compiled settings("shadows = true");
    load_render_settings(settings.root());
    EXPECT_NE(render_settings()->find(id32("shadows")), nullptr);
    // Loading fills the settings table alone; the caps table is a separate store.
    EXPECT_EQ(render_caps()->find(id32("shadows")), nullptr);

    // The reference to the fallbacks taken above must not be used after this call.
    destroy_render_globals();
    EXPECT_EQ(render_fallback_resources(), nullptr);
    EXPECT_EQ(render_settings(), nullptr);
    EXPECT_EQ(render_shader_pass_flags(), nullptr);
}

// Every apply of the user settings loads the settings again and sets the user's values over
// them; the arena the tables live in frees nothing, so it must not hold their values. Here each
// load would take more than one of its chunks.
TEST(RenderGlobals, SettingsLoadedAgainTakeNothingMoreFromTheStaticArena) {
    create_render_globals();
    // The name takes 64 KiB and the 16384 floats of the array another 64 KiB, so each load is
    // large.
    std::string text = "name = \"" + std::string(64 * 1024, 'x') + "\"  sizes = [";
    for (u32 i = 0; i < 16 * 1024; ++i)
        text += "1 ";
    text += "]";
    Compiled settings(text.c_str());
    load_render_settings(settings.root());
    // Measured after the first load, so that only growth caused by loading again counts.
    const u64 held = static_allocator().total_allocated();
    for (u32 load = 0; load < 3; ++load) {
        load_render_settings(settings.root());
        // The short text replaces the long string through the store's own allocator, the same one
        // the next load uses to replace it again.
        render_settings()->find(id32("name"))->set_from_text("y", render_settings()->allocator());
    }
    EXPECT_EQ(render_settings()->find(id32("sizes"))->element_count(), 16u * 1024u);
    EXPECT_EQ(static_allocator().total_allocated(), held);
    destroy_render_globals();
}

TEST(RenderGlobals, PlatformsMapToRenderersAndProfilesToTheirNames) {
    struct Case {
        const char* platform;
        // -1 stands for a platform without a renderer, including an empty or null name.
        i32 renderer;
    } cases[] = {{"win32", 0},  {"xb1", 0},    {"android", 1}, {"ios", 1},
                 {"macosx", 1}, {"x360", 2},   {"psvita", 4},  {"ps4", 5},
                 {"ps3", 6},    {"linux", -1}, {"", -1},       {nullptr, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(renderer_id_of_platform(c.platform), c.renderer)
            << (c.platform ? c.platform : "null");
    EXPECT_STREQ(renderer_name(0), "D3D11");
    EXPECT_STREQ(renderer_name(6), "GCM");
    EXPECT_EQ(renderer_name(7), nullptr);
    // The result for an unknown platform can be passed straight on: it gives a null name, as does
    // 7, one past the last.
    EXPECT_EQ(renderer_name(-1), nullptr);
    EXPECT_EQ(profile_name_id(0), id32("D3D_SM_3_0"));
    EXPECT_EQ(profile_name_id(7), id32("GLES_2_0"));
    // Past the last profile the id is 0.
    EXPECT_EQ(profile_name_id(8), 0u);
}

TEST(MergeConfigValue, KeepsPresentScalarsAndMergesObjects) {
    ConfigValue target(default_allocator());
    const char* mine = "quality = \"low\"  window = { width = 800 }  list = [9]";
    SjsonReport report;
    sjson_parse(TextRange{mine, u32(std::strlen(mine))}, target, report);
    Compiled defaults("quality = \"high\"  window = { width = 1280  height = 720 }  "
                      "list = [1, 2]  vsync = true  gamma = 2.2");
    merge_config_value(target, defaults.root());
    EXPECT_STREQ(target.member("quality").text(), "low");
    // Objects merge member by member: the width already present stays 800 and only the missing
    // height is taken from the defaults.
    EXPECT_EQ(target.member("window").member("width").as_int(), 800);
    EXPECT_EQ(target.member("window").member("height").as_int(), 720);
    // Arrays count as single values, so [9] stays as it is and gains nothing from [1, 2].
    EXPECT_EQ(target.member("list").size(), 1u);
    EXPECT_TRUE(target.member("vsync").as_bool());
    EXPECT_FLOAT_EQ(target.member("gamma").as_float(), 2.2f);

    ConfigValue fresh(default_allocator());
    // A value that holds nothing yet takes over the defaults whole, arrays included.
    merge_config_value(fresh, defaults.root());
    ASSERT_EQ(fresh.member("list").size(), 2u);
    EXPECT_EQ(config_value_array_element(fresh.member("list"), 1).as_int(), 2);
    fresh.set_int(5);
    merge_config_value(fresh, BinaryConfigValue{});
    EXPECT_EQ(fresh.as_int(), 5); // nil changes nothing
}

} // namespace
} // namespace korvalin
