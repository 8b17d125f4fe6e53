// Feeds arbitrary bytes to the compiled-configuration checker; a blob it accepts is read
// through every view operation.
#include "foundation/config/binary_config.h"

#include <cstdlib>
#include <cstring>

using namespace korvalin;

namespace {

u64 touched = 0;

void walk(BinaryConfigValue view) {
    touched += u64(view.to_int(0)) + u64(view.to_bool(false)) + u64(view.to_float(0) != 0);
    if (const char* text = view.to_string(nullptr))
        touched += std::strlen(text);
    for (u32 i = 0; i < view.size(); ++i) {
        if (view.kind() == BinaryConfigKind::array) {
            walk(view.element(i));
            continue;
        }
        // Keys may repeat in a blob the writer did not make: get finds the first, never none.
        if (!view.get(view.key_at(i)).data)
            std::abort();
        walk(view.member_at(i));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20 || !validate_binary_config(data, u32(size)))
        return 0;
    walk(BinaryConfigValue::root(data));
    return 0;
}
