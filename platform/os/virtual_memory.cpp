#include "platform/os/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace korvalin::os {

namespace {

// The live regions by base, in an open-addressing table that grows by doubling: a commit reaches
// the C heap only when the count of live regions passes a new high, so the regions that a warm
// frame's temporary memory takes and gives back cost no heap allocation. The slots come straight
// from the C heap: if global operator new were ever routed into the engine's allocators, those
// would recurse into this layer. Bases are never 0, which marks an empty slot.
class RegionSizes {
public:
    // Records base's size (replacing one recorded); false when the table cannot grow.
    bool set(uintptr_t base, uint64_t size) {
        if ((count_ + 1) * 4 > capacity_ * 3 && !grow())
            return false;
        uint32_t i = home(base);
        while (slots_[i].base && slots_[i].base != base)
            i = (i + 1) & (capacity_ - 1);
        if (!slots_[i].base)
            ++count_;
        slots_[i] = {base, size};
        return true;
    }
    // base's size; 0 when it is not recorded.
    uint64_t get(uintptr_t base) const {
        int32_t i = find(base);
        return i < 0 ? 0 : slots_[i].size;
    }
    // Takes base out; its size, or 0 when it was not recorded.
    uint64_t take(uintptr_t base) {
        int32_t found = find(base);
        if (found < 0)
            return 0;
        uint64_t size = slots_[found].size;
        // Backward shift: each later entry of the probe run moves into the hole unless its home
        // lies cyclically after the hole, so that every entry stays reachable from its home.
        uint32_t mask = capacity_ - 1, hole = uint32_t(found), next = hole;
        for (;;) {
            next = (next + 1) & mask;
            if (!slots_[next].base)
                break;
            uint32_t wanted = home(slots_[next].base);
            bool stays = hole <= next ? (hole < wanted && wanted <= next)
                                      : (hole < wanted || wanted <= next);
            if (!stays) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = {0, 0};
        --count_;
        return size;
    }

private:
    struct Slot {
        uintptr_t base;
        uint64_t size;
    };

    uint32_t home(uintptr_t base) const {
        return uint32_t((uint64_t(base / virtual_memory_granularity) * 0x9E3779B97F4A7C15ull) >>
                        32) &
               (capacity_ - 1);
    }
    int32_t find(uintptr_t base) const {
        if (!capacity_)
            return -1;
        for (uint32_t i = home(base);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].base == base)
                return int32_t(i);
            if (!slots_[i].base)
                return -1;
        }
    }
    bool grow() {
        uint32_t capacity = capacity_ ? capacity_ * 2 : 256;
        auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        if (!slots)
            return false;
        Slot* old = slots_;
        uint32_t old_capacity = capacity_;
        slots_ = slots;
        capacity_ = capacity;
        count_ = 0;
        for (uint32_t i = 0; i < old_capacity; ++i) {
            if (old[i].base)
                set(old[i].base, old[i].size);
        }
        std::free(old);
        return true;
    }

    Slot* slots_ = nullptr;
    uint32_t capacity_ = 0; // a power of two, or 0
    uint32_t count_ = 0;
};

// Unmapping is the expensive half of a region's life (on a multi-core machine it flushes every
// core's TLB), and the allocators above give blocks back the moment they empty. So released
// regions of up to max_cached_region bytes are kept mapped, up to max_cached_bytes in all, and
// handed out again as they are: no allocator above promises zeroed memory, and filling a region
// nobody asked to be cleared would cost what the cache saves. A request takes the most recently
// kept region of its exact size, else the front of the smallest larger one, whose rest stays
// kept; when the cache is over its bounds, the regions kept longest are unmapped first.
// The count bound is high enough that even regions of one unit each reach the byte bound first:
// slot blocks are one unit, and a freed tree of small objects gives back thousands of them; with
// fewer kept, rebuilding such a tree faults every page in again.
constexpr uint64_t max_cached_region = 4u << 20;
constexpr uint64_t max_cached_bytes = 64u << 20;
constexpr int max_cached_count = int(max_cached_bytes / virtual_memory_granularity);

// Fresh regions of this many bytes have their pages brought in as they are mapped (see
// commit_region).
constexpr uint64_t populated_min = 1u << 20;
constexpr uint64_t populated_max = 64u << 20;

struct CachedRegion {
    uintptr_t base;
    uint64_t size;
};

struct Regions {
    std::mutex lock;
    RegionSizes sizes;
    CachedRegion cached[max_cached_count]; // oldest first
    int cached_count = 0;
    uint64_t cached_bytes = 0;
};

void forget_cached(Regions& record, int index) {
    record.cached_bytes -= record.cached[index].size;
    for (int i = index + 1; i < record.cached_count; ++i)
        record.cached[i - 1] = record.cached[i];
    --record.cached_count;
}

