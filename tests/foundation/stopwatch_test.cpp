/*
 * Checks elapsed-time measurement, first on a fake clock and then on the platform's, and the
 * engine-running flag. Each timer call returns the seconds since the stamp and moves the stamp to
 * now.
 */
#include "foundation/fatal_error.h"
#include "foundation/stopwatch.h"
#include "tests/support/doubles/fake_tick_source.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(Stopwatch, MeasuresFromTheStampAndRestartsOnTheInstalledSource) {
    u64 stamp = 0;
    {
        test::FakeTickSource fake;
        // The stamp is still 0, so this call serves only to set it and its result is ignored.
        timer_elapsed_seconds(stamp);
        fake.advance(0.25);
        EXPECT_DOUBLE_EQ(timer_elapsed_seconds(stamp), 0.25);
        EXPECT_DOUBLE_EQ(timer_elapsed_seconds(stamp), 0.0);
        fake.advance(1.5);
        EXPECT_DOUBLE_EQ(timer_elapsed_seconds(stamp), 1.5);
        EXPECT_EQ(set_tick_source(&fake), &fake) << "the installer gets the source back";
    }
    // Uninstalled, the platform's monotonic counter runs again.
    EXPECT_EQ(set_tick_source(nullptr), nullptr);
    // The stamp still holds a fake tick and must be renewed before the real counter is measured.
    timer_elapsed_seconds(stamp);
    EXPECT_GE(timer_elapsed_seconds(stamp), 0.0);
    EXPECT_GT(tick_source().ticks(), 1000000u);
}

TEST(EngineRunningFlag, IsSetAndClearedByItsOwner) {
    // Kept and put back at the end, so that later tests find the flag unchanged.
    bool saved = engine_running();
    set_engine_running(true);
    EXPECT_TRUE(engine_running());
    set_engine_running(false);
    EXPECT_FALSE(engine_running());
    set_engine_running(saved);
}

} // namespace
} // namespace korvalin
