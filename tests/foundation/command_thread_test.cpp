#include "foundation/threads/command_thread.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin {
namespace {

// Commands are made on the owner's thread while the result queue may grow on the command thread.
class LockedTestAllocator final : public Allocator {
public:
    LockedTestAllocator() : Allocator(nullptr) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.allocate(size, alignment);
    }
    u64 deallocate(void* pointer) override {
        std::lock_guard<std::mutex> hold(mutex_);
        return inner_.deallocate(pointer);
    }
    u64 allocated_size(void* pointer) override { return inner_.allocated_size(pointer); }
    bool is_thread_safe() const override { return true; }

private:
    std::mutex mutex_;
    test::TestAllocator inner_;
};

struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> of(const std::string& what) {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.rfind(what, 0) == 0)
                found.push_back(line);
        return found;
    }
};

struct Recorded : Command {
    Recorded(Journal& journal, int id, bool finishes = true)
        : journal(journal), id(id), finishes(finishes) {}
    ~Recorded() override { journal.add("destroy " + std::to_string(id)); }
    void execute() override { journal.add("execute " + std::to_string(id)); }
    bool complete() override {
        journal.add("complete " + std::to_string(id));
        return finishes;
    }

    Journal& journal;
    int id;
    bool finishes;
};

std::vector<std::string> numbered(const char* what, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(std::string(what) + " " + std::to_string(i));
    return lines;
}

Command* fake(uintptr_t value) {
    return reinterpret_cast<Command*>(value);
}

TEST(CommandQueue, FixedRingHoldsOneLessThanItsSize) {
    LockedTestAllocator allocator;
    CommandQueue queue(allocator, 4, false, "test queue");
    Command* taken = nullptr;
    for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(queue.try_push(fake(i)));
    EXPECT_FALSE(queue.try_push(fake(4)));
    ASSERT_TRUE(queue.take(taken));
    EXPECT_FALSE(queue.try_push(fake(4))); // the wrapped command word needs the first entry free
    ASSERT_TRUE(queue.take(taken));
    EXPECT_EQ(taken, fake(2));
    EXPECT_TRUE(queue.try_push(fake(4))); // link at the end, command word at the start
    EXPECT_TRUE(queue.try_push(nullptr)); // the stop entry is a command like any other
    EXPECT_FALSE(queue.try_push(fake(6)));
    std::vector<Command*> order;
    while (queue.take(taken))
        order.push_back(taken);
    EXPECT_EQ(order, (std::vector<Command*>{fake(3), fake(4), nullptr}));
}

// The smallest rings: once emptied, the positions sit where a wrapped entry must start, and
// the ring must still take the next command instead of refusing it for ever.
TEST(CommandQueue, SmallestRingKeepsTakingCommands) {
    LockedTestAllocator allocator;
    for (u32 size : {0u, 1u, 2u}) {
        CommandQueue queue(allocator, size, false, "test queue");
        Command* taken = nullptr;
        for (uintptr_t i = 1; i <= 5; ++i) {
            ASSERT_TRUE(queue.try_push(fake(i))) << "size " << size << ", command " << i;
            EXPECT_FALSE(queue.try_push(fake(99)));
            ASSERT_TRUE(queue.take(taken));
            EXPECT_EQ(taken, fake(i));
            EXPECT_FALSE(queue.take(taken));
        }
    }
}

TEST(CommandQueue, GrowingRingKeepsOrderAcrossTheWrap) {
    LockedTestAllocator allocator;
    CommandQueue queue(allocator, 4, true, "test queue");
    Command* taken = nullptr;
    for (uintptr_t i = 1; i <= 3; ++i)
        queue.push(fake(i));
    queue.take(taken);
    queue.take(taken);
    for (uintptr_t i = 4; i <= 40; ++i)
        EXPECT_TRUE(queue.try_push(fake(i)));
    for (uintptr_t i = 3; i <= 40; ++i) {
        ASSERT_TRUE(queue.take(taken));
        EXPECT_EQ(taken, fake(i));
    }
    EXPECT_FALSE(queue.take(taken));
}

// The owner posts many times the queue size in one frame before its update: the command thread
// must not wait for that update with the owner waiting on it.
TEST(CommandThread, ManyPostsInOneFrameRunInOrder) {
    LockedTestAllocator allocator;
    ThreadRegistry registry("main");
    Journal journal;
    {
        CommandThread thread(allocator, registry, 4, "save_system");
        ASSERT_TRUE(thread.running());
        const int count = 40;
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(thread.post(make_object<Recorded>(allocator, journal, i)));
        thread.stop();
        EXPECT_EQ(journal.of("execute"), numbered("execute", count));
        EXPECT_TRUE(journal.of("complete").empty());
        thread.update();
        EXPECT_EQ(journal.of("complete"), numbered("complete", count));
        EXPECT_EQ(journal.of("destroy"), numbered("destroy", count));
    }
    EXPECT_EQ(registry.thread_count(), 1u);
}

TEST(CommandThread, DestroyRunsPostedCommandsAndFreesThemUncompleted) {
    LockedTestAllocator allocator;
    ThreadRegistry registry("main");
    Journal journal;
    {
        CommandThread thread(allocator, registry, 8, "http_requests");
        thread.update(); // nothing finished: returns at once
        for (int i = 0; i < 5; ++i)
            thread.post(make_object<Recorded>(allocator, journal, i));
    }
    EXPECT_EQ(journal.of("execute"), numbered("execute", 5));
    EXPECT_TRUE(journal.of("complete").empty());
    EXPECT_EQ(journal.of("destroy"), numbered("destroy", 5));
}

TEST(CommandThread, ResultsAndCommandsThatLiveOn) {
    struct Progress : Recorded {
        Progress(Journal& journal, CommandThread& thread)
            : Recorded(journal, 0, false), thread(thread) {}
        void execute() override {
            thread.post_result(make_object<Recorded>(thread.allocator(), journal, 1));
            Recorded::execute();
        }
        CommandThread& thread;
    };
    LockedTestAllocator allocator;
    ThreadRegistry registry("main");
    Journal journal;
    CommandThread thread(allocator, registry, 4, "steam_cloud");
    Progress* progress = make_object<Progress>(allocator, journal, thread);
    thread.post(progress);
    thread.stop();
    thread.update();
    EXPECT_EQ(journal.lines,
              (std::vector<std::string>{"execute 0", "complete 1", "destroy 1", "complete 0"}));
    EXPECT_EQ(progress->id, 0); // complete returned false: still alive, still the owner's

    Recorded* late = make_object<Recorded>(allocator, journal, 2);
    EXPECT_FALSE(thread.post(late)); // stopped: the command stays the caller's
    delete_object(allocator, late);
    delete_object(allocator, static_cast<Command*>(progress));
}

} // namespace
} // namespace korvalin
