// Feeds arbitrary bytes to the "baked_lighting" load, as the resource manager would without a
// renderer. A blob it accepts is walked again as mapping walks it: every description must lie
// inside the blob with its data, and point at the bytes right after it. Then it is unloaded.
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "render_objects/baked_lighting_resource.h"
#include "renderer/resources/render_resource_context.h"

#include <cstdlib>

namespace korvalin {

// The load is given no context, so it never records into one.
void RenderResourceContext::allocate(RenderResource*) {
    std::abort();
}
void RenderResourceContext::release(RenderResource*) {
    std::abort();
}

} // namespace korvalin

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 1 << 16)
        return 0;
    Allocator& allocator = fuzz_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    u64 name = 1;
    void* loaded =
        load_baked_lighting_resource(nullptr, &name, archive, allocator, nullptr, nullptr);
    if (!loaded)
        return 0;
    const u8* begin = static_cast<const u8*>(loaded);
    const u8* end = begin + baked_lighting_size(loaded);
    check(end == begin + (size - 1));
    walk_baked_lighting(static_cast<u8*>(loaded), [&](u64, u32, RenderVertexStream& stream) {
        const u8* record = reinterpret_cast<const u8*>(&stream);
        check(record >= begin && record + sizeof stream <= end);
        check(stream.source == &stream + 1 && stream.handle == 0xFFFFFFFFu);
        check(u64(stream.vertex_count) * stream.stride <= u64(end - (record + sizeof stream)));
    });
    unload_baked_lighting_resource(nullptr, loaded, allocator, nullptr);
    return 0;
}
