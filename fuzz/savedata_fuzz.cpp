// Feeds arbitrary bytes to the save-data reader as a save file, at the offset the first byte
// names; when its top bit is set the checksum is made right first, so that the block stream
// behind it is reached too. Whatever the bytes, decoding either refuses with nothing handed out
// or gives exactly the length the header claims, in a block of its own, and never ends the
// process.
#include "foundation/memory/memory_globals.h"
#include "script/savedata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

using namespace korvalin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    u32 offset = data[0] % 17;
    std::vector<u8> blob(data + 1, data + size);
    if (data[0] & 0x80 && blob.size() >= offset + 12u) {
        u32 n;
        std::memcpy(&n, blob.data() + offset + 4, sizeof n);
        u64 covered = std::min<u64>(8 + u64(n), blob.size() - offset - 4);
        u32 crc = u32(crc32(crc32(0, nullptr, 0), blob.data() + offset + 4, uInt(covered)));
        std::memcpy(blob.data() + offset, &crc, sizeof crc);
    }
    Allocator& allocator = default_allocator();
    void* out = nullptr;
    u32 length = u32(blob.size());
    bool decoded = savedata_decode(allocator, blob.data(), out, length, offset);
    if (!decoded) {
        if (out || length != 0)
            std::abort();
        return 0;
    }
    u32 claimed;
    std::memcpy(&claimed, blob.data() + offset + 8, sizeof claimed);
    if (!out || length != claimed || reinterpret_cast<uintptr_t>(out) % 8 != 0)
        std::abort();
    allocator.deallocate(out);
    return 0;
}
