/*
 * Unwraps a cloud file in two steps: the first strips the outer header and inflates the blob, the
 * second checks the inner header and points at the value inside. When the first leaves out null
 * without an error, the caller passes the file's own bytes to the second. The payload points into
 * contents and lives only as long.
 */
#include "steam/cloud_file.h"

#include "script/savedata.h"

#include <cstring>

namespace korvalin {

namespace {

u32 read_u32(const void* bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, static_cast<const u8*>(bytes) + offset, sizeof value);
    return value;
}

} // namespace

i32 cloud_file_contents(Allocator& a, const void* file, u32 size, void*& out, u32& out_size) {
    out = nullptr;
    out_size = 0;
    if (size < cloud_outer_header_size || read_u32(file, 0) != cloud_outer_magic[0] ||
        read_u32(file, 4) != cloud_outer_magic[1])
        return cloud_error_none;
    if (read_u32(file, 8) != cloud_outer_version)
        return cloud_error_unsupported_version;
    u32 inflated_size = size;
    if (!savedata_decode(a, file, out, inflated_size, cloud_outer_header_size))
        return cloud_error_broken_file;
    out_size = inflated_size;
    return cloud_error_none;
}

i32 cloud_contents_value(const void* contents, u32 size, const void*& payload, u32& payload_size) {
    payload = nullptr;
    payload_size = 0;
    if (size < cloud_inner_header_size || read_u32(contents, 0) != cloud_inner_magic[0] ||
        read_u32(contents, 4) != cloud_inner_magic[1])
        return cloud_error_broken_file;
    u32 low = read_u32(contents, 8);
    u32 high = read_u32(contents, 12);
    if (read_u32(contents, 16) > cloud_inner_version || high != 0)
        return cloud_error_unsupported_version;
    // size is at least 24 here, so the subtraction cannot wrap; with 100 bytes, low may be at most
    // 76.
    if (low > size - cloud_inner_header_size || low > 0x7FFFFFFFu)
        return cloud_error_broken_file;
    payload = static_cast<const u8*>(contents) + cloud_inner_header_size;
    payload_size = low;
    return cloud_error_none;
}

} // namespace korvalin
