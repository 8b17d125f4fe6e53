/*
 * Drives a growable ring queue of ints and checks both the order of its elements and the storage
 * behind it, with length() as the slot count and offset() as the slot of the front element. Some
 * tests bring the ring to a chosen layout, full or wrapped, before they push or erase; another
 * runs random operations beside a std::deque that serves as the model. The allocator is declared
 * before the queue, so it outlives it.
 */
#include "foundation/containers/queue.h"
#include "tests/support/test_allocator.h"

#include <deque>
#include <gtest/gtest.h>
#include <random>

namespace korvalin {
namespace {

using test::TestAllocator;

std::deque<int> contents(Queue<int>& queue) {
    std::deque<int> out;
    // Index 0 is the front wherever it lies in the ring, so the copy is in queue order.
    for (u32 i = 0; i < queue.size(); ++i)
        out.push_back(queue[i]);
    return out;
}

TEST(Queue, GrowsToSixteenThenDoubles) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    EXPECT_EQ(queue.length(), 0u);
    queue.push_back(0);
    EXPECT_EQ(queue.length(), 16u);
    for (int i = 1; i < 16; ++i)
        queue.push_back(i);
    EXPECT_EQ(queue.length(), 16u);
    queue.push_back(16);
    EXPECT_EQ(queue.length(), 32u);
    for (int i = 0; i <= 16; ++i)
        EXPECT_EQ(queue.pop_front(), i);
}

TEST(Queue, FullWrappedRingKeepsOrderWhenItGrows) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    for (int i = 0; i < 16; ++i)
        queue.push_back(i);
    for (int i = 0; i < 10; ++i)
        queue.pop_front();
    for (int i = 16; i < 26; ++i)
        queue.push_back(i); // 10..15 stay in slots 10..15, 16..25 wrap into slots 0..9
    EXPECT_EQ(queue.length(), 16u);
    EXPECT_EQ(queue.offset(), 10u);
    // The ring is full, so this push grows it while the front stays in slot 10. With 32 slots the
    // order no longer wraps: 16..25 have to move from slots 0..9 to slots 16..25, and 26 follows
    // in slot 26.
    queue.push_back(26);
    EXPECT_EQ(queue.length(), 32u);
    EXPECT_EQ(queue.offset(), 10u);
    std::deque<int> expected;
    for (int i = 10; i <= 26; ++i)
        expected.push_back(i);
    EXPECT_EQ(contents(queue), expected);
}

TEST(Queue, PushFrontOnAFreshRingTakesTheLastSlot) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    // The front steps back from slot 0 around to slot 15; the push_back below then lands behind it
    // in slot 0.
    queue.push_front(7);
    EXPECT_EQ(queue.length(), 16u);
    EXPECT_EQ(queue.offset(), 15u);
    queue.push_back(8);
    EXPECT_EQ(contents(queue), (std::deque<int>{7, 8}));
}

TEST(Queue, EraseKeepsTheOrderOfTheRest) {
    TestAllocator allocator;
    for (u32 count : {1u, 2u, 5u, 6u, 16u}) {
        for (u32 i = 0; i < count; ++i) { // front, back, the middle and both sides of it
            SCOPED_TRACE(testing::Message() << "count " << count << " erase " << i);
            Queue<int> queue(allocator);
            std::deque<int> expected;
            // Start the ring part-way so that the elements wrap around its end.
            for (int k = 0; k < 12; ++k)
                queue.push_back(-1);
            // The front now stands at slot 12 of 16: five elements take slots 12..15 and 0, while
            // one or two end before the wrap.
            for (int k = 0; k < 12; ++k)
                queue.pop_front();
            for (u32 k = 0; k < count; ++k) {
                queue.push_back(int(k));
                expected.push_back(int(k));
            }
            // The result is the index of the element that closed the gap, or the new size when the
            // last one went.
            EXPECT_EQ(queue.erase(i), i);
            expected.erase(expected.begin() + i);
            EXPECT_EQ(contents(queue), expected);
        }
    }
}

TEST(Queue, MatchesADequeUnderMixedOperations) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    std::deque<int> model;
    std::mt19937 random(5);
    for (int step = 0; step < 20000; ++step) {
        u32 op = random() % 7;
        // An empty model forces a push, so the pops and the remainder by model.size() never meet
        // an empty queue. Ops 5 and 6 both erase.
        if (op == 0 || model.empty()) {
            queue.push_back(step);
            model.push_back(step);
        } else if (op == 1) {
            queue.push_front(step);
            model.push_front(step);
        } else if (op == 2) {
            ASSERT_EQ(queue.pop_front(), model.front());
            model.pop_front();
        } else if (op == 3) {
            queue.pop_back();
            model.pop_back();
        } else if (op == 4) {
            u32 n = u32(model.size()) + random() % 40; // growth of a ring that is not full
            ASSERT_TRUE(queue.reserve(n));
            ASSERT_GE(queue.length(), n);
        } else {
            u32 i = random() % model.size();
            queue.erase(i);
            model.erase(model.begin() + i);
        }
        ASSERT_EQ(queue.size(), model.size());
    }
    EXPECT_EQ(contents(queue), model);
}

TEST(Queue, PushingAnElementOfTheFullRingItselfSurvivesTheGrowth) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    for (int i = 0; i < 16; ++i)
        queue.push_back(i);
    ASSERT_TRUE(queue.push_back(queue[3])); // the growth frees the slot the value is read from
    for (int i = 16; i < 31; ++i)
        queue.push_back(i); // full again at 32
    // Value 3 was pushed as element 16; this push at the front moves it to index 17.
    ASSERT_TRUE(queue.push_front(queue[5]));
    EXPECT_EQ(queue.length(), 64u);
    EXPECT_EQ(queue.front(), 5);
    EXPECT_EQ(queue[17], 3);
}

TEST(Queue, FailedGrowthAddsNothing) {
    TestAllocator allocator;
    Queue<int> queue(allocator);
    for (int i = 0; i < 16; ++i)
        queue.push_back(i);
    // Set only now, so that the first 16 slots could be allocated. The pop at the end shows that
    // the failed push_front did not move the front.
    allocator.fail = true;
    EXPECT_FALSE(queue.push_back(99));
    EXPECT_FALSE(queue.push_front(99));
    EXPECT_EQ(queue.size(), 16u);
    EXPECT_EQ(queue.length(), 16u);
    EXPECT_EQ(queue.pop_front(), 0);
}

} // namespace
} // namespace korvalin
