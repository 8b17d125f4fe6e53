// The archive most loader targets read: the input after its first byte, in memory, with the
// first byte's low bit choosing the byte order, so one corpus covers both orders. The caller
// checks that the input has that first byte.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"

namespace korvalin {

inline InputArchive fuzz_archive(const u8* data, size_t size, Allocator& allocator) {
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, data + 1, size - 1));
    InputArchive archive(memory, 0, size - 1);
    archive.swap = (data[0] & 1) != 0;
    return archive;
}

} // namespace korvalin
