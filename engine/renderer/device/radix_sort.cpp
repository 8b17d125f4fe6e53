#include "renderer/device/radix_sort.h"

#include "foundation/fatal_error.h"

#include <cstring>

namespace korvalin {

u32 radix_sort_by_key(PodArray<SortEntry>& entries) {
    u32 n = entries.size();
    if (n < 2)
        return 0;
    // Histogram p counts byte p of every key.
    u32 counts[8][256];
    std::memset(counts, 0, sizeof(counts));
    for (const SortEntry& entry : entries) {
        u64 key = entry.key;
        for (u32 p = 0; p < 8; ++p)
            ++counts[p][(key >> (8 * p)) & 0xFF];
    }
    u64 first_key = entries[0].key;
    u32 passes_needed = 0;
    for (u32 p = 0; p < 8; ++p)
        passes_needed += counts[p][(first_key >> (8 * p)) & 0xFF] != n;
    if (passes_needed == 0)
        return 0;

    PodArray<SortEntry> other(entries.allocator());
    other.set_capacity(n < 4 ? 4 : n);
    if (!other.resize(n))
        show_fatal_error("Out of memory for sorting %u render entries", n);
    SortEntry* from = entries.data();
    SortEntry* to = other.data();
    u32 passes = 0;
    for (u32 p = 0; p < 8; ++p) {
        u32 shift = 8 * p;
        u32* count = counts[p];
        if (count[(first_key >> shift) & 0xFF] == n)
            continue;
        u32 start = 0;
        for (u32 b = 0; b < 256; ++b) {
            u32 c = count[b];
            count[b] = start;
            start += c;
        }
        for (u32 i = 0; i < n; ++i)
            to[count[(from[i].key >> shift) & 0xFF]++] = from[i];
        SortEntry* swap = from;
        from = to;
        to = swap;
        ++passes;
    }
    // After an odd number of passes the sorted entries are in the second buffer: the arrays
    // exchange storage, and the one going out of scope frees the other.
    if (passes % 2 == 1)
        entries.swap(other);
    return passes;
}

} // namespace korvalin
