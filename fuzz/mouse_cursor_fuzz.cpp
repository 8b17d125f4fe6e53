// Feeds arbitrary bytes to the "mouse_cursor" loader, in both byte orders. A record that loads
// with a cursor must have pixels for every one of its width x height pixels, and the window
// layer's image of it must be that size; a record without one is unloaded like any other.
#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "input/mouse_cursor.h"

#include <cstdlib>

using namespace korvalin;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    Allocator& allocator = default_allocator();
    const u64 name = 0x1234;
    for (bool swap : {false, true}) {
        SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
            allocator, make_object<MemoryInputStream>(allocator, data, size));
        InputArchive archive(memory, 0, size);
        archive.swap = swap;
        void* loaded =
            load_mouse_cursor_resource(nullptr, &name, archive, allocator, nullptr, nullptr);
        if (!loaded)
            continue;
        const auto* cursor = static_cast<const MouseCursor*>(loaded);
        if (cursor->cursor != window::no_cursor) {
            check(u64(cursor->width) * cursor->height * 4 == cursor->pixels.size());
            window::CursorImage image;
            check(window::color_cursor_image(cursor->cursor, image));
            check(image.width == cursor->width && image.height == cursor->height &&
                  image.pixels.size() == u64(image.width) * image.height);
        }
        unload_mouse_cursor_resource(nullptr, loaded, allocator, nullptr);
    }
    return 0;
}
