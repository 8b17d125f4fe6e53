#include "foundation/memory/heap_allocator.h"

#include "foundation/containers/array.h"
#include "foundation/memory/optional_lock.h"

#include <cstring>
#include <sanitizer/asan_interface.h>

namespace korvalin {

namespace {

// Size classes of the thread lists: four to each doubling from 1 KB to 64 KB.
constexpr u32 cache_classes = 25;
constexpr u32 cache_quantum = 256;
constexpr u64 smallest_cached = 1024;
constexpr u64 largest_cached = 65536;
// Blocks a list holds before half of them go back.
constexpr u32 cache_list_bound = 32;

constexpr u64 class_size(u32 index) {
    u64 octave = smallest_cached << (index / 4);
    return octave + octave * (index % 4) / 4;
}

struct ClassTables {
    // By size in quanta, rounded up: the smallest class at least that large.
    u8 for_request[largest_cached / cache_quantum + 1];
    // By usable size in quanta, rounded down: the largest class no larger (cache_classes: none).
    u8 for_block[largest_cached / cache_quantum + 1];
};

constexpr ClassTables make_class_tables() {
    ClassTables tables{};
    for (u32 quanta = 0; quanta <= largest_cached / cache_quantum; ++quanta) {
        u64 bytes = u64(quanta) * cache_quantum;
        u32 up = 0;
        while (up + 1 < cache_classes && class_size(up) < bytes)
            ++up;
        tables.for_request[quanta] = u8(up);
        u32 down = cache_classes;
        for (u32 i = 0; i < cache_classes && class_size(i) <= bytes; ++i)
            down = i;
        tables.for_block[quanta] = u8(down);
    }
    return tables;
}

constexpr ClassTables class_tables = make_class_tables();
static_assert(class_size(cache_classes - 1) == largest_cached);

u8* read_link(const u8* block) {
    u8* link;
    std::memcpy(&link, block, sizeof link);
    return link;
}

} // namespace

struct HeapAllocator::ThreadCache {
    struct List {
        u8* head; // last freed block; each links to the one freed before it
        u32 count;
        u32 unused;
    };
    List lists[cache_classes];
    u64 bytes; // usable bytes of the blocks in all lists
};

HeapAllocator::HeapAllocator(const char* name, Allocator& backing, u64 first_region_size,
                             bool locking, HeapCaching caching)
    : Allocator(name), backing_(&backing), locking_(locking) {
    if (locking && caching.thread_caches)
        thread_caches_.emplace(this, flush_exiting_thread);
    OptionalLock hold(lock_, locking_);
    AllocResult region = backing_->allocate(first_region_size, 4);
    if (!region.pointer)
        return;
    heap_ = RegionHeap::create(region.pointer, first_region_size, get_region, release_region, this);
    if (!heap_) {
        backing_->deallocate(region.pointer);
        return;
    }
    first_region_ = static_cast<u8*>(region.pointer);
    enter_region(first_region_, first_region_size);
}

HeapAllocator::HeapAllocator(void* buffer, u64 buffer_size, bool locking)
    : Allocator(nullptr), locking_(locking) {
    OptionalLock hold(lock_, locking_);
    heap_ = RegionHeap::create(buffer, buffer_size, get_region, release_region, this);
    if (!heap_)
        return;
    first_region_ = static_cast<u8*>(buffer);
    enter_region(first_region_, buffer_size);
}

HeapAllocator::~HeapAllocator() {
    // Blocks in the threads' lists go with their regions below.
    if (thread_caches_)
        thread_caches_->detach();
    OptionalLock hold(lock_, locking_);
    i32 used = regions_used_.load(std::memory_order_relaxed);
    for (i32 i = 0; i < used; ++i) {
        if (uintptr_t base = regions_[i].base.load(std::memory_order_relaxed))
            ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(base), regions_[i].size.load());
    }
    if (heap_)
        heap_->destroy();
    heap_ = nullptr;
    // What is left besides the first region are blocks that had regions of their own and were
    // never freed.
    for (i32 i = 0; i < used; ++i) {
        uintptr_t base = regions_[i].base.load(std::memory_order_relaxed);
        if (base && backing_)
            backing_->deallocate(reinterpret_cast<void*>(base));
        if (base)
            leave_region(i);
    }
}

