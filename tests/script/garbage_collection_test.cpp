#include "tests/script/script_fixture.h"

namespace korvalin::test {
namespace {

// A counter that moves one tick per read, at 100000 ticks per second: a budget of b ms allows
// 100 b ticks, so the number of reads tells the budget.
struct FakeClock {
    u64 ticks = 0;
    u64 reads = 0;

    PerformanceClock clock() {
        PerformanceClock c;
        c.user = this;
        c.counter = [](void* user) -> u64 {
            auto* self = static_cast<FakeClock*>(user);
            ++self->reads;
            return ++self->ticks;
        };
        c.frequency = [](void*) -> u64 { return 100000; };
        return c;
    }
};

class GarbageCollectionTest : public ScriptFixture {
protected:
    GarbageCollectionTest() { environment->gc().clock = fake.clock(); }

    // Runs one step and returns the number of incremental steps it allowed itself.
    u64 step() {
        fake.reads = 0;
        environment->gc().step();
        return fake.reads - 1;
    }

    FakeClock fake;
};

TEST_F(GarbageCollectionTest, NoGarbageGetsTheMinimumBudgetAndTheCollectorStops) {
    GarbageCollectionTuning& gc = environment->gc();
    gc.estimate = lua_gc(L, LUA_GCCOUNT, 0); // in use equals live: garbage is -0.1
    gc.previous_lowest_estimate = gc.estimate;
    EXPECT_EQ(step(), 51u); // 0.5 ms: the first step and 50 more until the deadline passes
    EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 0);
}

TEST_F(GarbageCollectionTest, GarbageThreeTimesTheLiveMemoryForcesAFullCollection) {
    GarbageCollectionTuning& gc = environment->gc();
    gc.previous_peak = 300;
    gc.previous_lowest_estimate = 100;
    gc.estimate = 100;
    EXPECT_EQ(step(), 1001u); // ratio 3, garbage 1.9: the maximum 10 ms
    // The full collection started new measurements and took a fresh live estimate.
    EXPECT_NE(gc.previous_peak, 300);
    EXPECT_GT(gc.estimate, 0);
}

TEST_F(GarbageCollectionTest, NoLiveEstimateMeansTheMinimumBudget) {
    GarbageCollectionTuning& gc = environment->gc();
    gc.previous_peak = 100000;
    gc.estimate = 0;
    EXPECT_EQ(step(), 51u);
}

TEST_F(GarbageCollectionTest, TheTuningValuesSetTheBudgetAndStepsAreCapped) {
    GarbageCollectionTuning& gc = environment->gc();
    gc.configure(GarbageCollectionTuning::minimum_collect_time_key, 2.0f);
    gc.configure(17, 99.0f);
    EXPECT_EQ(step(), 201u);

    gc.configure(GarbageCollectionTuning::minimum_collect_time_key, 100.0f);
    gc.configure(GarbageCollectionTuning::maximum_collect_time_key, 100.0f);
    EXPECT_EQ(step(), GarbageCollectionTuning::max_steps - 1);

    gc.configure(GarbageCollectionTuning::maximum_garbage_key, 0.0f); // no number: minimum
    gc.configure(GarbageCollectionTuning::minimum_collect_time_key, 0.5f);
    EXPECT_EQ(step(), 51u);
}

TEST_F(GarbageCollectionTest, FinishedCyclesMoveTheMeasurementsAlong) {
    ASSERT_EQ(run("garbage = {} for i = 1, 20000 do garbage[i] = {i} end garbage = nil"), "");
    GarbageCollectionTuning& gc = environment->gc();
    i32 before = lua_gc(L, LUA_GCCOUNT, 0);
    // Frames of the minimum budget, too short to finish two cycles, until the garbage is gone.
    int frames = 0;
    while (frames < 1000 && !(gc.estimate > 0 && gc.estimate < before / 2)) {
        step();
        ++frames;
    }
    EXPECT_LT(frames, 1000);
    EXPECT_GT(gc.previous_peak, 0);
    EXPECT_EQ(gc.peak, 0);
    EXPECT_EQ(gc.lowest_estimate, GarbageCollectionTuning::no_estimate);
    EXPECT_EQ(lua_gc(L, LUA_GCISRUNNING, 0), 0);
}

} // namespace
} // namespace korvalin::test
