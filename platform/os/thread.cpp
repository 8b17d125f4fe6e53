#include "platform/os/thread.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace korvalin::os {

namespace {

// One slot per thread handle. Slots are recycled once a wait has reaped their thread; the
// generation in the handle tells a recycled slot from the one the handle was made for.
struct Slot {
    uint32_t generation = 1;
    bool in_use = false;
    pthread_t thread{};
    ThreadStart start = nullptr;
    void* data = nullptr;
    uint32_t id = 0;
    bool started = false;  // the thread runs and has reported its id
    bool resumed = false;  // the start gate is open
    bool finished = false; // start has returned
    bool reaping = false;  // a waiter is joining the pthread
    std::condition_variable changed;
};

// Slots are never freed, so a waiter may sleep on a slot's condition while it is recycled.
struct Table {
    std::mutex mutex;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<uint32_t> free;
};

Table& table() {
    static Table* instance = new Table; // outlives every thread, including those never joined
    return *instance;
}

ThreadHandle make_handle(uint32_t index, uint32_t generation) {
    return (uint64_t(generation) << 32) | (index + 1);
}

// The slot a handle names, or null when it is stale; the table mutex must be held.
Slot* find_slot(Table& t, ThreadHandle handle, uint32_t* generation) {
    if (handle == null_thread_handle || handle == invalid_thread_handle)
        return nullptr;
    uint64_t index = (handle & 0xffffffffu) - 1;
    *generation = uint32_t(handle >> 32);
    if (index >= t.slots.size())
        return nullptr;
    Slot* slot = t.slots[index].get();
    return slot->in_use && slot->generation == *generation ? slot : nullptr;
}

void recycle(Table& t, Slot* slot, uint32_t index) {
    slot->in_use = false;
    slot->generation = slot->generation + 1 == 0 ? 1 : slot->generation + 1;
    t.free.push_back(index);
}

thread_local uint32_t cached_thread_id = 0;

void* run_thread(void* argument) {
    Slot* slot = static_cast<Slot*>(argument);
    Table& t = table();
    ThreadStart start;
    void* data;
    {
        std::unique_lock<std::mutex> hold(t.mutex);
        slot->id = current_thread_id();
        slot->started = true;
        slot->changed.notify_all();
        slot->changed.wait(hold, [slot] { return slot->resumed; });
        start = slot->start;
        data = slot->data;
    }
    start(data);
    std::lock_guard<std::mutex> hold(t.mutex);
    slot->finished = true;
    slot->changed.notify_all();
    return nullptr;
}

} // namespace

ThreadHandle create_thread_suspended(ThreadStart start, void* data, uint32_t* thread_id) {
    Table& t = table();
    std::unique_lock<std::mutex> hold(t.mutex);
    uint32_t index;
    if (!t.free.empty()) {
        index = t.free.back();
        t.free.pop_back();
    } else {
        index = uint32_t(t.slots.size());
        t.slots.push_back(std::make_unique<Slot>());
    }
    Slot* slot = t.slots[index].get();
    slot->in_use = true;
    slot->start = start;
    slot->data = data;
    slot->id = 0;
    slot->started = slot->resumed = slot->finished = slot->reaping = false;

    pthread_t thread;
    int result = pthread_create(&thread, nullptr, run_thread, slot);
    if (result != 0) {
        recycle(t, slot, index);
        if (thread_id)
            *thread_id = 0;
        return null_thread_handle;
    }
    slot->thread = thread;
    slot->changed.wait(hold, [slot] { return slot->started; });
    if (thread_id)
        *thread_id = slot->id;
    return make_handle(index, slot->generation);
}

void resume_thread(ThreadHandle thread) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    uint32_t generation;
    if (Slot* slot = find_slot(t, thread, &generation)) {
        slot->resumed = true;
        slot->changed.notify_all();
    }
}

bool set_thread_priority(ThreadHandle thread, int priority) {
    uint32_t id = thread_id(thread);
    if (id == 0)
        return false;
    if (priority == thread_priority_normal)
        return true; // a new thread already runs at the process's own level
    if (priority < thread_priority_idle)
        priority = thread_priority_idle;
    if (priority > thread_priority_time_critical)
        priority = thread_priority_time_critical;
    int base = getpriority(PRIO_PROCESS, 0);
    int nice = base - priority * 4;
    nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
    return setpriority(PRIO_PROCESS, id_t(id), nice) == 0;
}

uint32_t thread_id(ThreadHandle thread) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.mutex);
    uint32_t generation;
    Slot* slot = find_slot(t, thread, &generation);
    return slot ? slot->id : 0;
}

uint32_t current_thread_id() {
    if (cached_thread_id == 0)
        cached_thread_id = uint32_t(gettid());
    return cached_thread_id;
}

void set_thread_name(uint32_t thread_id, const char* name) {
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = 0;
    if (thread_id == current_thread_id()) {
        pthread_setname_np(pthread_self(), cut);
        return;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
    if (FILE* file = std::fopen(path, "w")) {
        std::fputs(cut, file);
        std::fclose(file);
    }
}

bool wait_for_thread(ThreadHandle thread, uint32_t milliseconds) {
    Table& t = table();
    std::unique_lock<std::mutex> hold(t.mutex);
    uint32_t generation;
    Slot* slot = find_slot(t, thread, &generation);
    if (!slot)
        return true;
    auto ended = [slot, generation] { return slot->finished || slot->generation != generation; };
    if (milliseconds == infinite_wait)
        slot->changed.wait(hold, ended);
    else if (!slot->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), ended))
        return false;
    if (slot->generation != generation || slot->reaping)
        return true;
    // The first waiter to see the end reaps the thread; the others only needed to see it end.
    slot->reaping = true;
    pthread_t reaped = slot->thread;
    hold.unlock();
    pthread_join(reaped, nullptr);
    hold.lock();
    recycle(t, slot, uint32_t((thread & 0xffffffffu) - 1));
    slot->changed.notify_all();
    return true;
}

} // namespace korvalin::os
