// Feeds arbitrary bytes to the "animation_curves" check. Every parameter of a resource it accepts
// is sampled as scripts sample it, from a block of exactly the input's size: before, between, on
// and after its keys, interpolated and stepped. Every read must stay inside the resource, and
// each sample must give its types' floats in full.
#include "animation/animation_curves_resource.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"

#include <cstdlib>
#include <cstring>

using namespace korvalin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    // The loader's blocks are 16-byte aligned; sanitizers see the exact size.
    auto* block = static_cast<u8*>(std::aligned_alloc(16, (size + 15) & ~size_t(15)));
    if (size != 0)
        std::memcpy(block, data, size);
    if (AnimationCurvesResource::check(block, size)) {
        std::free(block);
        return 0;
    }
    const auto& curves = *reinterpret_cast<const AnimationCurvesResource*>(block);
    PodArray<i32> types(default_allocator());
    PodArray<f32> values(default_allocator());
    for (u32 i = 0; i < curves.entry_count; ++i) {
        u32 ids[2];
        std::memcpy(ids, block + 8 + 32 * u64(i), sizeof ids);
        for (f32 time : {-1e30f, -1.0f, 0.0f, 0.25f, 0.5f, 1.0f, 2.5f, 1e30f}) {
            for (bool interpolate : {false, true}) {
                curves.sample(ids[0], ids[1], time, interpolate, types, values);
                u32 floats = 0;
                for (i32 type : types)
                    floats += curve_value_floats(type);
                check(!types.empty() && floats == values.size());
            }
        }
    }
    std::free(block);
    return 0;
}
