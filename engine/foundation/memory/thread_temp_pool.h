// ThreadTempPool: a thread's scratch memory, handed out in chunks under marks and given back a
// mark at a time. Scoped temporary allocators (scoped_temp_allocator.h) open a mark on first
// overflow and release it when they end; a chunk goes back once no open mark can still use it.
//
// Mark serials count up from 0 and skip -1, which stands for no mark; serial a is later than b
// when it is 1 to 2^30 steps ahead of it, across the wrap.
//
// Ownership: the pool owns its chunks, which come from the backing (the page allocator), and the
// storage of its bookkeeping arrays (the default allocator). Destroying the pool gives back its
// spare chunks; chunks still held by open marks stay with the backing. Each thread's own pool is
// made on its first call of thread_temp_pool and lives until memory_shutdown frees every pool,
// those of threads that have ended included.
//
// Threads: a pool is used only by the thread it belongs to and takes no lock; only making a
// thread's pool touches shared state, under the pool list's lock.
//
// Failure: when the backing or the default allocator has no memory, allocate gives null and
// open_mark gives -1; nothing is recorded. Chunks start where the backing puts them, so an
// alignment above the backing's (65,536 for pages) is not met.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/allocator.h"

namespace korvalin {

constexpr i32 no_temp_mark = -1;

struct TempChunk {
    u8* base = nullptr;
    u64 size = 0; // as granted by the backing
    u64 used = 0; // bytes handed out from the start
    i32 first_mark = no_temp_mark;
    i32 last_mark = no_temp_mark;
};

// value rounded up to a multiple of alignment (at least 1). Any alignment is served; the common
// powers of two take a mask instead of a division, which would cost more than the rest of a
// scratch allocation.
inline u64 align_up(u64 value, u64 alignment) {
    if ((alignment & (alignment - 1)) == 0)
        return (value + alignment - 1) & ~(alignment - 1);
    return (value + alignment - 1) / alignment * alignment;
}

// True when serial a is later than serial b.
bool temp_mark_is_later(i32 a, i32 b);

class ThreadTempPool {
public:
    // Released chunks up to max_spare_chunks are kept for reuse instead of going back.
    ThreadTempPool(Allocator& backing, u64 min_chunk_size, u32 max_spare_chunks);
    ~ThreadTempPool();
    ThreadTempPool(const ThreadTempPool&) = delete;
    ThreadTempPool& operator=(const ThreadTempPool&) = delete;

    // Opens the next mark and returns its serial; no_temp_mark when it could not be recorded.
    i32 open_mark();
    // size bytes under an open mark, aligned within the chunk; null when no chunk could be had.
    u8* allocate(i32 mark, u64 size, u32 alignment);
    // Closes the mark and gives back, from the newest down, every chunk no open mark still uses.
    void release_mark(i32 mark);

    Allocator& backing() const { return *backing_; }
    const Array<TempChunk>& chunks() const { return chunks_; }
    const Array<TempChunk>& spare_chunks() const { return spare_chunks_; }
    const Array<i32>& open_marks() const { return open_marks_; }
    i32 next_mark() const { return next_mark_; }
    // Lets tests start the serials near the wrap.
    void set_next_mark(i32 mark) { next_mark_ = mark; }

private:
    TempChunk* add_chunk(i32 mark, u64 size);
    bool last_chunk_is_free() const;

    Allocator* backing_;
    i32 next_mark_ = 0;
    u64 min_chunk_size_;
    Array<TempChunk> chunks_;
    Array<i32> open_marks_;
    u32 max_spare_chunks_;
    Array<TempChunk> spare_chunks_;
};

// The calling thread's pool, made on first use over the page allocator. Null while the allocator
// set does not exist or when it has no memory for the pool.
ThreadTempPool* thread_temp_pool();

// Memory start-up: the list of every thread's pool keeps its storage in allocator.
void init_thread_temp_pools(Allocator& allocator);
// Memory teardown, once every other thread has ended: destroys every thread's pool, clears the
// calling thread's pointer and frees the list. Later calls of thread_temp_pool give null.
void release_thread_temp_pools();

} // namespace korvalin
