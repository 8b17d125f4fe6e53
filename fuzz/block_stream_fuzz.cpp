// Feeds arbitrary bytes to the compressed block stream as its stored form, in both byte orders,
// with damaged blocks failing the stream instead of ending the process. Whatever the bytes, the
// stream hands out at most its total and never reads outside its buffers.
#include "fuzz/fuzz_archive.h"
#include "resource/compressed_input_stream.h"

#include <cstdlib>

using namespace korvalin;

namespace {

// Keeps the reads from being optimised away.
volatile u32 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 1 << 20)
        return 0;
    Allocator& allocator = fuzz_allocator();
    InputArchive source = fuzz_archive(data, size, allocator);
    CompressedInputStream stream(source, allocator, "fuzz", CorruptBlock::fail);
    // An odd byte asks for a forward seek first, by reading.
    if (data[0] & 2)
        stream.seek(u64(data[0]) * 997);
    u64 delivered = stream.tell();
    u32 checksum = 0;
    while (u32 n = stream.fill(1 + data[0] % 7)) {
        checksum += stream.cursor[0] + stream.cursor[n - 1];
        stream.cursor += n;
        delivered += n;
    }
    if (delivered > stream.size)
        std::abort();
    sink = checksum;
    return 0;
}
