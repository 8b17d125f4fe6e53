// Hash map readers: fill a HashMap from an input archive, a u32 count followed by that many
// key and value entries, each field byte-swapped when the archive says so.
//
//   read_u32_hash_map   u32 key, u32 value
//   read_glyph_table    u32 code point, a glyph of seven 4-byte fields
//   read_kerning_table  u64 pair key (previous code point << 32 | current), f32 amount
//
// The map is rebuilt for the count first (at least 26 buckets) and keeps the keys it held; a key
// read again keeps its later value. Same threads as the archive and the map. Failure: false when
// the data ends early or its count is more than the bytes left hold (nothing is reserved for it),
// or when the map gets no memory; the entries read before stay in the map.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/io/input_archive.h"

namespace korvalin {

// read_entry(archive, key, value) -> bool reads one entry of entry_bytes bytes.
template <class K, class V, class Hash, class ReadEntry>
bool read_hash_map(InputArchive& archive, HashMap<K, V, Hash>& map, u32 entry_bytes,
                   ReadEntry read_entry) {
    u32 count = archive.read_u32();
    if (!archive.fits(count, entry_bytes))
        return archive.fail();
    if (archive.failed())
        return false;
    if (!map.reserve(count))
        return false;
    for (u32 i = 0; i < count; ++i) {
        K key{};
        V value{};
        if (!read_entry(archive, key, value) || !map.set(key, value))
            return false;
    }
    return true;
}

template <class Hash> bool read_u32_hash_map(InputArchive& archive, HashMap<u32, u32, Hash>& map) {
    return read_hash_map(archive, map, 2 * sizeof(u32), [](InputArchive& in, u32& key, u32& value) {
        key = in.read_u32();
        return in.read_values(&value, 1);
    });
}

// Glyph is the font's record of seven 4-byte fields.
template <class Glyph, class Hash>
bool read_glyph_table(InputArchive& archive, HashMap<u32, Glyph, Hash>& glyphs) {
    return read_hash_map(archive, glyphs, sizeof(u32) + 7 * sizeof(u32),
                         [](InputArchive& in, u32& code_point, Glyph& glyph) {
                             code_point = in.read_u32();
                             return in.read_seven_u32(glyph);
                         });
}

// Pair keys are hashed over their 8 bytes.
inline bool read_kerning_table(InputArchive& archive, HashMap<u64, f32, KeyBytesHash>& kerning) {
    return read_hash_map(archive, kerning, sizeof(u64) + sizeof(f32),
                         [](InputArchive& in, u64& pair, f32& amount) {
                             pair = in.read_value<u64>();
                             return in.read_values(&amount, 1);
                         });
}

} // namespace korvalin
