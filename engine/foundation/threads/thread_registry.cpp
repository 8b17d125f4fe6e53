/*
 * Keeps one heap-allocated record per thread behind a single lock, so that handles can be looked
 * up by thread id. A new thread is created suspended, recorded, and only then resumed; it enters
 * through thread_start, which runs the caller's entry and then removes the record. The record
 * pointer is the thread's start argument, so it has to stay allocated until the entry returns. The
 * process-wide pointer at the end is a plain variable outside that lock.
 */
#include "foundation/threads/thread_registry.h"

#include "foundation/log.h"
#include "foundation/threads/thread_allocator.h"

namespace korvalin {

namespace {
ThreadRegistry* process_registry = nullptr;
} // namespace

ThreadRegistry::ThreadRegistry(const char* name) : records_(thread_allocator()) {
    ThreadRecord* record = make_object<ThreadRecord>(thread_allocator(), thread_allocator());
    if (!record)
        return;
    record->name.assign(name);
    record->thread_id = os::current_thread_id();
    records_.push_back(record);
    // An empty array after the push means it could not grow, so the record has no owner yet and is
    // freed here.
    if (records_.empty())
        free_record(record);
}

ThreadRegistry::~ThreadRegistry() {
    ScopedLock hold(lock_);
    for (ThreadRecord* record : records_)
        free_record(record);
    records_.clear();
}

u32 ThreadRegistry::create_thread(const char* name, ThreadEntry entry, void* data, i32 priority) {
    ThreadRecord* record = make_object<ThreadRecord>(thread_allocator(), thread_allocator());
    if (!record) {
        log_info("thread", "No memory for the record of thread %s", name);
        return 0;
    }
    record->owner = this;
    record->entry = entry;
    record->data = data;
    record->name.assign(name);

    ThreadHandle handle;
    {
        // Held until the record is in: the new thread stays parked meanwhile, and its own
        // remove_thread must find the record once it runs.
        ScopedLock hold(lock_);
        // Room is secured before the system thread exists, so the push_back below needs no growth
        // and a parked thread is never left without a record. If size still equals capacity after
        // grow, the growth failed.
        if (records_.size() == records_.capacity())
            records_.grow();
        if (records_.size() == records_.capacity()) {
            free_record(record);
            log_info("thread", "No memory to record thread %s", name);
            return 0;
        }
        handle = os::create_thread_suspended(thread_start, record, &record->thread_id);
        if (handle == os::null_thread_handle) {
            free_record(record);
            log_info("thread", "The system refused to create thread %s", name);
            return 0;
        }
        record->handle = handle;
        // Priority and name are set while the thread is still suspended, so the entry function
        // runs with both from its first instruction.
        os::set_thread_priority(handle, priority);
        set_thread_debug_name(os::thread_id(handle), name);
        records_.push_back(record);
    }
    u32 id = record->thread_id; // read before the thread may end and free its record
    os::resume_thread(handle);
    return id;
}

ThreadHandle ThreadRegistry::thread_handle(u32 thread_id) {
    ScopedLock hold(lock_);
    for (ThreadRecord* record : records_) {
        if (record->thread_id == thread_id)
            return record->handle;
    }
    return os::invalid_thread_handle;
}

void ThreadRegistry::remove_thread(u32 thread_id) {
    ScopedLock hold(lock_);
    for (u32 i = 0; i < records_.size(); ++i) {
        if (records_[i]->thread_id == thread_id) {
            ThreadRecord* record = records_[i];
            // The last record fills the gap, so removal does not keep order: removing index 1 of 4
            // moves record 3 into slot 1.
            records_[i] = records_.back();
            records_.pop_back();
            free_record(record);
            return;
        }
    }
}

void ThreadRegistry::join(ThreadHandle handle) {
    // Takes no lock: the thread being waited for needs lock_ in remove_thread before it can end.
    os::wait_for_thread(handle, os::infinite_wait);
}

u32 ThreadRegistry::thread_count() {
    ScopedLock hold(lock_);
    return records_.size();
}

u32 ThreadRegistry::thread_start(void* data) {
    ThreadRecord* record = static_cast<ThreadRecord*>(data);
    // Copied out before the entry runs, because the record is freed by remove_thread and must not
    // be read afterwards.
    ThreadRegistry* owner = record->owner;
    record->entry(record->data);
    owner->remove_thread(os::current_thread_id());
    return 0;
}

void ThreadRegistry::free_record(ThreadRecord* record) {
    delete_object(thread_allocator(), record);
}

void set_thread_debug_name(u32 thread_id, const char* name) {
    os::set_thread_name(thread_id, name);
}

void set_thread_registry(ThreadRegistry* registry) {
    process_registry = registry;
}

ThreadRegistry* thread_registry() {
    return process_registry;
}

} // namespace korvalin
