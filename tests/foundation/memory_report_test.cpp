#include "foundation/memory/memory_globals.h"
#include "foundation/memory/memory_report.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace korvalin {
namespace memory_report_test {

struct Figures {
    unsigned long long pages = 0, slot = 0, heap = 0, statics = 0, in_use = 0, held = 0,
                       system = 0;
};

// Reads the figures of the one report line that begins with "memory: <when>: ".
Figures read_report(const test::LogCapture& capture, const std::string& when) {
    Figures f;
    int reports = 0;
    for (const std::string& line : capture.lines()) {
        std::string lead = "memory: " + when + ": ";
        if (line.compare(0, lead.size(), lead) != 0)
            continue;
        ++reports;
        int read = std::sscanf(line.c_str() + lead.size(),
                               "pages %llu KB (slot blocks %llu KB, heap regions %llu KB, "
                               "static %llu KB); in use %llu KB, page blocks held %llu KB; "
                               "system %llu KB",
                               &f.pages, &f.slot, &f.heap, &f.statics, &f.in_use, &f.held,
                               &f.system);
        EXPECT_EQ(read, 7) << line;
    }
    EXPECT_EQ(reports, 1) << when;
    return f;
}

// A block of the default allocator shows as in use, and its pages as mapped (or, when a page
// block held back served it, as no longer held); a small block's slot block shows too; the parts
// the page allocator backs fit inside what it has mapped.
TEST(MemoryReport, ShowsABlockInUseAndItsPages) {
    test::LogCapture capture;
    constexpr unsigned long long block_kb = 4096;
    log_memory_report("before");
    void* block = default_allocator().allocate(block_kb * 1024, 16).pointer;
    void* small = default_allocator().allocate(64, 8).pointer;
    ASSERT_NE(block, nullptr);
    ASSERT_NE(small, nullptr);
    log_memory_report("with the block");
    default_allocator().deallocate(small);
    default_allocator().deallocate(block);

    Figures before = read_report(capture, "before");
    Figures with = read_report(capture, "with the block");
    EXPECT_GE(with.in_use, before.in_use + block_kb);
    EXPECT_GE(with.pages - with.held, before.pages - before.held + block_kb);
    EXPECT_GE(with.slot, 64u);
    for (const Figures& f : {before, with}) {
        EXPECT_GT(f.heap, 0u);
        EXPECT_LE(f.slot + f.heap + f.statics + f.held, f.pages);
    }
}

} // namespace memory_report_test
} // namespace korvalin
