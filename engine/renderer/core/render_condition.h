// Render conditions: the choices the render configuration and the shader variants make from the
// render settings, the render caps, the platform and the active shader profiles.
//
// Two forms. Static branches are config objects ("type" = "static_branch") in resource, layer and
// modifier lists, decided once while the list is read. Condition expressions are short texts such
// as "render_setting(ssao) && !on_profile(GL_2_0)", evaluated by evaluate_condition:
//   condition := unary { ("&&" | "||") unary }     equal precedence, grouping to the right
//   unary     := "!" unary | "(" condition ")" | "true" | "false" | call
//   call      := identifier "(" identifier { "," identifier } ")"
//   identifier:= one or more of A-Z a-z 0-9 _ (stands for its IdHash32)
// Whitespace may stand between tokens. Evaluation happens while parsing and nothing is
// short-circuited: every call in the text is made once, left to right.
//
// Ownership: evaluate_condition keeps its state on the caller's stack and in the value-stack
// buffer it is given; it allocates nothing, never logs and never reads past the text's NUL.
// ConditionContext is owned by the shader manager; it points at the process-wide settings, caps
// and profile list, which outlive it. Threads: one ConditionContext serves one evaluation at a
// time (its value stack is shared); static branches read only their config and the stores.
// Failure: every failure of an expression is a ConditionResult code, never a crash.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/containers/array.h"

namespace korvalin {

class RenderSettings;
using RenderCaps = RenderSettings;

enum ConditionCode : i32 {
    condition_ok = 0,
    condition_stack_full = 1,
    condition_syntax_error = 2,
    condition_no_such_function = 3,
};

struct ConditionResult {
    i32 code = condition_ok;
    bool value = false; // on success
    // Where it failed: the cursor for a syntax error, the start of the call for an unknown
    // function, null for a full stack.
    const char* error = nullptr;
    u32 error_length = 0; // the failing call's length for an unknown function, else 0
};

// Arguments are the IdHash32 of the argument words, in call order (at least one).
using ConditionFunction = bool (*)(const u32* args, u32 count, void* user);

struct ConditionFunctionEntry {
    u32 name; // IdHash32 of the function name
    ConditionFunction function;
};

// For a function missing from the table: returns 0 or 1 (the call's value) or 2 (rejected: no
// such function). call/call_length span the call from its name to its closing parenthesis.
using ConditionFallback = int (*)(u32 name, const u32* args, u32 count, const char* call,
                                  u32 call_length, void* user);

// The operators that may be pending at once ("!", "&&", "||" and open parentheses).
constexpr u32 condition_operator_stack_size = 64;

// Evaluates a NUL-terminated condition text. Each pending value takes one byte of value_stack and
// each pending call argument four; a push with no room (or more than 64 pending operators) gives
// code 1. fallback may be null.
ConditionResult evaluate_condition(const char* text, u8* value_stack, u32 value_stack_size,
                                   const ConditionFunctionEntry* functions, u32 function_count,
                                   void* user, ConditionFallback fallback);

// The shader manager's evaluation context: the five condition functions ("render_setting",
// "render_setting_equal", "render_cap", "render_cap_equal", "on_profile"), a 128-byte value stack
// and the platform's renderer and define ids.
struct ConditionContext {
    explicit ConditionContext(Allocator& allocator)
        : functions(allocator), value_stack(allocator) {}

    // Fills the context once: the functions, the stack, the ids for the platform "win32"; keeps
    // the pointers (any may be null: the functions then find nothing).
    void init(const RenderSettings* settings, const RenderCaps* caps,
              const PodArray<u32>* profiles);

    PodArray<ConditionFunctionEntry> functions;
    PodArray<u8> value_stack;
    u32 renderer_name_id = 0;                // IdHash32 of the renderer's name ("D3D11")
    i32 renderer_id = -1;                    // the renderer's number (0)
    u32 platform_define_id = 0;              // IdHash32 of the platform name upper-cased ("WIN32")
    const PodArray<u32>* profiles = nullptr; // active shader profile indices
    const RenderSettings* settings = nullptr;
    const RenderCaps* caps = nullptr;
};

// What a render condition check hands its functions and its fallback as the user context.
struct RenderConditionCheck {
    const ConditionContext* context;
    u8 reserved = 0;
    u8 all_known = 1; // cleared when a function outside the table was called
};

// The fallback of the render condition check: any unknown function counts as true and clears
// the check's all_known byte.
int render_condition_fallback(u32 name, const u32* args, u32 count, const char* call,
                              u32 call_length, void* user);

struct RenderConditionValue {
    bool value = false; // false too when the text does not evaluate
    bool all_known = true;
};

RenderConditionValue evaluate_render_condition(const char* text, ConditionContext& context);

// A list element that is a static branch: an object whose "type" is "static_branch".
bool is_static_branch(const BinaryConfigValue& element);
// Passes when "platform" is a string containing "win", or "platforms" is an array with an element
// exactly "win", or "render_settings" matches the settings, or "render_caps" the caps, tested in
// that order; keys of the wrong type are passed over. Null stores match nothing.
bool static_branch_passes(const BinaryConfigValue& branch, const RenderSettings* settings,
                          const RenderCaps* caps);

// Calls visit(element) for each element of a list in order, reading a static branch's chosen
// "pass" or "fail" array in its place (recursively: compiled configs nest at most 256 deep); an
// absent choice reads nothing.
template <typename Visit>
void for_each_static_element(const BinaryConfigValue& list, const RenderSettings* settings,
                             const RenderCaps* caps, Visit&& visit) {
    for (u32 i = 0, n = list.size(); i < n; ++i) {
        BinaryConfigValue element = list.element(i);
        if (!is_static_branch(element)) {
            visit(element);
            continue;
        }
        const char* side = static_branch_passes(element, settings, caps) ? "pass" : "fail";
        BinaryConfigValue chosen = element.get(side);
        if (chosen.kind() == BinaryConfigKind::array)
            for_each_static_element(chosen, settings, caps, visit);
    }
}

} // namespace korvalin
