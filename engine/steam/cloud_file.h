// The cloud file: an outer header {0x6B1CFDD4, 0xCC237B5F, version 1} (little-endian u32s) and a
// save-data blob (savedata.h) whose contents are an inner header {0x4053BF0E, 0x03DE678C, u64
// payload size S, version 1, 0} and the S bytes of one serialized Lua value. Bytes without the
// outer magic numbers (or fewer than 12) are taken as the contents themselves. Readers accept inner
// versions 0 and 1 and refuse a size whose high half is not 0.
//
// Reentrant: the functions touch only their arguments and the allocator given. Failure: the
// errors below; the bytes are outside input and are never read past size.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

enum CloudError : i32 {
    cloud_error_none = 0,
    cloud_error_save_failed = 1,
    cloud_error_non_existing_file = 2,
    cloud_error_unsupported_version = 3,
    cloud_error_broken_file = 4,
    cloud_error_forget_failed = 5,
    cloud_error_delete_failed = 6,
};

inline constexpr u32 cloud_outer_magic[2] = {0x6B1CFDD4, 0xCC237B5F};
inline constexpr u32 cloud_outer_version = 1;
inline constexpr u32 cloud_outer_header_size = 12;
inline constexpr u32 cloud_inner_magic[2] = {0x4053BF0E, 0x03DE678C};
inline constexpr u32 cloud_inner_version = 1;
inline constexpr u32 cloud_inner_header_size = 24;

// The contents of a cloud file (size bytes at file): behind the outer header, the inflated blob as
// a new block from a; without one, out stays null: the file's bytes are the contents. An error
// (cloud_error_unsupported_version, cloud_error_broken_file) leaves out null and out_size 0.
i32 cloud_file_contents(Allocator& a, const void* file, u32 size, void*& out, u32& out_size);

// Checks the inner header of contents; with no error, payload is the S bytes of the value.
i32 cloud_contents_value(const void* contents, u32 size, const void*& payload, u32& payload_size);

} // namespace korvalin
