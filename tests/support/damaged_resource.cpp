/*
 * Runs a loader over damaged copies of one good resource. Each case has its own copy and its own
 * log capture, so neither damage nor messages carry over to the next, while one allocator serves
 * them all and is checked at the end.
 */
#include "tests/support/damaged_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {

// There is no bounds check: at + 4 must not exceed the size of the bytes. The value goes in as the
// host's byte order has it.
Damage overwrite_word(size_t at, u32 value) {
    return [=](std::string& bytes) { std::memcpy(&bytes[at], &value, 4); };
}

void expect_refusals(const std::string& good, std::initializer_list<DamageCase> cases,
                     ResourceLoadFunction load, const char* label, const char* name,
                     const std::function<void(void* loaded, Allocator& allocator)>& loaded) {
    const u64 id = IdHash64(name).id;
    const std::string refusal =
        std::string(label) + " " + IdHash64::to_string(IdHash64(name)) + " refused: ";
    TestAllocator allocator;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.damage(bytes);
        LogCapture log;
        InputArchive archive = memory_archive(bytes, allocator);
        void* result = load(nullptr, &id, archive, allocator, nullptr, nullptr);
        EXPECT_EQ(result != nullptr, c.fault == nullptr);
        if (c.fault) {
            EXPECT_TRUE(log.contains(refusal + c.fault));
        }
        if (result)
            loaded(result, allocator);
    }
    // Each case's archive has gone out of scope by now, so its stream is not counted here.
    EXPECT_EQ(allocator.live_blocks, 0u);
}

} // namespace korvalin::test
