#include "platform/physx/step_crew.h"

#include "platform/physx/allocation.h"

#include <thread>

namespace korvalin::physx {

namespace {

// About twenty microseconds of waiting for the next loop before a helper sleeps.
constexpr uint32_t spins_before_sleep = 2000;

} // namespace

// A dispatcher task that joins the loop open when a worker takes it, if there is one.
class StepCrew::Helper final : public BaseTask {
public:
    explicit Helper(StepCrew& crew) : crew_(crew) {}
    void run() override { crew_.help_step(); }
    void release() override { crew_.helper_done(*this); }
    const char* name() const override { return "Scene.simulate helper"; }

    bool in_flight = false; // under the crew's lock

private:
    StepCrew& crew_;
};

StepCrew::StepCrew(CpuDispatcher& dispatcher)
    : dispatcher_(dispatcher), helper_count_(dispatcher.worker_count()) {
    if (helper_count_ == 0)
        return;
    helpers_ = static_cast<Helper*>(allocate(sizeof(Helper) * helper_count_, "StepCrew helpers"));
    if (!helpers_) {
        helper_count_ = 0;
        return;
    }
    for (uint32_t i = 0; i < helper_count_; ++i)
        new (&helpers_[i]) Helper(*this);
}

StepCrew::~StepCrew() {
    {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return helpers_in_flight_ == 0; });
    }
    for (uint32_t i = 0; i < helper_count_; ++i)
        helpers_[i].~Helper();
    deallocate(helpers_);
}

uint32_t StepCrew::gather_helpers(Helper** send, uint32_t most) {
    uint32_t sending = 0;
    for (uint32_t i = 0; i < helper_count_ && sending < most; ++i) {
        if (helpers_[i].in_flight)
            continue;
        helpers_[i].in_flight = true;
        ++helpers_in_flight_;
        send[sending++] = &helpers_[i];
    }
    return sending;
}

void StepCrew::begin_step() {
    Helper* send[64];
    uint32_t sending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stepping_.store(true, std::memory_order_relaxed);
        sending = gather_helpers(send, 64);
    }
    for (uint32_t i = 0; i < sending; ++i)
        dispatcher_.submit_task(*send[i]);
}

void StepCrew::end_step() {
    std::lock_guard<std::mutex> hold(lock_);
    stepping_.store(false, std::memory_order_relaxed);
    wake_.notify_all();
}

void StepCrew::help_step() {
    uint64_t joined = 0;
    for (uint32_t idle = 0;;) {
        if (published_.load(std::memory_order_acquire) != joined ||
            !stepping_.load(std::memory_order_acquire) || idle == spins_before_sleep) {
            // A loop opened, the step ended, or none came for a while: the rest under the lock,
            // asleep until one of the first two.
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait(hold, [&] { return generation_ != joined || !stepping_; });
            if (generation_ == joined)
                return;
            joined = generation_;
            if (open_)
                join(hold);
            idle = 0;
            continue;
        }
        // Loops that follow each other closely are caught spinning.
        ++idle;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void StepCrew::run(Work work, void* context, uint32_t count) {
    if (count <= 1) {
        // Nothing to share: no helper is woken.
        if (count == 1)
            work(context, 0, 0);
        return;
    }
    // Helpers already out join this loop; those the step did not send (a loop outside a step)
    // are sent now.
    Helper* send[64];
    uint32_t sending = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        work_ = work;
        context_ = context;
        count_ = count;
        slots_given_ = 1;
        // Item 0 is the stepping thread's before anyone joins: a loop puts its largest item first,
        // and a helper woken for the loop would otherwise often claim it while this thread is
        // still in the wake's system call, leaving it to wait for the helper at the end.
        next_.store(1, std::memory_order_relaxed);
        finished_.store(0, std::memory_order_relaxed);
        ++generation_;
        published_.store(generation_, std::memory_order_release);
        open_ = true;
        sending = gather_helpers(send, count - 1 < 64 ? count - 1 : 64);
    }
    wake_.notify_all();
    for (uint32_t i = 0; i < sending; ++i)
        dispatcher_.submit_task(*send[i]);

    work(context, 0, 0);
    finished_.fetch_add(1, std::memory_order_release);
    work_on(work, context, count, 0);
    {
        // No one joins from here on; those who did finish their items.
        std::lock_guard<std::mutex> hold(lock_);
        open_ = false;
    }
    while (finished_.load(std::memory_order_acquire) != count ||
           joined_.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void StepCrew::join(std::unique_lock<std::mutex>& hold) {
    Work work = work_;
    void* context = context_;
    uint32_t count = count_;
    uint32_t slot = slots_given_++;
    joined_.fetch_add(1, std::memory_order_relaxed);
    hold.unlock();
    if (slot < slot_count())
        work_on(work, context, count, slot);
    joined_.fetch_sub(1, std::memory_order_release);
    hold.lock();
}

void StepCrew::work_on(Work work, void* context, uint32_t count, uint32_t slot) {
    for (;;) {
        uint32_t item = next_.fetch_add(1, std::memory_order_relaxed);
        if (item >= count)
            return;
        work(context, item, slot);
        finished_.fetch_add(1, std::memory_order_release);
    }
}

void StepCrew::helper_done(Helper& helper) {
    // Under the lock to the end: once the count reaches zero the crew may be destroyed.
    std::lock_guard<std::mutex> hold(lock_);
    helper.in_flight = false;
    --helpers_in_flight_;
    wake_.notify_all();
}

} // namespace korvalin::physx
