/*
 * Checks how boolean condition strings are parsed and evaluated, then how such conditions and
 * static branches read render settings, caps and profiles. The first tests call the evaluator
 * directly with a caller-supplied stack and function table, and the callbacks log into a
 * ConditionCalls passed through the user pointer. The later tests share a fixture that loads small
 * stores from config text and points a ConditionContext at them. Most tests are tables of cases
 * run in a loop, with the input text as the trace so that a failure names its case.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/core/render_condition.h"
#include "renderer/core/render_settings.h"
#include "tests/support/compiled_config.h"
#include "tests/support/name_ids.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::CompiledConfig;
using test::id32;

// Test functions "yes" and "no" that record every call's first argument, so a test sees that
// every call was made once, in text order.
struct ConditionCalls {
    // Grows together with counts, so entry i of both vectors describes the same call. The fallback
    // further down stores the function's name here in place of an argument.
    std::vector<u32> first_args;
    std::vector<u32> counts;
};

// Reading args[0] without looking at count relies on the language rejecting an empty argument
// list: "yes()" is a syntax error, so a call that gets here has at least one argument.
bool yes(const u32* args, u32 count, void* user) {
    static_cast<ConditionCalls*>(user)->first_args.push_back(args[0]);
    static_cast<ConditionCalls*>(user)->counts.push_back(count);
    return true;
}

// Logs through yes and drops its answer, so each call is recorded once whichever function is
// named.
bool no(const u32* args, u32 count, void* user) {
    yes(args, count, user);
    return false;
}

// On a syntax error or an unknown function, result.error points into the evaluated text, so it may
// be read only while that text is alive. The calls are held by value and have no such limit.
struct Evaluation {
    ConditionResult result;
    ConditionCalls calls;
};

// Runs one text against a table holding just yes and no. The last argument passes no fallback, so
// another name ends in condition_no_such_function. The evaluator is told stack_size rather than
// the size of the array, which lets a case shrink the stack to 0, 3 or 4 bytes; stack_size must
// stay within the 256 bytes declared here.
Evaluation evaluate(const char* text, u32 stack_size = 128) {
    const ConditionFunctionEntry functions[] = {{id32("yes"), yes}, {id32("no"), no}};
    alignas(4) u8 stack[256];
    Evaluation evaluation;
    evaluation.result =
        evaluate_condition(text, stack, stack_size, functions, 2, &evaluation.calls, nullptr);
    return evaluation;
}

// The mixed cases are picked so that another grouping would change the answer. With C precedence
// "false && false || true" would be true, and grouped to the left "true || false && false" would
// be false. "!false && false" would be true if the negation covered the whole rest.
TEST(ConditionLanguage, EvaluatesWithEqualPrecedenceGroupingToTheRight) {
    struct Case {
        const char* text;
        bool value;
    } cases[] = {
        {"true", true},
        {"false", false},
        {"!true", false},
        {"!(true || false)", false},
        {"false && false || true", false}, // false && (false || true)
        {"true || false && false", true},  // true || (false && false)
        {"!false && false", false},        // (!false) && false
        {"!!true", true},
        {" \t( true )\r\n&&\nyes(a)  ", true},
        {"yes(a, b) && no(c)", false},
        {"yes(0_a9)", true}, // words may start with a digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Evaluation e = evaluate(c.text);
        // Stops the test on a failed evaluation, so the value is compared only when there is one.
        ASSERT_EQ(e.result.code, condition_ok);
        EXPECT_EQ(e.result.value, c.value);
    }
}

// Groups as no(a) && (yes(b, c) || (!yes(d) && no(e, f, g))), which is false && (true || (false &&
// false)), so false. The first call already settles the result, yet the other three must still be
// logged.
TEST(ConditionLanguage, MakesEveryCallOnceLeftToRightWithoutShortCircuit) {
    Evaluation e = evaluate("no(a) && yes(b, c) || !yes(d) && no(e, f, g)");
    ASSERT_EQ(e.result.code, condition_ok);
    EXPECT_FALSE(e.result.value);
    EXPECT_EQ(e.calls.first_args, (std::vector<u32>{id32("a"), id32("b"), id32("d"), id32("e")}));
    EXPECT_EQ(e.calls.counts, (std::vector<u32>{1, 2, 1, 3}));
}

// A syntax error points at the character where parsing could not go on, with length 0: in "true ||
// ye-s(a)" that is the '-' at offset 10. An unknown function instead spans the whole call, so
// "other ( x )" gives offset 8 and length 11. "f()" shows that a bad argument list is reported
// ahead of the unknown name.
TEST(ConditionLanguage, ReportsEachFailureWithItsCodeAndPlace) {
    struct Case {
        const char* text;
        i32 code;
        i32 error_offset; // -1: no position
        u32 error_length;
    } cases[] = {
        {"yes()", condition_syntax_error, 4, 0},
        {"f()", condition_syntax_error, 2, 0},
        {"a", condition_syntax_error, 1, 0}, // a bare word
        {"true false", condition_syntax_error, 5, 0},
        {"yes(a) & yes(b)", condition_syntax_error, 7, 0},
        {"", condition_syntax_error, 0, 0},
        {"!", condition_syntax_error, 1, 0},
        {"(true", condition_syntax_error, 5, 0},
        {"true)", condition_syntax_error, 4, 0},
        {"true &&", condition_syntax_error, 7, 0},
        {"yes(a,)", condition_syntax_error, 6, 0},
        {"yes(a b)", condition_syntax_error, 6, 0},
        {"yes(a", condition_syntax_error, 5, 0},
        {"true || ye-s(a)", condition_syntax_error, 10, 0},
        {"true && other ( x ) || yes(a)", condition_no_such_function, 8, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Evaluation e = evaluate(c.text);
        EXPECT_EQ(e.result.code, c.code);
        // Compares addresses, not characters, so the error must point into the very text that was
        // passed in.
        EXPECT_EQ(e.result.error, c.error_offset < 0 ? nullptr : c.text + c.error_offset);
        EXPECT_EQ(e.result.error_length, c.error_length);
    }
}

// Two limits are tested. Pending operators, '!' and '(' included, stop at 64, while the value
// stack is limited by stack_size: a bool takes one byte and an argument four. That is why "yes(a)"
// fails with 3 bytes and passes with 4.
TEST(ConditionLanguage, FullStacksStopWithCodeOne) {
    struct Case {
        std::string text;
        i32 code;
        u32 stack_size = 128;
    } cases[] = {
        {std::string(64, '!') + "true", condition_ok},
        {std::string(65, '!') + "true", condition_stack_full},
        {std::string(64, '(') + "true" + std::string(64, ')'), condition_ok},
        {std::string(65, '(') + "true" + std::string(65, ')'), condition_stack_full},
        {std::string(2000, '('), condition_stack_full}, // deep nesting never recurses far
        {"true", condition_stack_full, 0},
        {"yes(a)", condition_stack_full, 3},
        {"yes(a)", condition_ok, 4},
    };
    // 64 binary operators pending at once fit; 65 do not.
    std::string chain = "true";
    // Grouping to the right means no && can be applied before the end of the text, so all of them
    // wait at once. The 65 values use only 65 of the 128 bytes, which leaves the operator limit as
    // the one being tested.
    for (int i = 0; i < 64; ++i)
        chain += " && true";
    std::string calls = "yes(a0";
    // Starts at 1 because a0 is already in the text, giving 32 arguments, a0 to a31. The list is
    // left open so that the checks below can close it or add one more.
    for (int i = 1; i < 32; ++i)
        calls += ",a" + std::to_string(i);
    for (const Case& c : cases) {
        // Cuts the trace to 80 characters, since one of the texts is 2000 long.
        SCOPED_TRACE(c.text.substr(0, 80));
        Evaluation e = evaluate(c.text.c_str(), c.stack_size);
        EXPECT_EQ(e.result.code, c.code);
        if (c.code == condition_stack_full) {
            EXPECT_EQ(e.result.error, nullptr);
        }
    }
    EXPECT_EQ(evaluate(chain.c_str()).result.code, condition_ok);
    EXPECT_EQ(evaluate((chain + " && true").c_str()).result.code, condition_stack_full);
    // 32 arguments take the whole 128-byte stack; a 33rd has no room.
    Evaluation full = evaluate((calls + ")").c_str());
    ASSERT_EQ(full.result.code, condition_ok);
    EXPECT_EQ(full.calls.counts, std::vector<u32>{32});
    EXPECT_EQ(evaluate((calls + ",a32)").c_str()).result.code, condition_stack_full);
    // With a value pending, the arguments have one byte less.
    EXPECT_EQ(evaluate(("true && " + calls + ")").c_str()).result.code, condition_stack_full);
}

// Carries the wanted answer to the fallback, which is a plain function pointer whose user argument
// is already taken by the call log. Set it before each evaluation.
int fallback_answer;

// Receives the call's source text as a pointer and a length, from the name to the closing
// parenthesis. The text goes on after that, so the length is needed to cut it: the trailing space
// in the test is not part of the 13 characters.
int answering_fallback(u32 name, const u32* args, u32 count, const char* call, u32 length,
                       void* user) {
    ConditionCalls* calls = static_cast<ConditionCalls*>(user);
    calls->first_args.push_back(name);
    calls->counts.push_back(count);
    EXPECT_EQ(args[0], id32("x"));
    EXPECT_EQ(std::string(call, length), "other( x ,y )");
    return fallback_answer;
}

// The fallback's answer 0 means false, 1 means true, and 2 declines the call, which then fails as
// if there were no fallback. "other" starts after the 8 characters of "true && ", hence the error
// at text + 8.
TEST(ConditionLanguage, AFallbackAnswersForFunctionsOutsideTheTable) {
    const ConditionFunctionEntry functions[] = {{id32("yes"), yes}};
    u8 stack[128];
    for (int answer : {0, 1, 2}) {
        SCOPED_TRACE(answer);
        fallback_answer = answer;
        // Made anew for each answer, so that the one-element vectors expected below prove a single
        // fallback call per evaluation.
        ConditionCalls calls;
        const char* text = "true && other( x ,y ) ";
        ConditionResult result =
            evaluate_condition(text, stack, 128, functions, 1, &calls, answering_fallback);
        EXPECT_EQ(calls.first_args, std::vector<u32>{id32("other")});
        EXPECT_EQ(calls.counts, std::vector<u32>{2});
        if (answer == 2) {
            EXPECT_EQ(result.code, condition_no_such_function);
            EXPECT_EQ(result.error, text + 8);
            EXPECT_EQ(result.error_length, 13u);
        } else {
            EXPECT_EQ(result.code, condition_ok);
            EXPECT_EQ(result.value, answer == 1);
        }
    }
}

class RenderConditions : public ::testing::Test {
protected:
    // Loads both stores before init hands their addresses to the context. The compiled configs are
    // locals that end with this constructor, so the stores must not need them afterwards.
    RenderConditions()
        : settings_(default_allocator()), caps_(default_allocator()),
          profiles_(default_allocator()), context_(default_allocator()) {
        CompiledConfig settings("a = true  b = true  c = false  n = 1  mode = \"high\"");
        settings_.load(settings.root());
        CompiledConfig caps("feature_level = \"DX11_0\"  tessellation = true");
        caps_.load(caps.root());
        context_.init(&settings_, &caps_, &profiles_);
    }

    RenderSettings settings_;
    RenderCaps caps_;
    // Empty after construction. The context reads it at evaluation time, so a test may add
    // profiles after init and see the answer change.
    PodArray<u32> profiles_;
    // Declared last so that it is destroyed before the stores it was given pointers to.
    ConditionContext context_;
};

// render_setting needs every name it lists to be a true bool, so one missing name makes it false.
// The unfinished "render_setting(a) &&" still reports all_known as true: that flag tells of
// unknown functions, not of failed evaluations.
TEST_F(RenderConditions, FunctionsReadTheSettingsCapsAndProfiles) {
    struct Case {
        const char* text;
        bool value;
    } cases[] = {
        {"render_setting(a, b)", true},
        {"render_setting(a, missing)", false},
        {"render_setting(c)", false},
        {"render_setting(n)", false}, // not a bool
        {"render_setting(mode)", false},
        {"render_setting_equal(mode, high)", true},
        {"render_setting_equal(mode, low)", false},
        {"render_setting_equal(mode)", false},    // too few arguments
        {"render_setting_equal(a, true)", false}, // not text
        {"render_setting_equal(mode, high, ignored)", true},
        {"render_cap(tessellation)", true},
        {"render_cap(a)", false}, // settings are not caps
        {"render_cap_equal(feature_level, DX11_0)", true},
        {"render_cap_equal(feature_level, DX10_0)", false},
        {"on_profile(D3D_SM_5_0)", false}, // no active profiles
        {"render_setting(a) &&", false},   // a failed evaluation is false
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RenderConditionValue value = evaluate_render_condition(c.text, context_);
        EXPECT_EQ(value.value, c.value);
        EXPECT_TRUE(value.all_known);
    }
    // One active profile satisfies on_profile with two names listed, whereas render_setting wants
    // all of its names to hold.
    profiles_.push_back(2);
    EXPECT_TRUE(evaluate_render_condition("on_profile(GL_2_0, D3D_SM_5_0)", context_).value);
    EXPECT_FALSE(evaluate_render_condition("on_profile(D3D_SM_4_0)", context_).value);
}

// The unknown call becomes true before the operators apply, so negating it gives false: the second
// text is !true || false. The cleared all_known is what tells a caller that the value rests on
// such a guess.
TEST_F(RenderConditions, UnknownFunctionsCountAsTrueAndClearAllKnown) {
    RenderConditionValue value = evaluate_render_condition("is_editor(x) && true", context_);
    EXPECT_TRUE(value.value);
    EXPECT_FALSE(value.all_known);
    value = evaluate_render_condition("!is_editor(x) || render_setting(c)", context_);
    EXPECT_FALSE(value.value);
    EXPECT_FALSE(value.all_known);
}

// Pins the first and last places of the function table as well as its size, so adding or moving a
// function means updating this test.
TEST_F(RenderConditions, ContextNamesThePlatformsRenderer) {
    EXPECT_EQ(context_.functions.size(), 5u);
    EXPECT_EQ(context_.functions[0].name, id32("render_setting"));
    EXPECT_EQ(context_.functions[4].name, id32("on_profile"));
    EXPECT_EQ(context_.value_stack.size(), 128u);
    EXPECT_EQ(context_.renderer_id, 0);
    EXPECT_EQ(context_.renderer_name_id, id32("D3D11"));
    EXPECT_EQ(context_.platform_define_id, id32("WIN32"));
}

// One match among platform, platforms, render_settings and render_caps is enough: the branch
// listing "win32" under platforms fails there but passes on a = true. Members are compared by
// value, so a = false fails against the stored true. An entry of the wrong type, such as platform
// = 1, just does not match, and a branch with no entries fails.
TEST_F(RenderConditions, StaticBranchesTestPlatformThenSettingsThenCaps) {
    struct Case {
        const char* branch;
        bool passes;
    } cases[] = {
        {"platform = \"win32\"", true},
        {"platform = \"linux\"", false},
        {"platforms = [\"win32\"]", false}, // elements must be exactly "win"
        {"platforms = [\"ps4\", \"win\"]", true},
        {"platforms = [\"win32\"]  render_settings = { a = true }", true},
        {"platform = 1  platforms = \"win\"  render_caps = { tessellation = true }", true},
        {"render_settings = { a = false }", false},
        {"render_settings = { missing = true }", false},
        {"render_settings = {}", true}, // no members match any store
        {"render_caps = { feature_level = \"DX11_0\" }", true},
        {"render_caps = { a = true }", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        CompiledConfig branch(c.branch);
        EXPECT_EQ(static_branch_passes(branch.root(), &settings_, &caps_), c.passes);
    }
}

// Elements numbered 90 and up sit on sides that must not be taken. The platform matches, so its
// pass list is read; inside it c is stored as false, so the fail list gives 3 and 4. The caps
// branch fails and has no fail list, so it adds nothing. Type "branch" is not a static branch and
// comes through as an ordinary element.
TEST_F(RenderConditions, ListsReadTheChosenSideOfBranchesInPlace) {
    CompiledConfig list(R"(list = [
        { n = 1 }
        { type = "static_branch"  platform = "win32"  fail = [{ n = 90 }]  pass = [
            { n = 2 }
            { type = "static_branch"  render_settings = { c = true }  pass = [{ n = 91 }]
              fail = [{ n = 3 }  { n = 4 }] }
        ] }
        { type = "static_branch"  render_caps = { a = true }  pass = [{ n = 92 }] }
        { type = "branch"  n = 5 }
    ])");
    std::vector<i32> read;
    // The callback sees only the resulting elements, never a static_branch itself, and the order
    // of read proves that a chosen side takes its branch's place in the list.
    for_each_static_element(
        list.root().get("list"), &settings_, &caps_,
        [&](const BinaryConfigValue& element) { read.push_back(element.get("n").to_int(-1)); });
    EXPECT_EQ(read, (std::vector<i32>{1, 2, 3, 4, 5}));
}

} // namespace
} // namespace korvalin
