/*
 * Serves scratch allocations by advancing an offset through a stack of chunks, with requests
 * tagged by marks that callers open and release. A chunk records the range of marks that drew from
 * it; releasing a mark pops chunks off the top until one may still be in use, and popped chunks
 * become spares or return to the backing. Pools take no lock because a thread reaches its own
 * through a thread-local pointer, while the shared list of pools is locked. That list must be
 * initialised before a pool can be created, and releasing it deletes the pools.
 */
#include "foundation/memory/thread_temp_pool.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/memory/page_allocator.h"
#include "foundation/threads/mutex.h"

#include <new>
#include <utility>
#include <sanitizer/asan_interface.h>

namespace korvalin {

namespace {

using PoolList = Array<ThreadTempPool*>;

thread_local ThreadTempPool* current_pool = nullptr;
Mutex pool_list_lock(Mutex::default_spin_count);
// Raw storage keeps the list out of static construction and destruction: it lives from
// init_thread_temp_pools to release_thread_temp_pools.
alignas(PoolList) unsigned char pool_list_storage[sizeof(PoolList)];
PoolList* pool_list = nullptr;

} // namespace

// The difference is taken modulo 2^32: marks 5 and 3 give 1, so 5 is later; 3 and 5 give
// 0xFFFFFFFD, so 3 is not. Equal marks give 0xFFFFFFFF, so a mark is not later than itself.
bool temp_mark_is_later(i32 a, i32 b) {
    return u32(a) - u32(b) - 1u < 0x40000000u;
}

ThreadTempPool::ThreadTempPool(Allocator& backing, u64 min_chunk_size, u32 max_spare_chunks)
    : backing_(&backing), min_chunk_size_(min_chunk_size), chunks_(default_allocator()),
      open_marks_(default_allocator()), max_spare_chunks_(max_spare_chunks),
      spare_chunks_(default_allocator()) {
    spare_chunks_.set_capacity(max_spare_chunks_);
}

ThreadTempPool::~ThreadTempPool() {
    for (const TempChunk& chunk : spare_chunks_) {
        // Poison belongs to the addresses, so it must be lifted before the backing can reuse them.
        ASAN_UNPOISON_MEMORY_REGION(chunk.base, chunk.size);
        backing_->deallocate(chunk.base);
    }
}

i32 ThreadTempPool::open_mark() {
    i32 mark = next_mark_;
    u32 count = open_marks_.size();
    open_marks_.push_back(mark);
    // An unchanged size means the push failed; next_mark_ has not moved yet, so the number is not
    // used up.
    if (open_marks_.size() == count)
        return no_temp_mark;
    next_mark_ = mark + 1 == no_temp_mark ? 0 : mark + 1;
    return mark;
}

// Released memory is made unaddressable under the address sanitizer until it is handed out again,
// so that scratch memory used after its scope ends is reported.
TempChunk* ThreadTempPool::add_chunk(i32 mark, u64 size) {
    u64 want = size > min_chunk_size_ ? size : min_chunk_size_;
    TempChunk chunk;
    // The smallest spare that holds the request, so that a larger one stays for a larger need.
    u32 fit = spare_chunks_.size();
    for (u32 i = 0; i < spare_chunks_.size(); ++i) {
        if (spare_chunks_[i].size >= want &&
            (fit == spare_chunks_.size() || spare_chunks_[i].size < spare_chunks_[fit].size))
            fit = i;
    }
    if (fit < spare_chunks_.size()) {
        chunk.base = spare_chunks_[fit].base;
        chunk.size = spare_chunks_[fit].size;
        // The search above scans all spares, so their order is free and the last one can fill the
        // gap.
        spare_chunks_[fit] = spare_chunks_.back();
        spare_chunks_.pop_back();
    } else {
        AllocResult granted = backing_->allocate(want, 4);
        if (!granted.pointer)
            return nullptr;
        chunk.base = static_cast<u8*>(granted.pointer);
        chunk.size = granted.size > want ? granted.size : want;
        ASAN_POISON_MEMORY_REGION(chunk.base, chunk.size);
    }
    chunk.first_mark = mark;
    chunk.last_mark = mark;
    u32 count = chunks_.size();
    chunks_.push_back(chunk);
    // Without an entry in chunks_ nothing would track this memory, so it goes to the backing even
    // if it was a spare.
    if (chunks_.size() == count) {
        ASAN_UNPOISON_MEMORY_REGION(chunk.base, chunk.size);
        backing_->deallocate(chunk.base);
        return nullptr;
    }
    return &chunks_.back();
}

u8* ThreadTempPool::allocate(i32 mark, u64 size, u32 alignment) {
    if (alignment == 0)
        alignment = 1;
    TempChunk* chunk = chunks_.empty() ? add_chunk(mark, size) : &chunks_.back();
    if (!chunk)
        return nullptr;
    u64 used = align_up(chunk->used, alignment);
    // Testing used first keeps the subtraction from wrapping. With 100 of 4096 bytes used and an
    // alignment of 16, the offset becomes 112 and up to 3984 bytes fit.
    if (used > chunk->size || size > chunk->size - used) {
        chunk = add_chunk(mark, size);
        if (!chunk)
            return nullptr;
        used = 0;
    }
    u8* result = chunk->base + used;
    chunk->used = used + size;
    // The range can grow at either end, since an outer mark may allocate after an inner one has;
    // last_chunk_is_free depends on it covering both.
    if (temp_mark_is_later(mark, chunk->last_mark))
        chunk->last_mark = mark;
    if (temp_mark_is_later(chunk->first_mark, mark))
        chunk->first_mark = mark;
    ASAN_UNPOISON_MEMORY_REGION(result, size);
    return result;
}

// Compares the chunk's range with the oldest and newest open marks. For a chunk used by marks 4 to
// 6, open marks 2 and 3 leave it free, while 2 and 8 hold it although neither lies inside.
bool ThreadTempPool::last_chunk_is_free() const {
    if (open_marks_.empty())
        return true;
    const TempChunk& chunk = chunks_.back();
    return temp_mark_is_later(open_marks_[0], chunk.last_mark) ||
           temp_mark_is_later(chunk.first_mark, open_marks_.back());
}

void ThreadTempPool::release_mark(i32 mark) {
    if (!open_marks_.empty() && open_marks_.back() == mark) {
        open_marks_.pop_back();
    } else {
        for (i32& open : open_marks_) {
            if (open == mark) {
                open_marks_.erase(&open);
                break;
            }
        }
    }
    // Works from the top down, so a free chunk beneath a held one waits until the upper one goes.
    while (!chunks_.empty() && last_chunk_is_free()) {
        TempChunk chunk = chunks_.back();
        chunks_.pop_back();
        ASAN_POISON_MEMORY_REGION(chunk.base, chunk.size);
        chunk.used = 0;
        // The spare array was sized to max_spare_chunks up front, so keeping one never allocates.
        // When it is full the smallest chunk goes back: the larger ones serve every need it did.
        if (spare_chunks_.size() == spare_chunks_.capacity() && !spare_chunks_.empty()) {
            u32 smallest = 0;
            for (u32 i = 1; i < spare_chunks_.size(); ++i) {
                if (spare_chunks_[i].size < spare_chunks_[smallest].size)
                    smallest = i;
            }
            // With full spares of 4096, 8192, 8192 and 16384 bytes, a 12288-byte chunk takes the
            // place of the 4096-byte one, which is then deallocated below.
            if (spare_chunks_[smallest].size < chunk.size)
                std::swap(chunk, spare_chunks_[smallest]);
        }
        if (spare_chunks_.size() < spare_chunks_.capacity()) {
            spare_chunks_.push_back(chunk);
        } else {
            ASAN_UNPOISON_MEMORY_REGION(chunk.base, chunk.size);
            backing_->deallocate(chunk.base);
        }
    }
}

ThreadTempPool* thread_temp_pool() {
    if (current_pool)
        return current_pool;
    ScopedLock hold(pool_list_lock);
    PageAllocator* pages = memory_globals.page_allocator;
    if (!pool_list || !pages)
        return nullptr;
    u64 min_chunk_size = pages->page_size() > 4096 ? pages->page_size() : 4096;
    Allocator& allocator = pool_list->allocator();
    // A frame's phases nest a few chunks deep; keeping that many lets a warm frame take none anew.
    constexpr u32 spare_chunks = 4;
    ThreadTempPool* pool =
        make_object<ThreadTempPool>(allocator, *pages, min_chunk_size, spare_chunks);
    if (!pool)
        return nullptr;
    u32 count = pool_list->size();
    pool_list->push_back(pool);
    if (pool_list->size() == count) {
        // A pool the list cannot hold would never be freed.
        delete_object(allocator, pool);
        return nullptr;
    }
    // Set once the list holds the pool, so later calls on this thread return early without the
    // lock.
    current_pool = pool;
    return pool;
}

void init_thread_temp_pools(Allocator& allocator) {
    ScopedLock hold(pool_list_lock);
    pool_list = new (pool_list_storage) PoolList(allocator);
}

void release_thread_temp_pools() {
    // This clears the calling thread's pointer alone; other threads must be done with their pools
    // by now.
    current_pool = nullptr;
    ScopedLock hold(pool_list_lock);
    if (!pool_list)
        return;
    Allocator& allocator = pool_list->allocator();
    for (ThreadTempPool* pool : *pool_list)
        delete_object(allocator, pool);
    pool_list->~PoolList();
    pool_list = nullptr;
}

} // namespace korvalin
