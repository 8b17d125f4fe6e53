/*
 * Parses the head and variant table of a resource entry, or passes over a whole entry: the skip
 * reads the head, then each record to total the data sizes, and moves the position past that data.
 */
#include "foundation/io/bundle_entry.h"

namespace korvalin {

bool read_bundle_entry_head(InputArchive& content, u32& variant_count, u32& stream_base) {
    variant_count = content.read_u32();
    stream_base = content.read_u32();
    if (content.failed())
        return false;
    // With 100 bytes left at most 8 records of 12 bytes fit, so a count of 9 fails here, before a
    // caller loops over it.
    return content.fits(variant_count, bundle_variant_record_size) || content.fail();
}

bool read_bundle_variant(InputArchive& content, BundleVariant& variant) {
    u32 words[3];
    if (!content.read_values(words, 3))
        return false;
    variant = {words[0], words[1], words[2]};
    return true;
}

bool skip_bundle_entry(InputArchive& content) {
    u32 variant_count = 0;
    u32 stream_base = 0;
    if (!read_bundle_entry_head(content, variant_count, stream_base))
        return false;
    // Sizes of up to 4 GiB each: the total needs 64 bits.
    u64 total = 0;
    for (u32 i = 0; i < variant_count; ++i) {
        BundleVariant variant;
        if (!read_bundle_variant(content, variant))
            return false;
        total += variant.size;
    }
    if (total > content.bytes_left())
        return content.fail();
    content.position += total;
    return true;
}

} // namespace korvalin