// Reuses a free entry, so that the entries of held regions never move.
bool HeapAllocator::enter_region(u8* base, u64 size) {
    if (region_count_ == max_regions)
        return false;
    i32 used = regions_used_.load(std::memory_order_relaxed);
    i32 index = 0;
    while (index < used && regions_[index].base.load(std::memory_order_relaxed) != 0)
        ++index;
    regions_[index].size.store(size, std::memory_order_relaxed);
    regions_[index].base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    if (index == used)
        regions_used_.store(used + 1, std::memory_order_release);
    ++region_count_;
    count_granules(reinterpret_cast<uintptr_t>(base), size, true);
    return true;
}

void HeapAllocator::leave_region(i32 index) {
    count_granules(regions_[index].base.load(std::memory_order_relaxed),
                   regions_[index].size.load(std::memory_order_relaxed), false);
    regions_[index].base.store(0, std::memory_order_release);
    --region_count_;
    i32 used = regions_used_.load(std::memory_order_relaxed);
    while (used > 0 && regions_[used - 1].base.load(std::memory_order_relaxed) == 0)
        --used;
    regions_used_.store(used, std::memory_order_release);
}

void HeapAllocator::count_granules(uintptr_t base, u64 size, bool add) {
    u64 first = base / granule_bytes;
    u64 last = (base + size - 1) / granule_bytes;
    if (last - first >= granule_counts)
        last = first + granule_counts - 1;
    for (u64 granule = first; granule <= last; ++granule) {
        std::atomic<u8>& count = granule_regions_[granule % granule_counts];
        u8 value = count.load(std::memory_order_relaxed);
        if (value != 255)
            count.store(u8(add ? value + 1 : value - 1), std::memory_order_relaxed);
    }
}

i32 HeapAllocator::find_region(const u8* base) const {
    i32 used = regions_used_.load(std::memory_order_relaxed);
    for (i32 i = 0; i < used; ++i) {
        if (regions_[i].base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base))
            return base ? i : -1;
    }
    return -1;
}

void* HeapAllocator::get_region(u64 size, void* user) {
    HeapAllocator& self = *static_cast<HeapAllocator*>(user);
    if (!self.backing_ || self.region_count_ == max_regions)
        return RegionHeap::region_failure();
    AllocResult region = self.backing_->allocate(size, 4);
    if (!region.pointer)
        return RegionHeap::region_failure();
    self.enter_region(static_cast<u8*>(region.pointer), size);
    return region.pointer;
}

// The range must consist of whole regions of the table: giving back part of a region would leave
// the backing holding a region that nobody can free. Such a range is refused and nothing is given
// back, which the heap takes as a trim that did not happen.
i32 HeapAllocator::release_region(void* base, u64 size, void* user) {
    HeapAllocator& self = *static_cast<HeapAllocator*>(user);
    u8* start = static_cast<u8*>(base);
    for (u64 checked = 0; checked < size;) {
        i32 index = self.find_region(start + checked);
        if (index < 0)
            return -1;
        u64 region_size = self.regions_[index].size.load(std::memory_order_relaxed);
        if (region_size > size - checked)
            return -1;
        checked += region_size;
    }
    for (u64 released = 0; released < size;) {
        i32 index = self.find_region(start + released);
        u8* region = start + released;
        u64 region_size = self.regions_[index].size.load(std::memory_order_relaxed);
        released += region_size;
        ASAN_UNPOISON_MEMORY_REGION(region, region_size);
        self.leave_region(index);
        self.backing_->deallocate(region);
    }
    return 0;
}

// Without the lock. A block the heap handed out lies in a region that stays, in the same entry,
// while the block lives, so its granule's count stays above 0 and its entry reads whole. Any
// other pointer lies in no region held at any moment of the search; an entry read while it
// changes is read again, and one whose base reads the same before and after its size is a
// region that was held during the search.
bool HeapAllocator::contains(const void* pointer) const {
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    if (granule_regions_[(address / granule_bytes) % granule_counts].load(
            std::memory_order_relaxed) == 0)
        return false;
    i32 used = regions_used_.load(std::memory_order_acquire);
    for (i32 i = 0; i < used; ++i) {
        const Region& region = regions_[i];
        for (;;) {
            uintptr_t base = region.base.load(std::memory_order_acquire);
            if (base == 0)
                break;
            u64 size = region.size.load(std::memory_order_acquire);
            if (region.base.load(std::memory_order_acquire) != base)
                continue;
            if (address - base < size)
                return true;
            break;
        }
    }
    return false;
}

i32 HeapAllocator::region_count() {
    OptionalLock hold(lock_, locking_);
    return region_count_;
}

HeapAllocator::ThreadCache* HeapAllocator::thread_cache() {
    static_assert(sizeof(ThreadCache) <= per_thread_record_bytes);
    return thread_caches_ ? static_cast<ThreadCache*>(thread_caches_->record()) : nullptr;
}

