// Sorting a batch's sort entries by their 64-bit key before execution: a stable LSD radix sort,
// one byte per pass, that counts all eight bytes in one sweep and skips every pass whose byte all
// keys share. Keys of one frame differ in few bytes (layer, pass, depth), so most passes go.
//
// Threads: none; the caller owns the array. Failure: a second buffer the array's allocator cannot
// give ends the process (an unsorted batch would draw in the wrong order).
#pragma once

#include "foundation/containers/array.h"
#include "renderer/device/render_context.h"

namespace korvalin {

// Sorts by key, equal keys keeping their order, and returns the passes run (0 to 8). An empty
// array allocates nothing, and neither does one whose keys all agree.
u32 radix_sort_by_key(PodArray<SortEntry>& entries);

} // namespace korvalin
