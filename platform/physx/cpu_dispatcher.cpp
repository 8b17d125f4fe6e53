#include "platform/physx/cpu_dispatcher.h"

#include "platform/physx/allocation.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>

namespace korvalin::physx {

// Workers wait on one queue of tasks, first in first out, linked through the tasks themselves so
// that submitting never allocates.
class DefaultDispatcher final : public DefaultCpuDispatcher {
public:
    explicit DefaultDispatcher(uint32_t thread_count) : thread_count_(thread_count) {}

    bool start() {
        if (thread_count_ == 0)
            return true;
        threads_ = static_cast<pthread_t*>(
            allocate(sizeof(pthread_t) * thread_count_, "DefaultCpuDispatcher threads"));
        if (!threads_)
            return false;
        for (started_ = 0; started_ < thread_count_; ++started_) {
            if (pthread_create(&threads_[started_], nullptr, worker_main, this) != 0) {
                report_error(error_internal_error, "DefaultCpuDispatcher: cannot start a worker");
                return false;
            }
        }
        // Creation returns with every worker's allocations of its own made: what a caller counts
        // after it does not move later.
        std::unique_lock<std::mutex> hold(lock_);
        ready_wake_.wait(hold, [this] { return ready_ == started_; });
        return true;
    }

    void submit_task(BaseTask& task) override {
        if (thread_count_ == 0) {
            task.run();
            task.release();
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            task.next_queued_ = nullptr;
            if (tail_)
                tail_->next_queued_ = &task;
            else
                head_ = &task;
            tail_ = &task;
        }
        wake_.notify_one();
    }

    uint32_t worker_count() const override { return thread_count_; }

    void release() override { destroy(this); }

    ~DefaultDispatcher() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (uint32_t i = 0; i < started_; ++i)
            pthread_join(threads_[i], nullptr);
        deallocate(threads_);
    }

private:
    // Each worker names itself before it takes a task, so that no task runs under another name.
    static void* worker_main(void* self) {
        auto* dispatcher = static_cast<DefaultDispatcher*>(self);
        char name[16];
        std::snprintf(name, sizeof name, "PxWorker%02u", dispatcher->next_index_.fetch_add(1));
        pthread_setname_np(pthread_self(), name);
        // Whatever the allocator sets up for a new thread (small blocks and larger ones may come
        // from different places) is done now, not inside the first step this worker runs.
        deallocate(allocate(64, "DefaultCpuDispatcher warm-up"));
        deallocate(allocate(4096, "DefaultCpuDispatcher warm-up"));
        {
            std::lock_guard<std::mutex> hold(dispatcher->lock_);
            ++dispatcher->ready_;
        }
        dispatcher->ready_wake_.notify_one();
        dispatcher->work();
        return nullptr;
    }

    // Runs tasks until stopped with the queue empty.
    void work() {
        for (;;) {
            BaseTask* task;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return head_ || stopping_; });
                if (!head_)
                    return;
                task = head_;
                head_ = task->next_queued_;
                if (!head_)
                    tail_ = nullptr;
            }
            task->run();
            task->release();
        }
    }

    uint32_t thread_count_;
    uint32_t started_ = 0;
    std::atomic<uint32_t> next_index_{0};
    pthread_t* threads_ = nullptr;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable ready_wake_;
    uint32_t ready_ = 0; // workers past their warm-up
    BaseTask* head_ = nullptr;
    BaseTask* tail_ = nullptr;
    bool stopping_ = false;
};

DefaultCpuDispatcher* default_cpu_dispatcher_create(uint32_t thread_count, const uint32_t*) {
    auto* dispatcher = create<DefaultDispatcher>("DefaultCpuDispatcher", thread_count);
    if (dispatcher && !dispatcher->start()) {
        destroy(dispatcher);
        return nullptr;
    }
    return dispatcher;
}

} // namespace korvalin::physx
