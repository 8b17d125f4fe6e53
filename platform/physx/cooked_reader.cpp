/*
 * Decodes cooked data from an InputStream strictly in order: each read moves the stream on, so the
 * header must be taken before the payload. Numbers are assembled from little-endian bytes, and a
 * short read makes the call return false. The helpers below check vertices, report refusals and
 * serve a stream from memory.
 */
#include "platform/physx/cooked_reader.h"

#include "platform/physx/cooked_format.h"

#include <cstdio>
#include <cstring>

namespace korvalin::physx {

namespace {

constexpr uint32_t chunk_bytes = 64 * 1024;
// Nothing the engine cooks comes near this; a larger promise is damage.
constexpr uint64_t largest_payload = uint64_t(1) << 30;

} // namespace

bool CookedReader::read_u32(uint32_t& value) {
    uint8_t bytes[4];
    if (stream_.read(bytes, 4) != 4)
        return false;
    value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
            uint32_t(bytes[3]) << 24;
    return true;
}

bool CookedReader::read_f32(float& value) {
    uint32_t bits;
    if (!read_u32(bits))
        return false;
    // Any bit pattern is accepted, NaN and infinity included; callers test for finite values
    // themselves.
    std::memcpy(&value, &bits, 4);
    return true;
}

bool CookedReader::header(uint32_t tag) {
    uint32_t read_tag, version;
    // Stops at the first mismatch, so after a wrong tag the version is left unread.
    return read_u32(read_tag) && read_tag == tag && read_u32(version) && version == cooked_version;
}

bool CookedReader::payload(ByteBuffer& buffer, uint64_t bytes) {
    if (bytes > largest_payload || !buffer.resize(0))
        return false;
    while (buffer.size() < bytes) {
        size_t at = buffer.size();
        // 150000 bytes are read as 65536, 65536 and 18928. The buffer grows only after the
        // previous chunk has fully arrived.
        uint32_t chunk = uint32_t(bytes - at < chunk_bytes ? bytes - at : chunk_bytes);
        if (!buffer.resize(at + chunk))
            return false;
        if (stream_.read(buffer.data() + at, chunk) != chunk)
            return false;
    }
    return true;
}

bool finite_vertices(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        Vec3 v;
        std::memcpy(&v, bytes + i * sizeof(Vec3), sizeof v);
        if (!finite(v))
            return false;
    }
    return true;
}

void refuse_cooked(const char* what, const char* why) {
    char message[160];
    std::snprintf(message, sizeof message, "%s: %s", what, why);
    report_error(error_invalid_parameter, message);
}

uint32_t MemoryInputStream::read(void* destination, uint32_t count) {
    uint32_t n = count < left_ ? count : uint32_t(left_);
    // A read of nothing skips memcpy, which must not be given a null pointer even for zero bytes.
    if (n != 0) {
        std::memcpy(destination, cursor_, n);
        cursor_ += n;
        left_ -= n;
    }
    return n;
}

} // namespace korvalin::physx
