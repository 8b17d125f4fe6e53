// Inside the physics layer: reading a cooked blob from an input stream. The header's counts are
// read first; the payload they promise is then read in bounded chunks, so a count that claims
// more than the stream holds costs at most twice the bytes actually there before it fails.
#pragma once

#include "platform/physx/allocation.h"
#include "platform/physx/input_stream.h"

#include <cmath>

namespace korvalin::physx {

class CookedReader {
public:
    explicit CookedReader(InputStream& stream) : stream_(stream) {}

    // Reads a little-endian u32; false once the stream has run out.
    bool read_u32(uint32_t& value);
    bool read_f32(float& value);
    // The tag and the version; false for any other.
    bool header(uint32_t tag);
    // Reads bytes into buffer (replacing its contents); false when the stream ends first or the
    // memory cannot be had.
    bool payload(ByteBuffer& buffer, uint64_t bytes);

private:
    InputStream& stream_;
};

inline bool finite(const Vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Whether count packed vertices at bytes are all finite numbers.
bool finite_vertices(const uint8_t* bytes, uint32_t count);

// The invalid-parameter report of a refused blob, under the kind's name.
void refuse_cooked(const char* what, const char* why);

} // namespace korvalin::physx
