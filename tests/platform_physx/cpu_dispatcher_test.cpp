/*
 * Submits recording tasks to a dispatcher with no workers and to one with two, then checks which
 * thread ran each task and that each was released. A task notes its thread in run and sets a flag
 * in release. The tests read both once submit_task has returned, without workers, or once the
 * dispatcher's release has joined them.
 */
#include "tests/platform_physx/physx_fixture.h"

#include <pthread.h>

#include <barrier>
#include <set>

namespace korvalin::test {
namespace {

std::string current_thread_name() {
    // Linux limits a thread name to 15 characters and a terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Records where it ran; with a barrier, waits there so that tasks must run side by side.
class RecordingTask final : public physx::BaseTask {
public:
    explicit RecordingTask(std::barrier<>* meet = nullptr) : meet_(meet) {}
    void run() override {
        ran_on = current_thread_name();
        if (meet_)
            meet_->arrive_and_wait();
    }
    void release() override { released.store(true); }
    const char* name() const override { return "RecordingTask"; }

    // A plain string written by the running thread, so it may be read only after the run is known
    // to be over.
    std::string ran_on;
    std::atomic<bool> released{false};

private:
    std::barrier<>* meet_;
};

TEST_F(PhysxTest, ADispatcherWithoutWorkersRunsATaskInsideSubmit) {
    physx::DefaultCpuDispatcher* dispatcher = physx::default_cpu_dispatcher_create(0);
    ASSERT_NE(dispatcher, nullptr);
    EXPECT_EQ(dispatcher->worker_count(), 0u);
    RecordingTask task;
    dispatcher->submit_task(task);
    EXPECT_TRUE(task.released.load());
    EXPECT_EQ(task.ran_on, current_thread_name());
    dispatcher->release();
}

TEST_F(PhysxTest, WorkersAreNamedInOrderAndRunTasksSideBySide) {
    physx::DefaultCpuDispatcher* dispatcher = physx::default_cpu_dispatcher_create(2);
    ASSERT_NE(dispatcher, nullptr);
    // Neither task can finish before the other has started, so one worker cannot run both; a
    // dispatcher that ran them in turn would hang here.
    std::barrier<> meet(2);
    RecordingTask first(&meet), second(&meet);
    dispatcher->submit_task(first);
    dispatcher->submit_task(second);
    // Release joins the workers after the queue is done.
    dispatcher->release();
    EXPECT_TRUE(first.released.load() && second.released.load());
    EXPECT_EQ((std::set<std::string>{first.ran_on, second.ran_on}),
              (std::set<std::string>{"PxWorker00", "PxWorker01"}));
}

} // namespace
} // namespace korvalin::test
