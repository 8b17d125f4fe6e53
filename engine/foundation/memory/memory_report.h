// log_memory_report: one informational log line ("memory") with what the allocator set holds, to
// tell a growing resident set apart by where it lives: pages mapped by the page allocator, the
// slot allocator's blocks, the heap's regions, the static chunks, the bytes the default allocator
// has handed out and not had back, the page blocks it holds back for reuse, and the C heap blocks
// of the system allocator. Memory the engine does not allocate (the Lua heap, libraries) is not
// in it.
//
// Reads the set without stopping other threads, so the figures are each exact but not taken at
// one instant. Callable from any thread while the set exists; a part that was not built reads 0.
#pragma once

namespace korvalin {

void log_memory_report(const char* when);

} // namespace korvalin
