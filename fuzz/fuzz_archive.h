// What the loader targets share. The archive: the input after its first byte, in memory, with the
// first byte's low bit choosing the byte order, so one corpus covers both orders. The memory
// system is started by the first call for an allocator, so a target needs no initialiser of its
// own for it.
#pragma once

#include "foundation/io/input_archive.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"

namespace korvalin {

inline Allocator& fuzz_allocator() {
    static const bool started = (memory_startup(), true);
    (void)started;
    return default_allocator();
}

// The caller checks that the input has its first byte.
inline InputArchive fuzz_archive(const u8* data, size_t size, Allocator& allocator) {
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, data + 1, size - 1));
    InputArchive archive(memory, 0, size - 1);
    archive.swap = (data[0] & 1) != 0;
    return archive;
}

// A resource type's load callback over the input's archive, as the resource manager calls it but
// without a manager or render context: what it made, or null when it refused the input or the
// input is empty or larger than 1 MB. The caller unloads what it gets with fuzz_allocator().
template <class T, class Load>
T* fuzz_load_resource(const u8* data, size_t size, Load load, u64 name = 1) {
    if (size < 1 || size > 1 << 20)
        return nullptr;
    Allocator& allocator = fuzz_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    return static_cast<T*>(load(nullptr, &name, archive, allocator, nullptr, nullptr));
}

} // namespace korvalin
