/*
 * Turns a stored image into a MouseCursor record: the sizes and pixels are read first, then
 * checked against each other, and only then is the window layer asked for a cursor. Data that
 * cannot be read gives null, while a readable image that makes no cursor still gives a record,
 * whose handle is no_cursor.
 */
#include "input/mouse_cursor.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

namespace {

const char* name_text(const u64* name) {
    return IdHash64::to_string(IdHash64(name ? *name : 0));
}

} // namespace

void* load_mouse_cursor_resource(void*, const u64* name, InputArchive& archive,
                                 Allocator& allocator, RenderResourceContext*,
                                 const EntryProperties*) {
    MouseCursor* record = make_object<MouseCursor>(allocator, allocator);
    if (!record)
        return nullptr;
    record->width = archive.read_u32();
    record->height = archive.read_u32();
    record->hot_spot_x = archive.read_u32();
    record->hot_spot_y = archive.read_u32();
    u32 count = archive.read_u32();
    // The count comes from the data, so it is held against what the archive has left before resize
    // asks for that much memory.
    bool fits = !archive.failed() && archive.fits(count, 1);
    if (fits && !record->pixels.resize(count)) {
        delete_object(allocator, record);
        return nullptr;
    }
    // When the count does not fit, the array was not resized, so the read must be skipped.
    if (!fits || !archive.read(record->pixels.data(), count)) {
        log_info("mouse_cursor",
                 "Resource damaged: %s.mouse_cursor claims %u pixel bytes; %llu bytes are left",
                 name_text(name), count, (unsigned long long)archive.bytes_left());
        delete_object(allocator, record);
        return nullptr;
    }

    // Widened before multiplying: 65536 x 65536 x 4 would wrap to 0 in 32 bits. A 32 x 32 image
    // needs 4096 bytes.
    u64 expected = u64(record->width) * record->height * 4;
    if (expected == 0 || expected != count) {
        log_info("mouse_cursor",
                 "%s.mouse_cursor: %u pixel bytes for %u x %u pixels; it has no cursor",
                 name_text(name), count, record->width, record->height);
        return record;
    }
    record->cursor = window::create_color_cursor(record->width, record->height,
                                                 record->hot_spot_x, record->hot_spot_y,
                                                 record->pixels.data());
    if (record->cursor == window::no_cursor)
        log_info("mouse_cursor", "%s.mouse_cursor: no cursor can be made of %u x %u pixels",
                 name_text(name), record->width, record->height);
    return record;
}

void unload_mouse_cursor_resource(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    auto* record = static_cast<MouseCursor*>(data);
    // The handle is kept in the record, so the cursor goes first.
    window::destroy_cursor(record->cursor);
    delete_object(allocator, record);
}

window::CursorHandle mouse_cursor_handle(const void* resource) {
    return static_cast<const MouseCursor*>(resource)->cursor;
}

} // namespace korvalin
