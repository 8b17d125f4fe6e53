// read_u32_hash_map: fills a hash map of u32 keys and values from an input archive: a u32 count,
// then that many key and value pairs, each value byte-swapped when the archive says so.
//
// The map is rebuilt for the count first (at least 26 buckets) and keeps the keys it held; a key
// read again keeps its later value. Same threads as the archive and the map. Failure: false when
// the data ends early or its count is more than the bytes left hold (nothing is reserved for it);
// the pairs read before stay in the map.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/io/input_archive.h"

namespace korvalin {

template <class Hash> bool read_u32_hash_map(InputArchive& archive, HashMap<u32, u32, Hash>& map) {
    u32 count = archive.read_u32();
    if (!archive.fits(count, 2 * sizeof(u32)))
        return archive.fail();
    if (archive.failed())
        return false;
    if (!map.reserve(count))
        return false;
    for (u32 i = 0; i < count; ++i) {
        u32 pair[2];
        if (!archive.read_values(pair, 2) || !map.set(pair[0], pair[1]))
            return false;
    }
    return true;
}

} // namespace korvalin
