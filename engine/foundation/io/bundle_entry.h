// The body of one resource entry in a bundle's decompressed contents, as it follows the entry's
// u64 type and u64 name: u32 variant count, u32 stream base, the variant table of {u32 property
// mask, u32 size, u32 stream size}, then the variants' data back to back in table order. Every
// u32 is byte-reversed when the archive swaps.
//
// Free functions over the caller's archive, on the thread that reads it. Failure: a table that
// runs past the archive, or data sizes that add up past it, fail the archive (see InputArchive):
// the read returns false and so does every later one.
#pragma once

#include "foundation/io/input_archive.h"

namespace korvalin {

struct BundleVariant {
    u32 properties;  // mask of the bundle's properties this variant is for
    u32 size;        // bytes of data
    u32 stream_size; // bytes of stream data in the bundle's ".stream" companion
};

// Bytes of one variant record in the table.
constexpr u32 bundle_variant_record_size = 12;

// Reads the variant count and the stream base; fails the archive when the table cannot fit.
bool read_bundle_entry_head(InputArchive& content, u32& variant_count, u32& stream_base);
bool read_bundle_variant(InputArchive& content, BundleVariant& variant);

// Called just past an entry's name: leaves the archive at the next entry's type. The data is
// passed over by moving the position; the stream reads it when the next read seeks there.
bool skip_bundle_entry(InputArchive& content);

} // namespace korvalin
