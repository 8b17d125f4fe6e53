#include "foundation/memory/heap_allocator.h"

#include "foundation/containers/array.h"
#include "foundation/memory/optional_lock.h"

#include <sanitizer/asan_interface.h>

namespace korvalin {

HeapAllocator::HeapAllocator(const char* name, Allocator& backing, u64 first_region_size,
                             bool locking)
    : Allocator(name), backing_(&backing), locking_(locking), lock_(Mutex::default_spin_count) {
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
    regions_[region_count_++] = {first_region_, first_region_size};
}

HeapAllocator::HeapAllocator(void* buffer, u64 buffer_size, bool locking)
    : Allocator(nullptr), locking_(locking), lock_(Mutex::default_spin_count) {
    OptionalLock hold(lock_, locking_);
    heap_ = RegionHeap::create(buffer, buffer_size, get_region, release_region, this);
    if (!heap_)
        return;
    first_region_ = static_cast<u8*>(buffer);
    regions_[region_count_++] = {first_region_, buffer_size};
}

HeapAllocator::~HeapAllocator() {
    OptionalLock hold(lock_, locking_);
    for (i32 i = 0; i < region_count_; ++i)
        ASAN_UNPOISON_MEMORY_REGION(regions_[i].base, regions_[i].size);
    if (heap_)
        heap_->destroy();
    heap_ = nullptr;
    // What is left besides the first region are blocks that had regions of their own and were
    // never freed.
    if (backing_) {
        for (i32 i = 0; i < region_count_; ++i)
            backing_->deallocate(regions_[i].base);
    }
    region_count_ = 0;
}

i32 HeapAllocator::find_region(const u8* base) const {
    for (i32 i = 0; i < region_count_; ++i) {
        if (regions_[i].base == base)
            return i;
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
    self.regions_[self.region_count_++] = {static_cast<u8*>(region.pointer), size};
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
        if (index < 0 || self.regions_[index].size > size - checked)
            return -1;
        checked += self.regions_[index].size;
    }
    for (u64 released = 0; released < size;) {
        i32 index = self.find_region(start + released);
        released += self.regions_[index].size;
        ASAN_UNPOISON_MEMORY_REGION(self.regions_[index].base, self.regions_[index].size);
        self.backing_->deallocate(self.regions_[index].base);
        self.regions_[index] = self.regions_[--self.region_count_];
    }
    return 0;
}

bool HeapAllocator::contains(const void* pointer) {
    OptionalLock hold(lock_, locking_);
    const u8* address = static_cast<const u8*>(pointer);
    for (i32 i = 0; i < region_count_; ++i) {
        if (address >= regions_[i].base && address < regions_[i].base + regions_[i].size)
            return true;
    }
    return false;
}

i32 HeapAllocator::region_count() {
    OptionalLock hold(lock_, locking_);
    return region_count_;
}

AllocResult HeapAllocator::allocate(u64 size, u32 alignment) {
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

u64 HeapAllocator::deallocate(void* pointer) {
    if (!pointer)
        return 0;
    OptionalLock hold(lock_, locking_);
    u64 size = RegionHeap::usable_size(pointer);
    // Under the address sanitizer a freed block stays unaddressable until the heap hands it out
    // again; the region heap, built without the sanitizer, keeps its records inside such blocks.
    ASAN_POISON_MEMORY_REGION(pointer, size);
    heap_->free(pointer);
    return size;
}

u64 HeapAllocator::allocated_size(void* pointer) {
    OptionalLock hold(lock_, locking_);
    return RegionHeap::usable_size(pointer);
}

u64 HeapAllocator::total_allocated() {
    OptionalLock hold(lock_, locking_);
    u64 total = 0;
    for (i32 i = 0; i < region_count_; ++i)
        total += regions_[i].size;
    return total;
}

void HeapAllocator::backing_allocators(Array<Allocator*>& out) {
    if (backing_)
        out.push_back(backing_);
}

} // namespace korvalin
