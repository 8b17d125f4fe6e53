// Feeds arbitrary text to the condition evaluator, with a small value stack and through the
// render condition check; every outcome must be a known code with a position inside the text.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "renderer/core/render_condition.h"
#include "renderer/core/render_settings.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalin;

namespace {

bool any(const u32*, u32 count, void*) {
    return count % 2 == 1;
}

int fallback(u32 name, const u32*, u32, const char*, u32, void*) {
    return int(name % 3);
}

RenderSettings* settings;
ConditionContext* context;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    settings = make_object<RenderSettings>(default_allocator(), default_allocator());
    context = make_object<ConditionContext>(default_allocator(), default_allocator());
    context->init(settings, settings, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    // The first byte sizes the value stack; the rest is the text, given its terminating NUL.
    u32 stack_size = data[0] % 160;
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<u8> stack(stack_size + 1);
    const ConditionFunctionEntry functions[] = {{IdHash32("a").id, any}};
    ConditionResult result = evaluate_condition(text.data(), stack.data() + 1, stack_size,
                                                functions, 1, nullptr, fallback);
    if (result.code < 0 || result.code > 3)
        std::abort();
    if (result.code == condition_syntax_error || result.code == condition_no_such_function) {
        if (result.error < text.data() || result.error + result.error_length > &text.back())
            std::abort();
    }
    evaluate_render_condition(text.data(), *context);
    return 0;
}
