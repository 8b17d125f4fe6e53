// Inside the physics layer: the threads that share the parallel parts of a scene's step. The
// thread that steps opens loops over a number of items; the dispatcher's workers join them through
// helper tasks sent when the step begins, which wait between loops until it ends (spinning a
// little, so that close loops find them awake, then asleep), and a thread waiting for the step
// (Scene::fetch_results) joins them too.
// Each participant of a loop has a slot of its own below slot_count(), for scratch that must not
// be shared (a constraint solver): slot 0 is the stepping thread's.
//
// Which participant runs which item depends on thread timing; a loop's work must give the same
// result whichever slot runs an item.
//
// Ownership: the scene's, made over the scene's dispatcher, which must outlive it; the helper tasks
// live in the crew, and the destructor waits for those still queued on the dispatcher.
//
// Threads: run from one thread at a time (the stepping one); the others from any.
// Failure: none; with a dispatcher of no workers a loop runs inline on the stepping thread.
#pragma once

#include "platform/physx/cpu_dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace korvalin::physx {

class StepCrew {
public:
    using Work = void (*)(void* context, uint32_t item, uint32_t slot);

    explicit StepCrew(CpuDispatcher& dispatcher);
    StepCrew(const StepCrew&) = delete;
    StepCrew& operator=(const StepCrew&) = delete;
    ~StepCrew();

    // The stepping thread, one helper per worker, and one waiting thread.
    uint32_t slot_count() const { return helper_count_ + 2; }

    // A step begins: the helpers are sent to the dispatcher and stay, ready for the step's loops,
    // until it ends, so that no loop waits for a worker to wake.
    void begin_step();
    void end_step();

    // Calls work(context, item, slot) once for every item below count, on this thread and on any
    // participant that joins; returns when every call has returned. Item 0 runs on this thread,
    // in slot 0: a loop whose items differ in size puts its largest first.
    void run(Work work, void* context, uint32_t count);

    // Helps the loops that open while done() is false; returns once it is true. done is read
    // under the crew's lock, and whoever makes it true calls notify after.
    template <class Done> void wait_helping(Done done) {
        uint64_t joined = 0;
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (done())
                return;
            if (open_ && generation_ != joined) {
                joined = generation_;
                join(hold);
                continue;
            }
            wake_.wait(hold);
        }
    }
    // done() read under the crew's lock.
    template <class Done> bool test(Done done) {
        std::lock_guard<std::mutex> hold(lock_);
        return done();
    }
    // Sets what a waiter's done() reads, under the crew's lock, and wakes the waiters.
    template <class Change> void notify(Change change) {
        std::lock_guard<std::mutex> hold(lock_);
        change();
        wake_.notify_all();
    }

private:
    class Helper;
    friend class Helper;

    // A helper's part: every loop of the step, until it ends.
    void help_step();
    // Sends the helpers not in flight; under the lock, submitted after it is let go.
    uint32_t gather_helpers(Helper** send, uint32_t most);
    // Works on the open loop from a joining thread; called with the lock held, which it lets go
    // while it works and holds again on return.
    void join(std::unique_lock<std::mutex>& hold);
    // Claims and runs items of the loop until none is left.
    void work_on(Work work, void* context, uint32_t count, uint32_t slot);
    void helper_done(Helper& helper);

    CpuDispatcher& dispatcher_;
    uint32_t helper_count_;
    Helper* helpers_ = nullptr;

    std::mutex lock_;
    std::condition_variable wake_;
    // The open loop, written under the lock.
    bool open_ = false;
    uint64_t generation_ = 0;
    Work work_ = nullptr;
    void* context_ = nullptr;
    uint32_t count_ = 0;
    uint32_t slots_given_ = 0;
    uint32_t helpers_in_flight_ = 0;
    std::atomic<uint64_t> published_{0}; // generation_, for the helpers to watch unlocked
    std::atomic<bool> stepping_{false};
    std::atomic<uint32_t> next_{0};
    std::atomic<uint32_t> finished_{0};
    std::atomic<uint32_t> joined_{0}; // participants other than the stepping thread, still working
};

} // namespace korvalin::physx
