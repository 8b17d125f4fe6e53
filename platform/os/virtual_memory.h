// Stands in for the Win32 virtual-memory services the page allocator uses: committing a region of
// whole pages, releasing it, and asking how large it is.
//
// The Windows allocation granularity is kept: every region starts on a 65,536-byte boundary and
// its size is a multiple of 65,536, because allocators above find their block headers by masking
// an address down to that boundary. Linux has no query of a mapping's size, so the layer records
// each region it hands out; that record is kept on the C heap, never through engine allocators,
// which stand on this layer.
//
// Callable from any thread at once. Failure: commit returns null (nothing mapped, nothing
// recorded); release and size report an address that is not the start of a live region as false
// and 0 and touch nothing.
#pragma once

#include <cstdint>

namespace korvalin::os {

constexpr uint64_t virtual_memory_granularity = 65536;

// The unit regions are handed out in: the larger of the system page and the granularity.
uint32_t virtual_memory_page_size();

// Maps a readable and writable region of size bytes rounded up to the granularity, starting on a
// granularity boundary. A fresh mapping is zero-filled, and from 1 MB to 64 MB its pages are
// made resident at once; a region of up to 4 MB may instead be (part of) one released earlier and
// kept mapped, holding what it held. Null for size 0 or when the system has no room.
void* commit_region(uint64_t size);

// Gives back the region that starts at base (regions of up to 4 MB are kept mapped, 64 MB in all,
// for reuse). False when base starts no live region.
bool release_region(void* base);

// Size in bytes of the live region that starts at base; 0 for any other address.
uint64_t region_size(const void* base);

} // namespace korvalin::os
