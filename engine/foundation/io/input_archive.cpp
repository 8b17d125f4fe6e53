/*
 * Copies archive bytes out of a shared stream's buffer, refilling it as needed, and makes the
 * first failure a lasting error. Typed reads and strings go through read, which zeroes the
 * destination when it fails; the object table keeps bare pointers.
 */
#include "foundation/io/input_archive.h"

#include "foundation/log.h"
#include "foundation/math/vector3.h"
#include "foundation/memory/memory_globals.h"

namespace korvalin {

InputArchive::InputArchive() : objects(default_allocator()) {}

InputArchive::InputArchive(const SharedHandle<InputStream>& source, u64 base_offset, u64 byte_count)
    : stream(source), base(base_offset), size(byte_count), objects(default_allocator()) {}

bool InputArchive::fail() {
    if (!error_)
        log_info("archive", "Data ends or is damaged at byte %llu of %llu",
                 (unsigned long long)position, (unsigned long long)size);
    error_ = true;
    return false;
}

InputStream* InputArchive::synced_stream() {
    InputStream* source = stream.get();
    // Another archive sharing the stream may have moved it since this one's last read.
    if (source && source->tell() != base + position)
        source->seek(base + position);
    return source;
}

bool InputArchive::read(void* destination, u64 n) {
    u8* out = static_cast<u8*>(destination);
    if (error_ || !stream || n > bytes_left()) {
        if (n != 0)
            std::memset(out, 0, n);
        return error_ ? false : fail();
    }
    InputStream* source = synced_stream();
    u64 copied = 0;
    while (copied < n) {
        u32 available = source->available();
        if (available == 0) {
            available = source->fill(1);
            if (available == 0) {
                // The stream has fewer bytes than the archive claims: hand out none of them.
                std::memset(out, 0, n);
                // fail() logs the position, so it first moves to where the data ran out.
                position += copied;
                return fail();
            }
        }
        u64 part = n - copied < available ? n - copied : available;
        std::memcpy(out + copied, source->cursor, part);
        source->cursor += part;
        copied += part;
    }
    position += n;
    return true;
}

bool InputArchive::read_string(String& out) {
    u32 length = read_u32();
    // In u32, 0xffffffff + 1 wraps to 0, which would leave no room for the terminator.
    if (length == 0xffffffffu || !fits(length, 1) || !out.bytes().resize(length + 1)) {
        out.clear();
        return fail();
    }
    // A failed length read arrives here as 0; read still returns false, since the error is already
    // set.
    if (!read(out.data(), length)) {
        out.clear();
        return false;
    }
    out.data()[length] = '\0';
    return true;
}

bool InputArchive::read_vector3(Vector3& out) {
    return read_fields<3>(out);
}

u32 InputArchive::add_object(void* object) {
    // Slot 0 is filled on the first call: after two objects the size is 3 and the last index 2.
    if (objects.empty())
        objects.push_back(nullptr);
    objects.push_back(object);
    return objects.size() - 1;
}

void* InputArchive::object(u32 index) const {
    return index < objects.size() ? objects[index] : nullptr;
}

} // namespace korvalin
