// RegionHeap: a boundary-tag heap whose state lives at the start of the first region it manages,
// and which asks its owner for further regions, and gives them back, through two callbacks.
//
// Blocks are 8-aligned (more on request) and carry an 8-byte header (16 for a block that has a
// region of its own). Free chunks under 256 bytes sit in 32 exact-size bins, larger ones in 32
// bitwise tries; the remainder of the last split serves the next small requests, and the top
// chunk at the end of the newest segment serves what no bin can. Requests of 256 KB or more that
// no free chunk serves get a region of their own. Regions are asked for in multiples of 2 MB, are
// joined to a segment they touch, and are given back when trimming finds them unused.
//
// Ownership: the heap owns no memory; the first region belongs to whoever created the heap and is
// never given back through the callbacks; every other region came from get_region and goes back
// through release_region. destroy gives back every region that is still a segment.
//
// Threads: no lock; the owner serialises every call.
//
// Failure: a request that cannot be served (get_region returns region_failure, or the request is
// 2^64 - 128 bytes or more) gives null. A free of an address below the heap's least address, of
// a chunk not in use, or a corrupted chunk or bin link met on the way ends the process.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct HeapChunk;
struct HeapTreeChunk;

struct HeapSegment {
    u8* base;
    u64 size;
    HeapSegment* next;
    u32 flags;
};

class RegionHeap {
public:
    // Returns the base of a new region of exactly size bytes, or region_failure.
    using GetRegion = void* (*)(u64 size, void* user);
    // Takes back a range made of regions it handed out; 0 when it did.
    using ReleaseRegion = i32 (*)(void* base, u64 size, void* user);

    static constexpr u64 granularity = 0x200000;
    static constexpr u64 direct_threshold = 0x40000;
    static constexpr u64 trim_threshold = 0x200000;

    static void* region_failure() { return reinterpret_cast<void*>(~uintptr_t(0)); }

    // Builds a heap inside [base, base + capacity); null when the capacity cannot hold the state
    // and an empty top chunk (1008 bytes or less).
    static RegionHeap* create(void* base, u64 capacity, GetRegion get_region,
                              ReleaseRegion release_region, void* user);
    // Gives back every segment that came from get_region; returns the bytes given back. Blocks
    // that have regions of their own are left to the owner. The heap is unusable afterwards.
    u64 destroy();

    void* allocate(u64 size);
    // Alignments of 8 or less are plain allocations; others are raised to at least 32 and to a
    // power of two.
    void* allocate_aligned(u64 alignment, u64 size);
    void free(void* pointer);
    // Bytes usable at a block in use; 0 for null or a free chunk.
    static u64 usable_size(const void* pointer);

    u64 footprint() const { return footprint_; }
    // Walks every segment and bin and checks the heap's invariants; false at the first breach.
    bool verify() const;

private:
    RegionHeap() = default;

    HeapChunk* small_bin(u32 index);
    const HeapChunk* small_bin(u32 index) const;
    void insert_small(HeapChunk* chunk, u64 size);
    void unlink_small(HeapChunk* chunk, u64 size);
    void insert_large(HeapTreeChunk* chunk, u64 size);
    void unlink_large(HeapTreeChunk* chunk);
    void insert_chunk(HeapChunk* chunk, u64 size);
    void unlink_chunk(HeapChunk* chunk, u64 size);
    void replace_victim(HeapChunk* chunk, u64 size);
    void* carve_tree_chunk(HeapTreeChunk* chunk, u64 needed, u64 rest, bool rest_becomes_victim);
    void* take_from_trees_small(u64 chunk_size);
    void* take_from_trees_large(u64 chunk_size);
    void init_top(HeapChunk* chunk, u64 size);
    void* take_from_top(u64 chunk_size);
    // Asks the owner for a region and counts it; null when refused.
    u8* obtain_region(u64 size);
    void* grow(u64 chunk_size);
    void* allocate_direct(u64 chunk_size);
    void* prepend(u8* new_base, u8* old_base, u64 chunk_size);
    void add_segment(u8* base, u64 size);
    HeapSegment* segment_holding(const void* address);
    bool holds_segment_record(const HeapSegment* segment) const;
    void trim();
    u64 release_unused_segments();
    bool address_ok(const void* address) const;
    bool verify_tree(const HeapTreeChunk* node, u32 bin, u64& count) const;

    // Bitmaps of the non-empty bins.
    u32 small_map_;
    u32 tree_map_;
    // The designated victim: the remainder of the last split, used first for small requests.
    u64 victim_size_;
    u64 top_size_;
    u8* least_address_;
    HeapChunk* victim_;
    HeapChunk* top_;
    // Top size above which a free trims; raised to the maximum after a trim that released nothing.
    u64 trim_check_;
    u64 magic_;
    // Bin i's circular list runs through a pseudo chunk whose links are entries 2i + 2 and 2i + 3.
    HeapChunk* small_bins_[33 * 2];
    HeapTreeChunk* tree_bins_[32];
    u64 footprint_;
    u64 max_footprint_;
    u32 flags_;
    HeapSegment segments_; // the newest segment, which holds the top chunk
    GetRegion get_region_;
    ReleaseRegion release_region_;
    void* user_;
};

} // namespace korvalin
