/*
 * Evaluates condition texts by recursive descent and decides static branches from config objects.
 * Parser::condition reads one operand and, after an operator, calls itself for the rest; unary
 * handles negation, groups, literals and calls; call gathers argument hashes and runs the matching
 * function or the fallback. Each of the three leaves exactly one value on the stack when it
 * succeeds, and a false return passes a failure upwards with result already filled in.
 * ConditionContext::init has to run before evaluate_render_condition, because it supplies the
 * function table and the value stack.
 */
#include "renderer/core/render_condition.h"

#include "foundation/text/id_hash.h"
#include "renderer/core/render_globals.h"
#include "renderer/core/render_settings.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

enum PendingOperator : u8 { pending_and, pending_or, pending_not, pending_group };

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Hashed on first use and kept, so later words are compared as plain integers.
u32 true_id() {
    static const u32 id = IdHash32("true").id;
    return id;
}

u32 false_id() {
    static const u32 id = IdHash32("false").id;
    return id;
}

// Values grow up from the start of the caller's buffer, one byte each; the arguments of the call
// being read grow down from its 4-aligned end, so both share the buffer exactly as the byte count
// says and the function still gets aligned u32s. Only one call's arguments are ever pending,
// because arguments are words, never calls.
struct Parser {
    const char* cursor;
    u8* stack;
    // Offset of the next free value byte. It never passes args_bottom, which keeps values and
    // arguments from overwriting each other.
    u32 value_top;
    // Offset of the aligned end, fixed for the whole evaluation; args_bottom returns to it after
    // each completed call.
    u32 args_end;
    u32 args_bottom;
    u8 operators[condition_operator_stack_size];
    // A slot is taken before every recursive step, so the limit on this count also bounds the
    // depth of the native call stack.
    u32 operator_count;
    const ConditionFunctionEntry* functions;
    u32 function_count;
    void* user;
    ConditionFallback fallback;
    ConditionResult result;

    bool stack_full() {
        result.code = condition_stack_full;
        result.error = nullptr;
        return false;
    }
    bool syntax_error() {
        result.code = condition_syntax_error;
        result.error = cursor;
        return false;
    }
    void skip_space() {
        while (is_space(*cursor))
            ++cursor;
    }
    bool push_value(bool value) {
        if (value_top >= args_bottom)
            return stack_full();
        stack[value_top++] = value ? 1 : 0;
        return true;
    }
    bool push_operator(PendingOperator op) {
        if (operator_count == condition_operator_stack_size)
            return stack_full();
        operators[operator_count++] = op;
        return true;
    }
    bool push_argument(u32 id) {
        // Compared by adding, because args_bottom - 4 would wrap around when fewer than 4 bytes
        // are left.
        if (args_bottom < value_top + 4)
            return stack_full();
        args_bottom -= 4;
        std::memcpy(stack + args_bottom, &id, 4);
        return true;
    }
    // The length of the identifier at the cursor (0 when there is none).
    u32 identifier_length() const {
        u32 n = 0;
        // The NUL is not an identifier character, so the scan stops there at the latest.
        while (is_identifier_char(cursor[n]))
            ++n;
        return n;
    }

    bool condition();
    bool unary();
    bool call(const char* name, u32 name_length);
};

bool Parser::condition() {
    if (!unary())
        return false;
    skip_space();
    PendingOperator op;
    // The second character is read only once the first has matched, so the look-ahead cannot pass
    // the NUL. A lone & ends the condition here, and whoever called it then reports the syntax
    // error.
    if (cursor[0] == '&' && cursor[1] == '&')
        op = pending_and;
    else if (cursor[0] == '|' && cursor[1] == '|')
        op = pending_or;
    else
        return true;
    cursor += 2;
    // The rest of the condition is read before the operator applies: a && b || c is
    // a && (b || c).
    if (!push_operator(op) || !condition())
        return false;
    --operator_count;
    // For false && true || true the stack holds 0, 1, 1: the inner || leaves 0, 1 and the outer &&
    // leaves 0. The result overwrites a, so combining needs no free byte.
    bool b = stack[--value_top] != 0;
    bool a = stack[value_top - 1] != 0;
    stack[value_top - 1] = (op == pending_and ? a && b : a || b) ? 1 : 0;
    return true;
}

bool Parser::unary() {
    skip_space();
    if (*cursor == '!') {
        ++cursor;
        // Recursing into unary rather than condition binds the negation to the next operand only:
        // !a && b means (!a) && b.
        if (!push_operator(pending_not) || !unary())
            return false;
        --operator_count;
        stack[value_top - 1] = stack[value_top - 1] ? 0 : 1;
        return true;
    }
    if (*cursor == '(') {
        ++cursor;
        // An open group holds an operator slot, so nesting is bounded like everything else.
        if (!push_operator(pending_group) || !condition())
            return false;
        skip_space();
        if (*cursor != ')')
            return syntax_error();
        ++cursor;
        --operator_count;
        return true;
    }
    const char* name = cursor;
    u32 length = identifier_length();
    if (length == 0)
        return syntax_error();
    u32 id = IdHash32::from_data(i32(length), name).id;
    cursor += length;
    // Literals are tested before a call is tried, so true(x) pushes its value and the evaluation
    // then fails at the parenthesis.
    if (id == true_id() || id == false_id())
        return push_value(id == true_id());
    return call(name, length);
}

