/*
 * Gathers one total per allocator from the global set, each converted to whole kilobytes, and
 * writes them as a single log line. The slot, heap and static allocators draw from the page
 * allocator, so their figures are shares of the pages figure and must not be added to it.
 */
#include "foundation/memory/memory_report.h"

#include "foundation/log.h"
#include "foundation/memory/generic_allocator.h"
#include "foundation/memory/heap_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/memory/slot_allocator.h"
#include "foundation/memory/static_allocator.h"
#include "foundation/memory/system_allocator.h"

namespace korvalin {

namespace {

// Rounds down: 1,535 bytes read as 1, and 1,023 as 0, like an allocator that was not built.
unsigned long long kilobytes(Allocator* allocator) {
    return allocator ? allocator->total_allocated() / 1024 : 0;
}

} // namespace

void log_memory_report(const char* when) {
    MemoryGlobals& g = memory_globals;
    unsigned long long held = g.generic_allocator ? g.generic_allocator->held_page_bytes() / 1024 : 0;
    log_info("memory",
             "%s: pages %llu KB (slot blocks %llu KB, heap regions %llu KB, static %llu KB); "
             "in use %llu KB, page blocks held %llu KB; system %llu KB",
             when, kilobytes(g.page_allocator), kilobytes(g.slot_allocator),
             kilobytes(g.heap_allocator), kilobytes(g.static_allocator),
             kilobytes(g.generic_allocator), held, kilobytes(g.system_allocator));
}

} // namespace korvalin
