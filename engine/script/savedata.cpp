/*
 * Packs bytes into a checksummed, compressed blob and unpacks them again. Encoding compresses into
 * a temporary memory stream first, since the header needs the final length, then copies header and
 * stream into one block. Decoding checks the lengths, then the checksum, then the sizes, and
 * inflates only when all agree. In both, size is input and output at once, so it is copied before
 * anything can overwrite it.
 */
#include "script/savedata.h"

#include "foundation/io/memory_input_stream.h"
#include "foundation/io/memory_output_stream.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "resource/compressed_input_stream.h"
#include "resource/compressed_output_stream.h"

#include <cstring>
#include <zlib.h>

namespace korvalin {

namespace {

// The most bytes one byte of deflate output can stand for (a 258-byte match in two bits); raw
// blocks give one for one. A U beyond this cannot come from N bytes, so the output is not sized
// to it.
constexpr u64 deflate_max_ratio = 1032;

// zlib takes a 32-bit count, so a 64-bit one is fed in parts: 0x50000000 bytes go as 0x40000000
// and then 0x10000000.
u32 crc_of(const u8* bytes, u64 n) {
    uLong crc = crc32(0, nullptr, 0);
    while (n > 0) {
        uInt part = n > 0x40000000u ? 0x40000000u : uInt(n);
        crc = crc32(crc, bytes, part);
        bytes += part;
        n -= part;
    }
    return u32(crc);
}

bool fail(void*& out, u32& size) {
    out = nullptr;
    size = 0;
    return false;
}

} // namespace

bool savedata_encode(Allocator& a, const void* data, void*& out, u32& size, u32 offset) {
    u32 length = size;
    ScopedTempAllocator temp(thread_temp_pool());
    SharedHandle<OutputStream> memory =
        SharedHandle<OutputStream>::adopt(temp, make_object<MemoryOutputStream>(temp, temp));
    if (!memory)
        return fail(out, size);
    OutputArchive payload(memory);
    {
        // The inner scope destroys the compressing stream before the length is read, so whatever
        // it writes at its end is counted.
        CompressedOutputStream stream(&payload, temp);
        stream.write(data, length);
    }
    auto* written = static_cast<MemoryOutputStream*>(memory.get());
    u64 n = written->length();
    // Summed in 64 bits so that it cannot wrap before the limit test: offset 16 and 100 stream
    // bytes give 128.
    u64 total = u64(offset) + savedata_header_size + n;
    if (payload.failed() || total > 0xFFFFFFFFull)
        return fail(out, size);
    auto* blob = static_cast<u8*>(a.allocate(total, 16).pointer);
    if (!blob)
        return fail(out, size);
    u8* header = blob + offset;
    u32 words[2] = {u32(n), length};
    std::memcpy(header + 4, words, sizeof words);
    written->copy_to(header + savedata_header_size);
    // Runs last because it covers both length words and the stream, here 8 + n bytes.
    u32 crc = crc_of(header + 4, 8 + n);
    std::memcpy(header, &crc, sizeof crc);
    out = blob;
    size = u32(total);
    return true;
}

bool savedata_decode(Allocator& a, const void* blob, void*& out, u32& size, u32 offset) {
    u64 buffer = size;
    const u8* header = static_cast<const u8*>(blob) + offset;
    if (buffer < u64(offset) + savedata_header_size)
        return fail(out, size);
    u32 words[3];
    std::memcpy(words, header, sizeof words);
    u32 crc = words[0], n = words[1], u = words[2];
    // N is still unchecked input here; it must fit the buffer before the checksum reads that far.
    if (buffer < u64(offset) + savedata_header_size + n)
        return fail(out, size);
    if (crc_of(header + 4, 8 + u64(n)) != crc)
        return fail(out, size);
    // With N = 10 a U up to 10320 passes; with N = 0 only 0 does.
    if (u > u64(n) * deflate_max_ratio)
        return fail(out, size);

    ScopedTempAllocator temp(thread_temp_pool());
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        temp, make_object<MemoryInputStream>(temp, header + savedata_header_size, n));
    if (!memory)
        return fail(out, size);
    InputArchive source(memory, 0, n);
    CompressedInputStream stream(source, temp, "savedata", CorruptBlock::fail);
    if (stream.error || stream.size != u)
        return fail(out, size);

    // At least one byte, so that an empty save still gives a block to own.
    auto* data = static_cast<u8*>(a.allocate(u ? u : 1, 16).pointer);
    if (!data)
        return fail(out, size);
    u64 copied = 0;
    while (copied < u) {
        u32 n_available = stream.available() ? stream.available() : stream.fill(1);
        if (n_available == 0 || stream.error)
            break;
        // Never copies past the output: with 90 of 100 bytes done and 32 available, it takes 10.
        u64 part = n_available < u - copied ? n_available : u - copied;
        std::memcpy(data + copied, stream.cursor, part);
        stream.cursor += part;
        copied += part;
    }
    // A stream that ended early or failed leaves the block partly filled, so it is freed here.
    if (copied != u || stream.error) {
        a.deallocate(data);
        return fail(out, size);
    }
    out = data;
    size = u;
    return true;
}

} // namespace korvalin