bool Parser::call(const char* name, u32 name_length) {
    skip_space();
    if (*cursor != '(')
        return syntax_error(); // a bare word
    ++cursor;
    for (;;) {
        skip_space();
        u32 length = identifier_length();
        // An identifier is required before a closing parenthesis is looked for, so f() and f(a,)
        // are syntax errors and count below is at least 1.
        if (length == 0)
            return syntax_error();
        if (!push_argument(IdHash32::from_data(i32(length), cursor).id))
            return false;
        cursor += length;
        skip_space();
        if (*cursor == ')')
            break;
        if (*cursor != ',')
            return syntax_error();
        ++cursor;
    }
    ++cursor;

    // Pushed downwards, so reverse them into call order.
    u32* args = reinterpret_cast<u32*>(stack + args_bottom);
    // With args_end 128 and two arguments pushed, args_bottom is 120 and count is 2. A count of
    // zero would make count - 1 wrap in the loop below.
    u32 count = (args_end - args_bottom) / 4;
    for (u32 i = 0, j = count - 1; i < j; ++i, --j) {
        u32 t = args[i];
        args[i] = args[j];
        args[j] = t;
    }
    u32 id = IdHash32::from_data(i32(name_length), name).id;
    const ConditionFunctionEntry* found = nullptr;
    for (u32 i = 0; i < function_count && !found; ++i) {
        if (functions[i].name == id)
            found = &functions[i];
    }
    bool value;
    if (found) {
        value = found->function(args, count, user);
    } else {
        // The cursor already stands past the closing parenthesis, so cursor - name spans the whole
        // call. Having no fallback counts as a rejection.
        int answer = fallback ? fallback(id, args, count, name, u32(cursor - name), user) : 2;
        if (answer == 2) {
            result.code = condition_no_such_function;
            result.error = name;
            result.error_length = u32(cursor - name);
            return false;
        }
        value = answer != 0;
    }
    // Releases the arguments only after the function has read them, and before the push, so the
    // value may use the bytes they occupied.
    args_bottom = args_end;
    return push_value(value);
}

const RenderConditionCheck& check_of(void* user) {
    return *static_cast<const RenderConditionCheck*>(user);
}

// Every named entry exists and is a true bool.
bool all_true(const RenderSettings* store, const u32* args, u32 count) {
    if (!store)
        return false;
    for (u32 i = 0; i < count; ++i) {
        const RenderVariant* variant = store->find(args[i]);
        if (!variant || variant->kind != render_variant_bool || !variant->boolean)
            return false;
    }
    return true;
}

// The first named entry is text whose IdHash32 is the second argument.
bool text_equals(const RenderSettings* store, const u32* args, u32 count) {
    // A missing second argument gives false instead of a read past the list; arguments after the
    // second are ignored.
    if (!store || count < 2)
        return false;
    const RenderVariant* variant = store->find(args[0]);
    return variant && variant->kind == render_variant_string && variant->text() &&
           IdHash32(variant->text()).id == args[1];
}

bool render_setting(const u32* args, u32 count, void* user) {
    return all_true(check_of(user).context->settings, args, count);
}

bool render_setting_equal(const u32* args, u32 count, void* user) {
    return text_equals(check_of(user).context->settings, args, count);
}

bool render_cap(const u32* args, u32 count, void* user) {
    return all_true(check_of(user).context->caps, args, count);
}

bool render_cap_equal(const u32* args, u32 count, void* user) {
    return text_equals(check_of(user).context->caps, args, count);
}

bool on_profile(const u32* args, u32 count, void* user) {
    const PodArray<u32>* profiles = check_of(user).context->profiles;
    if (!profiles)
        return false;
    // One match is enough: on_profile(a, b) holds when either profile is active, whereas
    // render_setting(a, b) needs both settings.
    for (u32 i = 0; i < count; ++i) {
        for (u32 profile : *profiles) {
            if (profile_name_id(profile) == args[i])
                return true;
        }
    }
    return false;
}

} // namespace

