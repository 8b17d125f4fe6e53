/*
 * Checks the arithmetic behind sound parameters, from random draws and curves to the bindings,
 * switches and weighted choices that use them. Values go into a ParameterPool as raw 32-bit words,
 * make_evaluation_list turns a list of them into at most sixteen pairs, and apply_bindings or
 * choose_switch reads those pairs. Tests that need a project write one from text and check it
 * before taking its sections. state_drawing picks the generator state for a wanted draw, so a
 * single choice has an exact expected result.
 */
#include "sound/parameters.h"
#include "tests/sound/sound_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/name_ids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvalin {
namespace {

using test::id32;
using test::ProjectBytes;

u32 bits_of(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The state whose next draw is r: the generator's step run backwards.
u32 state_drawing(f64 r) {
    // An odd number times itself is 1 mod 8, so the multiplier is its own inverse in the low 3
    // bits. A round doubles the correct bits: 6, 12, 24, then 48, which covers all 32.
    u32 inverse = 1664525u; // Newton's iteration for the inverse of an odd number mod 2^32
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - 1664525u * inverse;
    // A draw is the new state over 2^32, so r = 0.25 needs 0x40000000. r must stay below 1 to fit
    // a u32; the dropped fraction costs less than 2.4e-10.
    u32 next = u32(r * 4294967296.0);
    return (next - 1013904223u) * inverse;
}

TEST(Parameters, TheDrawsCanBeSeeded) {
    for (f64 r : {0.0, 0.25, 0.5, 0.999}) {
        u32 state = state_drawing(r);
        EXPECT_NEAR(next_random(state), r, 1e-9);
    }
}

// The blend is a cubic Hermite whose tangents are half the difference of the neighbouring keys. At
// 0.25 between 0 and 1, the end value gives 0.15625 and the two tangents of 0.5 give 0.5 *
// (0.140625 - 0.046875), in total 0.203125.
TEST(Parameters, CurvesHoldTheirEndsAndBlendBetweenKeys) {
    const CurveKey one[] = {{2, 7}};
    const CurveKey two[] = {{0, 0}, {1, 1}};
    const CurveKey four[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}};
    struct Case {
        const CurveKey* keys;
        u32 count;
        f32 x;
        f32 expected;
    };
    const Case cases[] = {
        {one, 1, -5, 7},
        {one, 1, 2, 7},
        {one, 1, 9, 7},
        {two, 2, -1, 0},
        {two, 2, 2, 1},
        // Both end tangents are half the difference of the two values.
        {two, 2, 0.25f, 0.203125f},
        {two, 2, 0.5f, 0.5f},
        // The segment [1, 2]: p0 = 0, p1 = 1, p2 = 0, p3 = 1.
        {four, 4, 1.25f, 0.84375f},
        {four, 4, 1.0f, 1.0f},
        // The last segment: p3 repeats the last key.
        {four, 4, 2.5f, 0.4375f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(evaluate_curve(c.keys, c.count, c.x), c.expected, 1e-6f) << c.x;
}

TEST(Parameters, ASetMarksAChangeOnlyWhenTheValueDiffersAsAFloat) {
    ParameterPool pool;
    u32 head = no_index;
    // The result tells of a changed value, not of a new entry: this call returns false and still
    // links an entry and moves head.
    EXPECT_FALSE(pool.set(head, id32("speed"), bits_of(0.0f))) << "a new entry starts at 0";
    ASSERT_NE(head, no_index);
    EXPECT_EQ(pool.entries[head].name, id32("speed"));
    EXPECT_TRUE(pool.set(head, id32("speed"), bits_of(1.0f)));
    EXPECT_FALSE(pool.set(head, id32("speed"), bits_of(1.0f)));
    // A plain != is true for a NaN and would report a change; here the stored 1.0 has to survive
    // as well.
    EXPECT_FALSE(pool.set(head, id32("speed"), bits_of(NAN))) << "a NaN compares equal";
    EXPECT_EQ(pool.entries[head].value, bits_of(1.0f));

    // New names go to the front of the list.
    EXPECT_TRUE(pool.set(head, id32("load"), bits_of(2.0f)));
    EXPECT_EQ(pool.entries[head].name, id32("load"));
    EXPECT_EQ(pool.entries[pool.entries[head].next].name, id32("speed"));
    EXPECT_EQ(pool.used, 2u);
}

TEST(Parameters, AFullPoolChangesNothing) {
    ParameterPool pool;
    u32 head = no_index;
    // Name 1 goes in first and ends up last in the list, so the final set of this test walks 1024
    // entries to find it.
    for (u32 i = 0; i < ParameterPool::capacity; ++i)
        pool.set(head, i + 1, bits_of(1.0f));
    u32 full_head = head;
    test::LogCapture log;
    EXPECT_FALSE(pool.set(head, 5000, bits_of(1.0f)));
    EXPECT_EQ(head, full_head);
    EXPECT_TRUE(log.contains("All 1024 parameter entries are in use"));
    // Entries already in the list still change.
    EXPECT_TRUE(pool.set(head, 1, bits_of(3.0f)));
}

TEST(Parameters, TheEvaluationListPutsDistanceFirstAndSeesSixteenValues) {
    ParameterPool pool;
    u32 head = no_index;
    for (u32 i = 1; i <= 20; ++i)
        pool.set(head, i, bits_of(f32(i)));
    EvaluationList plain = make_evaluation_list(pool, head, false, 0.0f);
    ASSERT_EQ(plain.count, 16u);
    EXPECT_EQ(plain.pairs[0].name, 20u) << "newest first";
    EXPECT_EQ(plain.pairs[15].name, 5u);
    // The distance takes one of the sixteen places, so names 20 down to 6 follow it and 5 drops
    // out.
    EvaluationList with_distance = make_evaluation_list(pool, head, true, 12.5f);
    ASSERT_EQ(with_distance.count, 16u);
    EXPECT_EQ(with_distance.pairs[0].name, distance_parameter());
    EXPECT_EQ(with_distance.pairs[0].value, bits_of(12.5f));
    EXPECT_EQ(with_distance.pairs[15].name, 6u);
}

TEST(Parameters, BindingsAddTheirCurvesToTheirTargets) {
    ProjectBytes bytes(data_writer::orvella_master(R"(
binding gain parameter=level target=volume keys=0:0,1:-6 next=percent
binding percent parameter=share target=volume_percent keys=0:0,1:-50,2:-100,3:-150
binding rpm parameter=rpm target=pitch keys=0:0,1:1200 range=2000
binding near parameter=distance target=volume keys=0:0,10:-12
)"));
    ASSERT_TRUE(bytes.check().ok) << bytes.check().message;
    ProjectSections project = bytes.sections();
    // first is a binding's place in the text, from 0 for gain to 3 for near; gain goes on to
    // percent through next. A new pool per call keeps values from carrying over.
    auto evaluate = [&](u32 first, std::initializer_list<std::pair<const char*, f32>> values,
                        bool with_distance = false, f32 distance = 0.0f) {
        ParameterPool pool;
        u32 head = no_index;
        for (auto& [parameter, value] : values)
            pool.set(head, id32(parameter), bits_of(value));
        return apply_bindings(project, first,
                              make_evaluation_list(pool, head, with_distance, distance));
    };
    struct Case {
        const char* what;
        f32 share;
        f32 db;
    };
    // "volume_percent" is a level change in percent: -50 % is half the power.
    const Case shares[] = {{"none", 0, -6},
                           {"half", 1, -6 + 10 * std::log10(0.5f)},
                           {"all", 2, -106},
                           {"beyond", 3, -106}};
    // gain gives -6 dB at level 1 and percent adds to it: -50 % is -3.01 dB, so -9.01 in total.
    // -100 % has no finite logarithm and stops at -100 dB, as does -150 %.
    for (const Case& c : shares) {
        BindingResult result = evaluate(0, {{"level", 1}, {"share", c.share}});
        EXPECT_NEAR(result.db, c.db, 1e-4f) << c.what;
        EXPECT_EQ(result.cents, 0.0f);
    }
    EXPECT_EQ(evaluate(0, {{"other", 1}}).db, 0.0f) << "unbound values add nothing";
    EXPECT_NEAR(evaluate(2, {{"rpm", 1000}}).cents, 600.0f, 1e-3f) << "divided by the range";
    EXPECT_EQ(evaluate(no_index, {{"level", 1}}).db, 0.0f);
    // The system's distance leads the list: a script's "distance" is not seen by the binding.
    EXPECT_NEAR(evaluate(3, {{"distance", 0}}, true, 10.0f).db, -12.0f, 1e-5f);
}

TEST(Parameters, ASwitchDrawsOnceAmongTheCasesThatHold) {
    ProjectBytes bytes(data_writer::orvella_master(R"(
silence a 1
silence b 1
silence c 1
silence d 1
silence e 1
switch pick default=d case=a:speed>2 case=b:speed>1 case=c:speed>0,surface=='grass'|speed>5
switch by_distance case=a:distance<5 default=e
)"));
    ASSERT_TRUE(bytes.check().ok) << bytes.check().message;
    ProjectSections project = bytes.sections();
    // Nodes are numbered in text order, silences included, so a line added above pick shifts these
    // indexes and the constants below.
    const SwitchNode& pick = project.node<SwitchNode>(5);
    const u32 a = 0, b = 1, c = 2, d = 3, e = 4;
    auto choose = [&](const SwitchNode& node, f64 r,
                      std::initializer_list<std::pair<const char*, u32>> values,
                      bool with_distance = false, f32 distance = 0.0f) {
        ParameterPool pool;
        u32 head = no_index;
        for (auto& [parameter, value] : values)
            pool.set(head, id32(parameter), value);
        u32 state = state_drawing(r);
        return choose_switch(state, node,
                             make_evaluation_list(pool, head, with_distance, distance));
    };
    const u32 grass = id32("grass");
    struct Case {
        const char* what;
        f32 speed;
        u32 surface;
        f64 r;
        u32 expected;
    };
    const Case cases[] = {
        {"nothing holds: the default", -1, 0, 0.1, d},
        {"c's second condition fails", 0.5f, 0, 0.1, d},
        {"one holds and replaces the default", 0.5f, grass, 0.9, c},
        {"two hold, the first above 1/2", 1.5f, grass, 0.7, b},
        {"two hold, the second at 1/2", 1.5f, grass, 0.5, c},
        {"three hold, the first above 1/2", 3, grass, 0.6, a},
        {"three hold, the second in (1/3, 1/2]", 3, grass, 0.4, b},
        {"three hold, the third at or below 1/3", 3, grass, 0.3, c},
        {"another group holds", 6, 0, 0.2, c},
    };
    // One draw serves the whole walk: the nth case that holds replaces the pick so far when r <=
    // 1/n. With three holding, 0.4 passes 1/2 but not 1/3 and ends on b, while 0.3 passes both and
    // ends on c.
    for (const Case& k : cases) {
        EXPECT_EQ(choose(pick, k.r, {{"speed", bits_of(k.speed)}, {"surface", k.surface}}),
                  k.expected)
            << k.what;
    }
    // A value of the largest float, or none, fails a condition.
    EXPECT_EQ(choose(pick, 0.1, {{"speed", bits_of(largest_float)}}), d);

    // Conditions see the last "distance": a script's value overrides the system's.
    const SwitchNode& by_distance = project.node<SwitchNode>(6);
    // The system's 3 is below 5 and picks a. In the next check the script's 9 comes later in the
    // list and wins, leaving the default; a binding takes the first match instead.
    EXPECT_EQ(choose(by_distance, 0.1, {}, true, 3.0f), a);
    EXPECT_EQ(choose(by_distance, 0.1, {{"distance", bits_of(9.0f)}}, true, 3.0f), e);
}

TEST(Parameters, WeightedChoicesFollowTheWeightsAndMayNeverRepeat) {
    ProjectBytes bytes(data_writer::orvella_master(R"(
silence a 1
silence b 1
silence c 1
random plain a:1 b:3
random fresh mode=1 a:1 b:1 c:2
)"));
    ASSERT_TRUE(bytes.check().ok) << bytes.check().message;
    ProjectSections project = bytes.sections();
    // Not const, because choose_weighted records its pick in previous. Weights 1 and 3 split the
    // draws at 0.25.
    RandomNode& plain = project.node<RandomNode>(3);
    for (auto [r, expected] : {std::pair{0.2, 0u}, {0.26, 1u}, {0.99, 1u}}) {
        u32 state = state_drawing(r);
        EXPECT_EQ(choose_weighted(state, plain), expected) << r;
        EXPECT_EQ(plain.previous, expected);
    }

    RandomNode& fresh = project.node<RandomNode>(4);
    u32 state = 1;
    u32 previous = choose_weighted(state, fresh);
    // As no pick follows itself, c can come up at most 200 times in 400, so the test asks that it
    // lead a, not that it double it.
    u32 counts[3] = {};
    for (int i = 0; i < 400; ++i) {
        u32 chosen = choose_weighted(state, fresh);
        ASSERT_NE(chosen, previous) << i;
        counts[chosen] += 1;
        previous = chosen;
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
    EXPECT_GT(counts[2], counts[0]);

    RandomNode empty{u32(NodeKind::random), 0, 0, 0, 0.0f, no_index};
    EXPECT_EQ(choose_weighted(state, empty), no_index);
}

} // namespace
} // namespace korvalin
