// PerThreadRecords: a small record for each thread that uses an owner (an allocator), which the
// owner's hot paths reach without a lock: the calling thread finds its own record in its
// thread-local storage at the owner's index.
//
// At most max_per_thread_owners owners hold an index at once; an owner built beyond that gets
// none, and record() is then always null (its callers take their locked path). A thread's
// record is zeroed on its first use and kept until the thread exits or the owner is detached.
//
// Threads: record() gives the calling thread its own record; only that thread touches it, except
// for_each, which visits every record under the records lock (so fields it reads are atomics).
// When a thread exits, each of its records is handed to the owner's exit callback under the
// records lock; the callback may take the owner's own locks but must not wait for another
// thread's exit. Owners call detach() first thing in their destructor: after it no exiting thread
// reaches them, and their records are forgotten. After its own exit callbacks ran, a thread gets
// null from every record() (thread-local objects destroyed later still free memory, through the
// locked paths).
//
// Failure: none; a thread without room gets null.
#pragma once

#include "foundation/types.h"

#include <atomic>

namespace korvalin {

constexpr u32 max_per_thread_owners = 8;
constexpr u32 per_thread_record_bytes = 512;

struct PerThreadSlot {
    std::atomic<u64> serial; // the owner's serial while the slot holds its record, else 0
    PerThreadSlot* prev;     // in the owner's list of records; under the records lock
    PerThreadSlot* next;
    class PerThreadRecords* owner;
    alignas(64) unsigned char bytes[per_thread_record_bytes];
};

struct PerThreadTable {
    PerThreadSlot slots[max_per_thread_owners];
    u32 state; // 0: no record yet; 1: exit hook installed; 2: exited
};

extern constinit thread_local PerThreadTable per_thread_table;

class PerThreadRecords {
public:
    // Called with the record of an exiting thread.
    using ExitCallback = void (*)(void* owner, void* record);

    PerThreadRecords(void* owner, ExitCallback on_exit);
    ~PerThreadRecords() { detach(); }
    PerThreadRecords(const PerThreadRecords&) = delete;
    PerThreadRecords& operator=(const PerThreadRecords&) = delete;

    // The calling thread's record, or null (see above).
    void* record() {
        if (index_ >= max_per_thread_owners)
            return nullptr;
        PerThreadSlot& slot = per_thread_table.slots[index_];
        if (slot.serial.load(std::memory_order_relaxed) == serial_)
            return slot.bytes;
        return attach();
    }

    // visit(record) for every live record, under the records lock.
    template <class Visit> void for_each(Visit visit) {
        lock_records();
        for (PerThreadSlot* slot = head_; slot; slot = slot->next)
            visit(static_cast<void*>(slot->bytes));
        unlock_records();
    }

    // Forgets every record and frees the index; later record() calls give null.
    void detach();

private:
    void* attach();
    static void lock_records();
    static void unlock_records();
    friend struct PerThreadExit;

    void* owner_;
    ExitCallback on_exit_;
    u64 serial_ = 0;
    u32 index_ = max_per_thread_owners;
    PerThreadSlot* head_ = nullptr;
};

} // namespace korvalin