AllocResult HeapAllocator::allocate(u64 size, u32 alignment) {
    if (size >= smallest_cached && size <= largest_cached) {
        if (ThreadCache* cache = thread_cache()) {
            u32 index = class_tables.for_request[(size + cache_quantum - 1) / cache_quantum];
            // A block made for the request is made the size of its class: freed, it then joins
            // the list that requests of its size look in, not the one below it.
            size = class_size(index);
            // An empty list borrows from the next four classes up (blocks up to twice the
            // class size, idle in the list anyway) before it goes to the shared heap.
            u32 last = index + 4 < cache_classes ? index + 4 : cache_classes - 1;
            while (index < last && !cache->lists[index].head)
                ++index;
            ThreadCache::List& list = cache->lists[index];
            u8* block = list.head;
            if (block && reinterpret_cast<uintptr_t>(block) % (alignment ? alignment : 1) == 0) {
                ASAN_UNPOISON_MEMORY_REGION(block, sizeof(u8*));
                list.head = read_link(block);
                --list.count;
                u64 usable = RegionHeap::usable_size(block);
                cache->bytes -= usable;
                ASAN_UNPOISON_MEMORY_REGION(block, usable);
                return {block, usable};
            }
        }
    }
    OptionalLock hold(lock_, locking_);
    if (!heap_)
        return {};
    void* block = heap_->allocate_aligned(alignment, size);
    if (!block)
        return {};
    u64 usable = RegionHeap::usable_size(block);
    ASAN_UNPOISON_MEMORY_REGION(block, usable);
    return {block, usable};
}

// Under the lock.
void HeapAllocator::free_locked(void* pointer, u64 usable) {
    // Under the address sanitizer a freed block stays unaddressable until the heap hands it out
    // again; the region heap, built without the sanitizer, keeps its records inside such blocks.
    ASAN_POISON_MEMORY_REGION(pointer, usable);
    heap_->free(pointer);
}

u64 HeapAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    // The block's own size word is read without the lock: see the region heap's tag words.
    u64 usable = RegionHeap::usable_size(pointer);
    if (usable >= smallest_cached && usable < largest_cached + cache_quantum) {
        if (ThreadCache* cache = thread_cache()) {
            u32 index = class_tables.for_block[usable / cache_quantum];
            ThreadCache::List& list = cache->lists[index];
            u8* block = static_cast<u8*>(pointer);
            std::memcpy(block, &list.head, sizeof list.head);
            ASAN_POISON_MEMORY_REGION(block, usable);
            list.head = block;
            cache->bytes += usable;
            if (++list.count > cache_list_bound)
                flush(*cache, index, cache_list_bound / 2);
            // Past the thread's bound every list gives back half its blocks.
            if (cache->bytes > heap_cache_bytes) {
                for (u32 i = 0; i < cache_classes; ++i)
                    flush(*cache, i, (cache->lists[i].count + 1) / 2);
            }
            return usable;
        }
    }
    OptionalLock hold(lock_, locking_);
    free_locked(pointer, usable);
    return usable;
}

void HeapAllocator::flush(ThreadCache& cache, u32 class_index, u32 count) {
    ThreadCache::List& list = cache.lists[class_index];
    if (count == 0 || !list.head)
        return;
    ShortLockHold hold(lock_);
    for (; count != 0 && list.head; --count) {
        u8* block = list.head;
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(u8*));
        list.head = read_link(block);
        --list.count;
        u64 usable = RegionHeap::usable_size(block);
        cache.bytes -= usable;
        free_locked(block, usable);
    }
}

void HeapAllocator::flush_exiting_thread(void* self, void* cache) {
    auto& heap = *static_cast<HeapAllocator*>(self);
    auto& lists = *static_cast<ThreadCache*>(cache);
    for (u32 i = 0; i < cache_classes; ++i)
        heap.flush(lists, i, lists.lists[i].count);
}

u64 HeapAllocator::allocated_size(void* pointer) {
    return RegionHeap::usable_size(pointer);
}

u64 HeapAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    u64 total = 0;
    i32 used = regions_used_.load(std::memory_order_relaxed);
    for (i32 i = 0; i < used; ++i) {
        if (regions_[i].base.load(std::memory_order_relaxed))
            total += regions_[i].size.load(std::memory_order_relaxed);
    }
    return total;
}

void HeapAllocator::backing_allocators(Array<Allocator*>& out) {
    if (backing_)
        out.push_back(backing_);
}

} // namespace korvalin
