/*
 * Ties slots in thread-local storage to their owners and unties them when either side goes. attach
 * links the calling thread's slot into the owner's list and stamps it with the owner's serial;
 * detach and the thread's exit hook unlink it and set the serial back to 0. One lock shared by all
 * owners keeps an exiting thread and a detaching owner from changing the same list at once.
 */
#include "foundation/threads/per_thread_records.h"

#include "foundation/threads/mutex.h"

#include <cstring>

namespace korvalin {

constinit thread_local PerThreadTable per_thread_table = {};

namespace {

// Guards every owner's list, the index map and the serials. Re-entrant: an exit callback that
// gives memory back may reach another owner's record().
Mutex& records_lock() {
    static Mutex lock;
    return lock;
}

u32 used_indices = 0;
// Raised before use, so the first owner gets 1 and 0 stays free to mark an empty slot.
u64 last_serial = 0;

enum : u32 { no_record_yet = 0, hooked = 1, exited = 2 };

void unlink(PerThreadSlot*& head, PerThreadSlot* slot) {
    if (slot->prev)
        slot->prev->next = slot->next;
    else
        head = slot->next;
    if (slot->next)
        slot->next->prev = slot->prev;
    slot->prev = slot->next = nullptr;
}

} // namespace

// Its destructor runs when the thread exits, after every thread-local object made after the
// thread's first record (those may still free memory into the records).
struct PerThreadExit {
    ~PerThreadExit() {
        ScopedLock hold(records_lock());
        PerThreadTable& table = per_thread_table;
        for (PerThreadSlot& slot : table.slots) {
            if (slot.serial.load(std::memory_order_relaxed) == 0)
                continue;
            PerThreadRecords* owner = slot.owner;
            // The slot is still linked and stamped here, so a record() call on this owner from
            // inside the callback finds the same record.
            owner->on_exit_(owner->owner_, slot.bytes);
            unlink(owner->head_, &slot);
            slot.serial.store(0, std::memory_order_relaxed);
        }
        // The hook won't run again, so a slot attached later would stay listed after its thread's
        // storage is gone; attach refuses from here on.
        table.state = exited;
    }
};

PerThreadRecords::PerThreadRecords(void* owner, ExitCallback on_exit)
    : owner_(owner), on_exit_(on_exit) {
    ScopedLock hold(records_lock());
    serial_ = ++last_serial;
    for (u32 i = 0; i < max_per_thread_owners; ++i) {
        if (!(used_indices & (1u << i))) {
            used_indices |= 1u << i;
            index_ = i;
            return;
        }
    }
}

void PerThreadRecords::detach() {
    ScopedLock hold(records_lock());
    while (PerThreadSlot* slot = head_) {
        unlink(head_, slot);
        // This may be another thread's slot, whose serial that thread reads in record() without
        // the lock; hence the atomic.
        slot->serial.store(0, std::memory_order_relaxed);
    }
    if (index_ < max_per_thread_owners)
        used_indices &= ~(1u << index_);
    // Makes a second detach, such as the destructor's after an explicit call, harmless.
    index_ = max_per_thread_owners;
}

void* PerThreadRecords::attach() {
    PerThreadTable& table = per_thread_table;
    if (table.state == exited)
        return nullptr;
    if (table.state == no_record_yet) {
        static thread_local PerThreadExit exit_hook;
        (void)&exit_hook;
        table.state = hooked;
    }
    ScopedLock hold(records_lock());
    if (index_ >= max_per_thread_owners)
        return nullptr;
    PerThreadSlot& slot = table.slots[index_];
    // The slot may hold bytes left by an earlier owner of this index.
    std::memset(slot.bytes, 0, sizeof slot.bytes);
    slot.owner = this;
    slot.prev = nullptr;
    slot.next = head_;
    if (head_)
        head_->prev = &slot;
    head_ = &slot;
    slot.serial.store(serial_, std::memory_order_relaxed);
    return slot.bytes;
}

void PerThreadRecords::lock_records() {
    records_lock().lock();
}

void PerThreadRecords::unlock_records() {
    records_lock().unlock();
}

} // namespace korvalin
