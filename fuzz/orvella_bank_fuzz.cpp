// Feeds arbitrary bytes to the bank indexing the sound system runs for every loaded bank, then
// reads each indexed sound's record and its in-memory audio (a streamed sound's beginning) whole,
// from an exact-size block.
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_bank.h"

#include <cstring>
#include <memory>

using namespace korvalin;

namespace {

volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    std::unique_ptr<u8[]> bytes(new u8[size ? size : 1]);
    std::memcpy(bytes.get(), data, size);
    SoundIndex index(default_allocator());
    // A bank indexed twice, as when it is listed under two names: the second overwrites.
    index_bank(index, 1, bytes.get(), size);
    index_bank(index, 2, bytes.get(), size);
    for (const auto& entry : index) {
        const SoundRecord& record = *entry.value.record;
        sink = sink + record.frames + record.format.channels + record.format.extra_size;
        const u8* audio = record.audio();
        for (u32 i = 0; i < record.audio_size; ++i)
            sink = sink + audio[i];
    }
    return 0;
}