// Takes size bytes of kept regions; 0 when none will do. Called under the lock.
uintptr_t take_cached(Regions& record, uint64_t size) {
    int larger = -1;
    for (int i = record.cached_count - 1; i >= 0; --i) {
        const CachedRegion& region = record.cached[i];
        if (region.size == size) {
            uintptr_t base = region.base;
            forget_cached(record, i);
            return base;
        }
        if (region.size > size && (larger < 0 || region.size < record.cached[larger].size))
            larger = i;
    }
    if (larger < 0)
        return 0;
    CachedRegion& region = record.cached[larger];
    uintptr_t base = region.base;
    region.base += size;
    region.size -= size;
    record.cached_bytes -= size;
    return base;
}

// Keeps a released region, unmapping the oldest kept ones while the cache is over its bounds.
// Called under the lock.
void keep_cached(Regions& record, uintptr_t base, uint64_t size) {
    while (record.cached_count > 0 && (record.cached_count == max_cached_count ||
                                       record.cached_bytes + size > max_cached_bytes)) {
        munmap(reinterpret_cast<void*>(record.cached[0].base), record.cached[0].size);
        forget_cached(record, 0);
    }
    record.cached[record.cached_count++] = {base, size};
    record.cached_bytes += size;
}

// Never destroyed: regions may still be released while other static objects are torn down.
Regions& regions() {
    alignas(Regions) static unsigned char storage[sizeof(Regions)];
    static Regions* instance = new (storage) Regions();
    return *instance;
}

uint64_t system_page_size() {
    static const uint64_t size = uint64_t(sysconf(_SC_PAGESIZE));
    return size;
}

} // namespace

uint32_t virtual_memory_page_size() {
    uint64_t page = system_page_size();
    return uint32_t(page > virtual_memory_granularity ? page : virtual_memory_granularity);
}

void* commit_region(uint64_t size) {
    const uint64_t unit = virtual_memory_page_size();
    if (size == 0 || size > UINT64_MAX / 2)
        return nullptr;
    size = (size + unit - 1) / unit * unit;

    if (size <= max_cached_region) {
        Regions& record = regions();
        uintptr_t base = 0;
        {
            std::lock_guard<std::mutex> hold(record.lock);
            base = take_cached(record, size);
            if (base && !record.sizes.set(base, size)) {
                munmap(reinterpret_cast<void*>(base), size);
                return nullptr;
            }
        }
        if (base)
            return reinterpret_cast<void*>(base);
    }

    // mmap only promises the system page alignment, though a new mapping mostly lands right
    // below the last one and so on the granularity too: try that first, and otherwise map one
    // unit more and trim both ends.
    uintptr_t base = 0;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    if (uintptr_t(mapped) % unit == 0) {
        base = uintptr_t(mapped);
    } else {
        munmap(mapped, size);
        uint64_t span = size + unit;
        mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return nullptr;
        uintptr_t raw = uintptr_t(mapped);
        base = (raw + unit - 1) / unit * unit;
        if (base > raw)
            munmap(mapped, base - raw);
        uintptr_t tail = base + size;
        if (raw + span > tail)
            munmap(reinterpret_cast<void*>(tail), raw + span - tail);
    }

    // A large region is nearly always written whole soon after (an array or text that grew into
    // it copies itself over), and one fault per page costs several times what bringing the pages
    // in with one call does. Beyond a bound a region may be a reserve used in part, and is left to
    // fault as it is touched. A system without the call just leaves every region to fault.
    if (size >= populated_min && size <= populated_max)
        madvise(reinterpret_cast<void*>(base), size, MADV_POPULATE_WRITE);

    Regions& record = regions();
    std::lock_guard<std::mutex> hold(record.lock);
    if (!record.sizes.set(base, size)) {
        // A region the record cannot hold could never be released: give it back at once.
        munmap(reinterpret_cast<void*>(base), size);
        return nullptr;
    }
    return reinterpret_cast<void*>(base);
}

bool release_region(void* base) {
    Regions& record = regions();
    // The unmap happens under the lock: once it is done another thread may be given the same
    // address, and its record must not meet this one.
    std::lock_guard<std::mutex> hold(record.lock);
    uint64_t size = record.sizes.take(uintptr_t(base));
    if (!size)
        return false;
    if (size <= max_cached_region)
        keep_cached(record, uintptr_t(base), size);
    else
        munmap(base, size);
    return true;
}

uint64_t region_size(const void* base) {
    Regions& record = regions();
    std::lock_guard<std::mutex> hold(record.lock);
    return record.sizes.get(uintptr_t(base));
}

} // namespace korvalin::os