// The error pointer refers into text, so text must outlive the use of the result. Null text acts
// as an empty one, which is a syntax error.
ConditionResult evaluate_condition(const char* text, u8* value_stack, u32 value_stack_size,
                                   const ConditionFunctionEntry* functions, u32 function_count,
                                   void* user, ConditionFallback fallback) {
    Parser parser;
    parser.cursor = text ? text : "";
    parser.stack = value_stack;
    parser.value_top = 0;
    uintptr_t start = reinterpret_cast<uintptr_t>(value_stack);
    // Rounds the end address, not the size, down to 4, since the buffer may start anywhere. A
    // start of 0x1002 with size 9 ends at 0x100B, rounded to 0x1008, so args_end is 6. A null
    // buffer gives 0, and the first push reports a full stack.
    uintptr_t end = (start + value_stack_size) & ~uintptr_t(3);
    parser.args_end = value_stack && end > start ? u32(end - start) : 0;
    parser.args_bottom = parser.args_end;
    parser.operator_count = 0;
    parser.functions = functions;
    parser.function_count = function_count;
    parser.user = user;
    parser.fallback = fallback;
    if (!parser.condition())
        return parser.result;
    parser.skip_space();
    // condition stops at the first thing it cannot continue with, so leftover text such as a stray
    // closing parenthesis is caught here.
    if (*parser.cursor != '\0') {
        parser.syntax_error();
        return parser.result;
    }
    parser.result.value = parser.stack[parser.value_top - 1] != 0;
    return parser.result;
}

void ConditionContext::init(const RenderSettings* settings_store, const RenderCaps* caps_store,
                            const PodArray<u32>* active_profiles) {
    static constexpr struct {
        const char* name;
        ConditionFunction function;
    } table[] = {
        {"render_setting", render_setting}, {"render_setting_equal", render_setting_equal},
        {"render_cap", render_cap},         {"render_cap_equal", render_cap_equal},
        {"on_profile", on_profile},
    };
    // Clearing first keeps a repeated init from adding the table twice.
    functions.clear();
    for (const auto& entry : table)
        functions.push_back({IdHash32(entry.name).id, entry.function});
    // The size is shared by values and arguments: with no value pending, one call can hold at most
    // 32 arguments.
    value_stack.resize(128);

    const char* platform = "win32";
    renderer_id = renderer_id_of_platform(platform);
    const char* name = renderer_name(renderer_id);
    renderer_name_id = name ? IdHash32(name).id : 0;
    char upper[16] = {};
    // The i + 1 bound leaves the last byte zero, so upper stays terminated; digits pass through
    // unchanged.
    for (u32 i = 0; platform[i] && i + 1 < sizeof(upper); ++i)
        upper[i] = platform[i] >= 'a' && platform[i] <= 'z' ? char(platform[i] - 32) : platform[i];
    platform_define_id = IdHash32(upper).id;

    profiles = active_profiles;
    settings = settings_store;
    caps = caps_store;
}

int render_condition_fallback(u32, const u32*, u32, const char*, u32, void* user) {
    // The value alone cannot reveal an unknown function: !unknown(x) evaluates to false, so the
    // caller has to look at all_known as well.
    static_cast<RenderConditionCheck*>(user)->all_known = 0;
    return 1;
}

RenderConditionValue evaluate_render_condition(const char* text, ConditionContext& context) {
    // Lives on this stack frame and starts with all_known set; the functions and the fallback
    // reach it through the user pointer during the evaluation.
    RenderConditionCheck check{&context};
    ConditionResult result = evaluate_condition(
        text, context.value_stack.data(), context.value_stack.size(), context.functions.data(),
        context.functions.size(), &check, render_condition_fallback);
    RenderConditionValue value;
    // Independent of success: a text with a syntax error and no unknown call yields value false
    // with all_known still true.
    value.all_known = check.all_known != 0;
    value.value = result.code == condition_ok && result.value;
    return value;
}

bool is_static_branch(const BinaryConfigValue& element) {
    const char* type = element.get("type").to_string(nullptr);
    return type && std::strcmp(type, "static_branch") == 0;
}

bool static_branch_passes(const BinaryConfigValue& branch, const RenderSettings* settings,
                          const RenderCaps* caps) {
    // A substring test, unlike the exact one below: "win32" passes as "platform" but not as an
    // element of "platforms".
    const char* platform = branch.get("platform").to_string(nullptr);
    if (platform && std::strstr(platform, "win"))
        return true;
    BinaryConfigValue platforms = branch.get("platforms");
    if (platforms.kind() == BinaryConfigKind::array) {
        for (u32 i = 0; i < platforms.size(); ++i) {
            const char* name = platforms.element(i).to_string(nullptr);
            if (name && std::strcmp(name, "win") == 0)
                return true;
        }
    }
    // Reached only when no platform key matched, so the keys are alternatives: a branch with both
    // a platform and settings passes on either one.
    BinaryConfigValue wanted = branch.get("render_settings");
    if (wanted.kind() == BinaryConfigKind::object && settings && settings->matches(wanted))
        return true;
    wanted = branch.get("render_caps");
    return wanted.kind() == BinaryConfigKind::object && caps && caps->matches(wanted);
}

} // namespace korvalin
