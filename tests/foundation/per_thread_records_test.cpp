#include "foundation/threads/per_thread_records.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

// An owner that counts, in its record, what its thread did, and collects the counts of threads
// that exit.
struct Counter {
    PerThreadRecords records{this, fold};
    u64 exited = 0;

    static void fold(void* self, void* record) {
        static_cast<Counter*>(self)->exited += *static_cast<u64*>(record);
    }
    bool add(u64 n) {
        auto* record = static_cast<u64*>(records.record());
        if (record)
            *record += n;
        return record != nullptr;
    }
};

TEST(PerThreadRecords, ZeroedPerThreadAndHandedBackWhenTheThreadExits) {
    Counter counter;
    ASSERT_TRUE(counter.add(5));
    EXPECT_EQ(*static_cast<u64*>(counter.records.record()), 5u);
    std::vector<std::thread> threads;
    for (u64 t = 1; t <= 3; ++t)
        threads.emplace_back([&counter, t] {
            EXPECT_TRUE(counter.add(0));
            EXPECT_EQ(*static_cast<u64*>(counter.records.record()), 0u); // its own, zeroed
            counter.add(t);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter.exited, 6u);
    u64 live = 0;
    counter.records.for_each([&live](void* record) { live += *static_cast<u64*>(record); });
    EXPECT_EQ(live, 5u); // only this thread's record is left
}

// Owners beyond the table's room get no records; a detached owner frees its place, and a thread
// that exits afterwards does not reach it.
TEST(PerThreadRecords, OwnersBeyondTheTableGetNoneAndDetachedOnesAreForgotten) {
    std::vector<std::unique_ptr<Counter>> owners;
    u32 with_records = 0;
    for (u32 i = 0; i < max_per_thread_owners + 1; ++i) {
        owners.push_back(std::make_unique<Counter>());
        with_records += owners.back()->add(1);
    }
    EXPECT_LE(with_records, max_per_thread_owners); // other owners may hold places already
    EXPECT_FALSE(owners.back()->add(1));

    Counter* first = owners.front().get();
    std::thread thread([first] { first->add(7); });
    thread.join();
    EXPECT_EQ(first->exited, 7u);
    std::thread after([first] {
        first->add(9);
        first->records.detach();
    });
    after.join();
    EXPECT_EQ(first->exited, 7u); // detached before its thread ended
    EXPECT_FALSE(first->add(1));
    owners.front().reset();
    owners.pop_back();
    Counter again;
    EXPECT_TRUE(again.add(1));
}

} // namespace
} // namespace korvalin
