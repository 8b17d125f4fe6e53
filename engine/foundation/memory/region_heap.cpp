#include "foundation/memory/region_heap.h"

#include <cstdlib>
#include <new>

namespace korvalin {

// A boundary-tag word. A block's owner may read its size (usable_size) without the heap's lock
// while the heap, under the lock, sets a flag bit in the same word or rewrites the size word
// before it because a neighbour changed; each word is therefore read and written whole, as a
// relaxed atomic, which costs plain loads and stores.
class TagWord {
public:
    operator u64() const { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }
    TagWord& operator=(u64 value) {
        __atomic_store_n(&value_, value, __ATOMIC_RELAXED);
        return *this;
    }
    TagWord& operator=(const TagWord& other) { return *this = u64(other); }
    TagWord& operator|=(u64 bits) { return *this = u64(*this) | bits; }
    TagWord& operator&=(u64 bits) { return *this = u64(*this) & bits; }

private:
    u64 value_;
};

// Every chunk starts with two words: the size of the previous chunk (meaningful only while that
// chunk is free) and this chunk's size with its flag bits. A free chunk's links follow.
struct HeapChunk {
    TagWord prev_size;
    TagWord head;
    HeapChunk* next;
    HeapChunk* prev;
};

// Free chunks of 256 bytes and more: nodes of a bitwise trie keyed on the size. Chunks of a size
// already in the trie hang in a ring off its node and have no parent or children.
struct HeapTreeChunk : HeapChunk {
    HeapTreeChunk* child[2];
    HeapTreeChunk* parent; // null for the root of a bin and for ring members
    u32 bin;
};

namespace {

constexpr u64 word = 8;
constexpr u64 alignment_mask = 7;
constexpr u64 chunk_overhead = word;
constexpr u64 direct_overhead = 2 * word;
constexpr u64 min_chunk = 32;
constexpr u64 max_request = u64(0) - (min_chunk << 2);
constexpr u64 min_request = min_chunk - chunk_overhead - 1;
constexpr u64 previous_in_use = 1;
constexpr u64 in_use = 2;
constexpr u64 in_use_bits = previous_in_use | in_use;
constexpr u64 flag_bits = 7;
// In prev_size of a chunk that has a region of its own, beside the offset of the chunk in it.
constexpr u64 direct_bit = 1;
// The same fact in the chunk's own head, for readers without the lock: prev_size of an ordinary
// chunk is its neighbour's to write (the neighbour's payload while it is in use), so only the
// head tells such a reader reliably what kind of chunk it holds.
constexpr u64 direct_head = 4;
constexpr u64 fence_head = in_use_bits | word;
constexpr u32 small_shift = 3;
constexpr u32 tree_shift = 8;
constexpr u32 bin_count = 32;
constexpr u64 min_large = u64(1) << tree_shift;
constexpr u64 max_small_request = min_large - 1 - alignment_mask - chunk_overhead;
constexpr u64 fence_pad = 4 * word;
constexpr u64 heap_magic = 0x58585858;
constexpr u32 flag_direct_regions = 1;
constexpr u32 flag_noncontiguous = 4;
constexpr u32 segment_from_region = 1;
constexpr u32 segment_external = 8;

constexpr u64 pad_request(u64 bytes) {
    return (bytes + chunk_overhead + alignment_mask) & ~alignment_mask;
}
constexpr u64 segment_record_size = pad_request(sizeof(HeapSegment));
// Room kept after the top chunk so that a segment record and its fences fit when a new segment
// has to be started.
constexpr u64 top_foot = segment_record_size + min_chunk;
static_assert(top_foot == 72);

u64 request_size(u64 bytes) {
    return bytes < min_request ? min_chunk : pad_request(bytes);
}

u64 align_offset(uintptr_t address) {
    return (address & alignment_mask) == 0 ? 0
                                           : (word - (address & alignment_mask)) & alignment_mask;
}

// The smallest multiple of the granularity strictly above x.
u64 granularity_align(u64 x) {
    return (x + RegionHeap::granularity) & ~(RegionHeap::granularity - 1);
}

HeapChunk* at(const void* base, u64 offset) {
    return reinterpret_cast<HeapChunk*>(reinterpret_cast<uintptr_t>(base) + offset);
}
u8* bytes_of(const void* pointer) {
    return reinterpret_cast<u8*>(const_cast<void*>(pointer));
}
void* payload(const HeapChunk* chunk) {
    return bytes_of(chunk) + 2 * word;
}
HeapChunk* chunk_of(const void* pointer) {
    return at(pointer, u64(0) - 2 * word);
}
HeapChunk* align_as_chunk(const u8* base) {
    return at(base, align_offset(reinterpret_cast<uintptr_t>(base) + 2 * word));
}

u64 chunk_size(const HeapChunk* chunk) {
    return chunk->head & ~flag_bits;
}
bool is_in_use(const HeapChunk* chunk) {
    return chunk->head & in_use;
}
bool is_prev_in_use(const HeapChunk* chunk) {
    return chunk->head & previous_in_use;
}
bool is_direct(const HeapChunk* chunk) {
    return chunk->head & direct_head;
}

// In use, keeping its previous-in-use bit; the next chunk learns that this one is in use.
void mark_in_use(HeapChunk* chunk, u64 size) {
    chunk->head = (chunk->head & previous_in_use) | size | in_use;
    at(chunk, size)->head |= previous_in_use;
}
// In use after a chunk in use; the next chunk learns that this one is in use.
void mark_in_use_after_used(HeapChunk* chunk, u64 size) {
    chunk->head = size | in_use_bits;
    at(chunk, size)->head |= previous_in_use;
}
// In use after a chunk in use; the next chunk's header is written by the caller.
void set_used_head(HeapChunk* chunk, u64 size) {
    chunk->head = size | in_use_bits;
}
// Free after a chunk in use, with its size repeated at its end for the next chunk's benefit.
void set_free(HeapChunk* chunk, u64 size) {
    chunk->head = size | previous_in_use;
    at(chunk, size)->prev_size = size;
}
void set_free_before(HeapChunk* chunk, u64 size, HeapChunk* next) {
    next->head &= ~previous_in_use;
    set_free(chunk, size);
}

u32 bit(u32 index) {
    return 1u << index;
}
u32 lowest_bit_index(u32 bits) {
    return u32(__builtin_ctz(bits));
}
u32 bits_above(u32 one_bit) {
    return (one_bit << 1) | (0u - (one_bit << 1));
}

// Each bin covers half a power of two: bins 2k and 2k + 1 split [2^(k+8), 2^(k+9)).
u32 tree_index(u64 size) {
    u64 x = size >> tree_shift;
    if (x == 0)
        return 0;
    if (x > 0xffff)
        return bin_count - 1;
    u32 k = 63 - u32(__builtin_clzll(x));
    return (k << 1) + u32((size >> (k + tree_shift - 1)) & 1);
}

// Shift that brings the first size bit below the bin's own range to the top of the word.
u32 tree_key_shift(u32 index) {
    return index == bin_count - 1 ? 0 : 63 - ((index >> 1) + tree_shift - 2);
}

HeapTreeChunk* as_tree(HeapChunk* chunk) {
    return static_cast<HeapTreeChunk*>(chunk);
}
HeapTreeChunk* leftmost_child(const HeapTreeChunk* node) {
    return node->child[0] ? node->child[0] : node->child[1];
}

// Walks down the left edge of a trie from node and keeps the closest fit seen.
void closest_on_left_edge(HeapTreeChunk* node, u64 needed, HeapTreeChunk*& best, u64& rest) {
    for (; node; node = leftmost_child(node)) {
        u64 left = chunk_size(node) - needed;
        if (left < rest) {
            rest = left;
            best = node;
        }
    }
}

bool segment_holds(const HeapSegment* segment, const void* address) {
    return bytes_of(address) >= segment->base && bytes_of(address) < segment->base + segment->size;
}

[[noreturn]] void heap_corrupted() {
    std::abort();
}

} // namespace

static_assert(pad_request(sizeof(RegionHeap)) + top_foot == 1008);

RegionHeap* RegionHeap::create(void* base, u64 capacity, GetRegion get_region,
                               ReleaseRegion release_region, void* user) {
    constexpr u64 header = pad_request(sizeof(RegionHeap));
    u8* start = static_cast<u8*>(base);
    HeapChunk* header_chunk = align_as_chunk(start);
    u64 offset = u64(bytes_of(header_chunk) - start);
    if (!base || capacity <= offset + header + top_foot ||
        capacity >= u64(0) - (header + top_foot + granularity))
        return nullptr;

    RegionHeap* heap = new (payload(header_chunk)) RegionHeap();
    header_chunk->head = header | in_use_bits;
    heap->segments_ = {start, capacity, nullptr, segment_external};
    heap->least_address_ = start;
    heap->footprint_ = capacity;
    heap->max_footprint_ = capacity;
    heap->magic_ = heap_magic;
    heap->flags_ = flag_direct_regions | flag_noncontiguous;
    for (u32 i = 0; i < bin_count; ++i) {
        HeapChunk* bin = heap->small_bin(i);
        bin->next = bin;
        bin->prev = bin;
    }
    heap->get_region_ = get_region;
    heap->release_region_ = release_region;
    heap->user_ = user;
    HeapChunk* first = at(header_chunk, header);
    heap->init_top(first, u64(start + capacity - bytes_of(first)) - top_foot);
    return heap;
}

u64 RegionHeap::destroy() {
    u64 released = 0;
    HeapSegment* segment = &segments_;
    while (segment) {
        // The record of every segment but the newest lies inside the segment it describes.
        u8* base = segment->base;
        u64 size = segment->size;
        u32 flags = segment->flags;
        segment = segment->next;
        if ((flags & segment_from_region) && release_region_(base, size, user_) == 0)
            released += size;
    }
    magic_ = 0;
    return released;
}

bool RegionHeap::address_ok(const void* address) const {
    return bytes_of(address) >= least_address_;
}

HeapChunk* RegionHeap::small_bin(u32 index) {
    return reinterpret_cast<HeapChunk*>(&small_bins_[index * 2]);
}

const HeapChunk* RegionHeap::small_bin(u32 index) const {
    return reinterpret_cast<const HeapChunk*>(&small_bins_[index * 2]);
}

void RegionHeap::insert_small(HeapChunk* chunk, u64 size) {
    u32 index = u32(size >> small_shift);
    HeapChunk* bin = small_bin(index);
    HeapChunk* first = bin;
    if (!(small_map_ & bit(index)))
        small_map_ |= bit(index);
    else if (address_ok(bin->next))
        first = bin->next;
    else
        heap_corrupted();
    bin->next = chunk;
    first->prev = chunk;
    chunk->next = first;
    chunk->prev = bin;
}

void RegionHeap::unlink_small(HeapChunk* chunk, u64 size) {
    u32 index = u32(size >> small_shift);
    HeapChunk* bin = small_bin(index);
    HeapChunk* after = chunk->next;
    HeapChunk* before = chunk->prev;
    if ((after != bin && !address_ok(after)) || (before != bin && !address_ok(before)) ||
        after->prev != chunk || before->next != chunk)
        heap_corrupted();
    after->prev = before;
    before->next = after;
    if (after == before)
        small_map_ &= ~bit(index);
}

void RegionHeap::insert_large(HeapTreeChunk* chunk, u64 size) {
    u32 index = tree_index(size);
    chunk->bin = index;
    chunk->child[0] = nullptr;
    chunk->child[1] = nullptr;
    if (!(tree_map_ & bit(index))) {
        tree_map_ |= bit(index);
        tree_bins_[index] = chunk;
        chunk->parent = nullptr;
        chunk->next = chunk;
        chunk->prev = chunk;
        return;
    }
    HeapTreeChunk* node = tree_bins_[index];
    u64 key = size << tree_key_shift(index);
    for (;;) {
        if (!address_ok(node))
            heap_corrupted();
        if (chunk_size(node) == size) {
            HeapChunk* after = node->next;
            if (!address_ok(after))
                heap_corrupted();
            node->next = chunk;
            after->prev = chunk;
            chunk->next = after;
            chunk->prev = node;
            chunk->parent = nullptr;
            return;
        }
        HeapTreeChunk** slot = &node->child[key >> 63];
        key <<= 1;
        if (!*slot) {
            *slot = chunk;
            chunk->parent = node;
            chunk->next = chunk;
            chunk->prev = chunk;
            return;
        }
        node = *slot;
    }
}

void RegionHeap::unlink_large(HeapTreeChunk* chunk) {
    HeapTreeChunk* parent = chunk->parent;
    bool in_trie = parent || tree_bins_[chunk->bin] == chunk;
    HeapTreeChunk* replacement;
    if (chunk->prev != chunk) {
        // Another chunk of the same size takes this one's place in the trie.
        HeapChunk* after = chunk->next;
        replacement = as_tree(chunk->prev);
        if (!address_ok(after) || after->prev != chunk || replacement->next != chunk)
            heap_corrupted();
        after->prev = replacement;
        replacement->next = after;
    } else {
        // A leaf of this node's subtree takes its place; the rightmost one found first.
        HeapTreeChunk** link = &chunk->child[1];
        replacement = *link;
        if (!replacement) {
            link = &chunk->child[0];
            replacement = *link;
        }
        if (replacement) {
            for (;;) {
                HeapTreeChunk** below = &replacement->child[1];
                if (!*below)
                    below = &replacement->child[0];
                if (!*below)
                    break;
                link = below;
                replacement = *below;
            }
            if (!address_ok(replacement))
                heap_corrupted();
            *link = nullptr;
        }
    }
    if (!in_trie)
        return;
    if (tree_bins_[chunk->bin] == chunk) {
        tree_bins_[chunk->bin] = replacement;
        if (!replacement)
            tree_map_ &= ~bit(chunk->bin);
    } else {
        if (!address_ok(parent))
            heap_corrupted();
        parent->child[parent->child[0] == chunk ? 0 : 1] = replacement;
    }
    if (replacement) {
        replacement->parent = parent;
        for (int side = 0; side < 2; ++side) {
            if (HeapTreeChunk* child = chunk->child[side]) {
                replacement->child[side] = child;
                child->parent = replacement;
            }
        }
    }
}

void RegionHeap::insert_chunk(HeapChunk* chunk, u64 size) {
    if (size < min_large)
        insert_small(chunk, size);
    else
        insert_large(as_tree(chunk), size);
}

void RegionHeap::unlink_chunk(HeapChunk* chunk, u64 size) {
    if (size < min_large)
        unlink_small(chunk, size);
    else
        unlink_large(as_tree(chunk));
}

void RegionHeap::replace_victim(HeapChunk* chunk, u64 size) {
    if (victim_size_ != 0)
        insert_chunk(victim_, victim_size_);
    victim_ = chunk;
    victim_size_ = size;
}

void RegionHeap::init_top(HeapChunk* chunk, u64 size) {
    u64 offset = align_offset(reinterpret_cast<uintptr_t>(payload(chunk)));
    chunk = at(chunk, offset);
    size -= offset;
    top_ = chunk;
    top_size_ = size;
    chunk->head = size | previous_in_use;
    at(chunk, size)->head = top_foot;
    trim_check_ = trim_threshold;
}

// Serves the request from the start of a trie chunk; a remainder too small to be a chunk stays
// with the block.
void* RegionHeap::carve_tree_chunk(HeapTreeChunk* chunk, u64 needed, u64 rest,
                                   bool rest_becomes_victim) {
    HeapChunk* remainder = at(chunk, needed);
    if (!address_ok(chunk) || bytes_of(remainder) <= bytes_of(chunk))
        heap_corrupted();
    unlink_large(chunk);
    if (rest < min_chunk) {
        mark_in_use_after_used(chunk, rest + needed);
    } else {
        set_used_head(chunk, needed);
        set_free(remainder, rest);
        if (rest_becomes_victim)
            replace_victim(remainder, rest);
        else
            insert_chunk(remainder, rest);
    }
    return payload(chunk);
}

// A small request met by no exact bin: the best fit among the smallest non-empty tree bin.
void* RegionHeap::take_from_trees_small(u64 needed) {
    HeapTreeChunk* best = nullptr;
    u64 rest = ~u64(0);
    closest_on_left_edge(tree_bins_[lowest_bit_index(tree_map_)], needed, best, rest);
    return carve_tree_chunk(best, needed, rest, true);
}

// A large request: the best fit in the trie of its size, else the smallest chunk of the next
// non-empty bin; null when the designated victim fits better or nothing fits.
void* RegionHeap::take_from_trees_large(u64 needed) {
    HeapTreeChunk* best = nullptr;
    u64 rest = u64(0) - needed;
    u32 index = tree_index(needed);
    HeapTreeChunk* node = tree_bins_[index];
    if (node) {
        u64 key = needed << tree_key_shift(index);
        HeapTreeChunk* deepest_right = nullptr; // the deepest right subtree not taken
        for (;;) {
            u64 left = chunk_size(node) - needed;
            if (left < rest) {
                best = node;
                rest = left;
                if (rest == 0)
                    break;
            }
            HeapTreeChunk* right = node->child[1];
            node = node->child[key >> 63];
            if (right && right != node)
                deepest_right = right;
            if (!node) {
                node = deepest_right;
                break;
            }
            key <<= 1;
        }
    }
    if (!node && !best) {
        u32 larger = bits_above(bit(index)) & tree_map_;
        if (larger)
            node = tree_bins_[lowest_bit_index(larger)];
    }
    closest_on_left_edge(node, needed, best, rest);
    if (!best || rest >= victim_size_ - needed)
        return nullptr;
    return carve_tree_chunk(best, needed, rest, false);
}

void* RegionHeap::take_from_top(u64 chunk_size_needed) {
    HeapChunk* chunk = top_;
    top_size_ -= chunk_size_needed;
    top_ = at(chunk, chunk_size_needed);
    top_->head = top_size_ | previous_in_use;
    set_used_head(chunk, chunk_size_needed);
    return payload(chunk);
}

void* RegionHeap::allocate(u64 bytes) {
    if (magic_ != heap_magic)
        heap_corrupted();
    u64 needed;
    if (bytes <= max_small_request) {
        needed = request_size(bytes);
        u32 index = u32(needed >> small_shift);
        u32 small_bits = small_map_ >> index;
        if (small_bits & 3) {
            // This bin or the next: either fits with no remainder worth keeping.
            index += ~small_bits & 1;
            HeapChunk* chunk = small_bin(index)->next;
            u64 size = u64(index) << small_shift;
            unlink_small(chunk, size);
            mark_in_use_after_used(chunk, size);
            return payload(chunk);
        }
        if (needed > victim_size_) {
            if (small_bits) {
                u32 larger = (small_bits << index) & bits_above(bit(index));
                u32 found = lowest_bit_index(larger);
                HeapChunk* chunk = small_bin(found)->next;
                u64 size = u64(found) << small_shift;
                unlink_small(chunk, size);
                u64 rest = size - needed;
                if (rest < min_chunk) {
                    mark_in_use_after_used(chunk, size);
                } else {
                    set_used_head(chunk, needed);
                    HeapChunk* remainder = at(chunk, needed);
                    set_free(remainder, rest);
                    replace_victim(remainder, rest);
                }
                return payload(chunk);
            }
            if (tree_map_) {
                if (void* block = take_from_trees_small(needed))
                    return block;
            }
        }
    } else if (bytes >= max_request) {
        needed = ~u64(0); // nothing can serve it; falls through to a failing grow
    } else {
        needed = pad_request(bytes);
        if (tree_map_) {
            if (void* block = take_from_trees_large(needed))
                return block;
        }
    }

    if (needed <= victim_size_) {
        HeapChunk* chunk = victim_;
        u64 rest = victim_size_ - needed;
        if (rest >= min_chunk) {
            victim_ = at(chunk, needed);
            victim_size_ = rest;
            set_free(victim_, rest);
            set_used_head(chunk, needed);
        } else {
            u64 whole = victim_size_;
            victim_ = nullptr;
            victim_size_ = 0;
            mark_in_use_after_used(chunk, whole);
        }
        return payload(chunk);
    }
    if (needed < top_size_)
        return take_from_top(needed);
    return grow(needed);
}

void* RegionHeap::allocate_direct(u64 chunk_size_needed) {
    u64 size = granularity_align(chunk_size_needed + 6 * word + alignment_mask);
    u8* base = size > chunk_size_needed ? obtain_region(size) : nullptr;
    if (!base)
        return nullptr;
    u64 offset = align_offset(reinterpret_cast<uintptr_t>(base) + 2 * word);
    u64 size_in_chunk = size - offset - fence_pad;
    HeapChunk* chunk = at(base, offset);
    chunk->prev_size = offset | direct_bit;
    chunk->head = size_in_chunk | in_use | direct_head;
    at(chunk, size_in_chunk)->head = fence_head;
    at(chunk, size_in_chunk + word)->head = 0;
    if (base < least_address_)
        least_address_ = base;
    return payload(chunk);
}

u8* RegionHeap::obtain_region(u64 size) {
    void* region = get_region_(size, user_);
    if (region == region_failure())
        return nullptr;
    footprint_ += size;
    if (footprint_ > max_footprint_)
        max_footprint_ = footprint_;
    return static_cast<u8*>(region);
}

void* RegionHeap::grow(u64 chunk_size_needed) {
    if ((flags_ & flag_direct_regions) && chunk_size_needed >= direct_threshold) {
        if (void* block = allocate_direct(chunk_size_needed))
            return block;
    }
    u64 size = granularity_align(chunk_size_needed + top_foot + 1);
    u8* base = size > chunk_size_needed ? obtain_region(size) : nullptr;
    if (!base)
        return nullptr;

    HeapSegment* segment = &segments_;
    while (segment && base != segment->base + segment->size)
        segment = segment->next;
    if (segment && (segment->flags & segment_from_region) && segment_holds(segment, top_)) {
        // Right after the segment that holds the top: the top grows into it.
        segment->size += size;
        init_top(top_, top_size_ + size);
    } else {
        if (base < least_address_)
            least_address_ = base;
        segment = &segments_;
        while (segment && segment->base != base + size)
            segment = segment->next;
        if (segment && (segment->flags & segment_from_region)) {
            u8* old_base = segment->base;
            segment->base = base;
            segment->size += size;
            return prepend(base, old_base, chunk_size_needed);
        }
        add_segment(base, size);
    }
    if (chunk_size_needed < top_size_)
        return take_from_top(chunk_size_needed);
    return nullptr;
}

// The region ends where a segment begins: the request is served from its start and the rest
// joins the segment's first chunk.
void* RegionHeap::prepend(u8* new_base, u8* old_base, u64 chunk_size_needed) {
    HeapChunk* chunk = align_as_chunk(new_base);
    HeapChunk* old_first = align_as_chunk(old_base);
    HeapChunk* rest = at(chunk, chunk_size_needed);
    u64 rest_size = u64(bytes_of(old_first) - bytes_of(chunk)) - chunk_size_needed;
    set_used_head(chunk, chunk_size_needed);
    if (old_first == top_) {
        top_size_ += rest_size;
        top_ = rest;
        rest->head = top_size_ | previous_in_use;
    } else if (old_first == victim_) {
        victim_size_ += rest_size;
        victim_ = rest;
        set_free(rest, victim_size_);
    } else {
        if (!is_in_use(old_first)) {
            u64 size = chunk_size(old_first);
            unlink_chunk(old_first, size);
            old_first = at(old_first, size);
            rest_size += size;
        }
        set_free_before(rest, rest_size, old_first);
        insert_chunk(rest, rest_size);
    }
    return payload(chunk);
}

// A region that touches nothing becomes the newest segment with the top at its start. The old
// segment's record is written at its own end, behind fences, and what is left of the old top
// becomes an ordinary free chunk.
void RegionHeap::add_segment(u8* base, u64 size) {
    HeapChunk* old_top = top_;
    HeapSegment* old_segment = segment_holding(old_top);
    if (!old_segment)
        heap_corrupted();
    u8* old_end = old_segment->base + old_segment->size;
    u8* raw = old_end - (segment_record_size + 4 * word + alignment_mask);
    u8* aligned = raw + align_offset(reinterpret_cast<uintptr_t>(raw) + 2 * word);
    u8* record_at = aligned < bytes_of(old_top) + min_chunk ? bytes_of(old_top) : aligned;
    HeapChunk* record_chunk = at(record_at, 0);
    HeapSegment* record = static_cast<HeapSegment*>(payload(record_chunk));

    init_top(at(base, 0), size - top_foot);
    set_used_head(record_chunk, segment_record_size);
    *record = segments_;
    segments_ = {base, size, record, segment_from_region};

    HeapChunk* fence = at(record_chunk, segment_record_size);
    for (;;) {
        HeapChunk* after = at(fence, word);
        fence->head = fence_head;
        if (bytes_of(&after->head) >= old_end)
            break;
        fence = after;
    }
    if (record_at != bytes_of(old_top)) {
        u64 rest = u64(record_at - bytes_of(old_top));
        set_free_before(old_top, rest, at(old_top, rest));
        insert_chunk(old_top, rest);
    }
}

HeapSegment* RegionHeap::segment_holding(const void* address) {
    for (HeapSegment* segment = &segments_; segment; segment = segment->next) {
        if (segment_holds(segment, address))
            return segment;
    }
    return nullptr;
}

bool RegionHeap::holds_segment_record(const HeapSegment* segment) const {
    for (const HeapSegment* record = &segments_; record; record = record->next) {
        if (segment_holds(segment, record))
            return true;
    }
    return false;
}

void RegionHeap::free(void* pointer) {
    if (!pointer)
        return;
    if (magic_ != heap_magic)
        heap_corrupted();
    HeapChunk* chunk = chunk_of(pointer);
    if (!address_ok(chunk) || !is_in_use(chunk))
        heap_corrupted();
    u64 size = chunk_size(chunk);
    HeapChunk* next = at(chunk, size);
    if (!is_prev_in_use(chunk)) {
        u64 before = chunk->prev_size;
        if (before & direct_bit) {
            before &= ~direct_bit;
            size += before + fence_pad;
            if (release_region_(bytes_of(chunk) - before, size, user_) == 0)
                footprint_ -= size;
            return;
        }
        HeapChunk* previous = at(chunk, u64(0) - before);
        if (!address_ok(previous))
            heap_corrupted();
        size += before;
        chunk = previous;
        if (chunk != victim_) {
            unlink_chunk(chunk, before);
        } else if ((next->head & in_use_bits) == in_use_bits) {
            victim_size_ = size;
            set_free_before(chunk, size, next);
            return;
        }
    }
    if (bytes_of(next) <= bytes_of(chunk) || !is_prev_in_use(next))
        heap_corrupted();
    if (!is_in_use(next)) {
        if (next == top_) {
            top_size_ += size;
            top_ = chunk;
            chunk->head = top_size_ | previous_in_use;
            if (chunk == victim_) {
                victim_ = nullptr;
                victim_size_ = 0;
            }
            if (top_size_ > trim_check_)
                trim();
            return;
        }
        if (next == victim_) {
            victim_size_ += size;
            victim_ = chunk;
            set_free(chunk, victim_size_);
            return;
        }
        u64 next_size = chunk_size(next);
        size += next_size;
        unlink_chunk(next, next_size);
        set_free(chunk, size);
        if (chunk == victim_) {
            victim_size_ = size;
            return;
        }
    } else {
        set_free_before(chunk, size, next);
    }
    insert_chunk(chunk, size);
}

// Gives back the whole granules at the end of the top's segment, then every other segment that
// has become one free chunk. When nothing could be given back, trimming stops until the top is
// next rebuilt.
void RegionHeap::trim() {
    u64 released = 0;
    if (top_size_ > top_foot) {
        u64 extra = ((top_size_ - top_foot + (granularity - 1)) / granularity - 1) * granularity;
        HeapSegment* segment = segment_holding(top_);
        if (segment && (segment->flags & segment_from_region) && extra != 0 &&
            segment->size >= extra && !holds_segment_record(segment) &&
            release_region_(segment->base + segment->size - extra, extra, user_) == 0) {
            released = extra;
            segment->size -= extra;
            footprint_ -= extra;
            init_top(top_, top_size_ - extra);
        }
    }
    released += release_unused_segments();
    if (released == 0)
        trim_check_ = ~u64(0);
}

u64 RegionHeap::release_unused_segments() {
    u64 released = 0;
    HeapSegment* previous = &segments_;
    HeapSegment* segment = previous->next;
    while (segment) {
        u8* base = segment->base;
        u64 size = segment->size;
        HeapSegment* next = segment->next;
        if (segment->flags & segment_from_region) {
            HeapChunk* chunk = align_as_chunk(base);
            u64 free_size = chunk_size(chunk);
            if (!is_in_use(chunk) && bytes_of(chunk) + free_size >= base + size - top_foot) {
                if (chunk == victim_) {
                    victim_ = nullptr;
                    victim_size_ = 0;
                } else {
                    unlink_large(as_tree(chunk));
                }
                if (release_region_(base, size, user_) == 0) {
                    released += size;
                    footprint_ -= size;
                    segment = previous; // its record went with the segment
                    segment->next = next;
                } else {
                    insert_large(as_tree(chunk), free_size);
                }
            }
        }
        previous = segment;
        segment = next;
    }
    return released;
}

void* RegionHeap::allocate_aligned(u64 alignment, u64 bytes) {
    if (alignment <= word)
        return allocate(bytes);
    if (alignment > (u64(1) << 63))
        return nullptr;
    if (alignment < min_chunk)
        alignment = min_chunk;
    if (alignment & (alignment - 1)) {
        u64 power = 2 * word;
        while (power < alignment)
            power <<= 1;
        alignment = power;
    }
    if (bytes >= max_request - alignment)
        return nullptr;

    u64 needed = request_size(bytes);
    u8* block = static_cast<u8*>(allocate(needed + alignment + min_chunk - chunk_overhead));
    if (!block)
        return nullptr;
    HeapChunk* chunk = chunk_of(block);
    void* leader = nullptr;
    void* trailer = nullptr;
    if (reinterpret_cast<uintptr_t>(block) % alignment != 0) {
        // The first aligned spot that leaves room for a free chunk in front.
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + alignment - 1) & (0 - alignment);
        u8* spot = bytes_of(chunk_of(reinterpret_cast<void*>(aligned)));
        if (u64(spot - bytes_of(chunk)) < min_chunk)
            spot += alignment;
        HeapChunk* moved = at(spot, 0);
        u64 lead = u64(spot - bytes_of(chunk));
        u64 moved_size = chunk_size(chunk) - lead;
        if (is_direct(chunk)) {
            moved->prev_size = chunk->prev_size + lead;
            moved->head = moved_size | in_use | direct_head;
        } else {
            mark_in_use(moved, moved_size);
            mark_in_use(chunk, lead);
            leader = payload(chunk);
        }
        chunk = moved;
    }
    if (!is_direct(chunk)) {
        u64 size = chunk_size(chunk);
        if (size > needed + min_chunk) {
            HeapChunk* rest = at(chunk, needed);
            mark_in_use(chunk, needed);
            mark_in_use(rest, size - needed);
            trailer = payload(rest);
        }
    }
    free(leader);
    free(trailer);
    return payload(chunk);
}

u64 RegionHeap::usable_size(const void* pointer) {
    if (!pointer)
        return 0;
    const HeapChunk* chunk = chunk_of(pointer);
    if (!is_in_use(chunk))
        return 0;
    return chunk_size(chunk) - (is_direct(chunk) ? direct_overhead : chunk_overhead);
}

bool RegionHeap::verify_tree(const HeapTreeChunk* node, u32 bin, u64& count) const {
    u64 size = chunk_size(node);
    if (tree_index(size) != bin)
        return false;
    const HeapTreeChunk* member = node;
    do {
        if (chunk_size(member) != size || is_in_use(member) || member->bin != bin ||
            member->next->prev != member)
            return false;
        if (member != node && (member->parent || member->child[0] || member->child[1]))
            return false;
        if (++count > footprint_ / min_chunk)
            return false;
        member = as_tree(member->next);
    } while (member != node);
    for (const HeapTreeChunk* child : node->child) {
        if (child && (child->parent != node || !verify_tree(child, bin, count)))
            return false;
    }
    return true;
}

bool RegionHeap::verify() const {
    if (magic_ != heap_magic)
        return false;
    u64 free_chunks = 0;
    bool top_seen = false;
    bool victim_seen = victim_ == nullptr;
    for (const HeapSegment* segment = &segments_; segment; segment = segment->next) {
        const u8* end = segment->base + segment->size;
        const HeapChunk* chunk = align_as_chunk(segment->base);
        bool previous_free = false;
        while (bytes_of(chunk) + 2 * word <= end && chunk != top_ && chunk->head != fence_head) {
            u64 size = chunk_size(chunk);
            if (size < min_chunk || bytes_of(chunk) + size > end ||
                is_prev_in_use(chunk) == previous_free)
                return false;
            bool free_chunk = !is_in_use(chunk);
            if (free_chunk) {
                if (previous_free || at(chunk, size)->prev_size != size)
                    return false;
                if (chunk == victim_) {
                    if (size != victim_size_)
                        return false;
                    victim_seen = true;
                } else {
                    ++free_chunks;
                }
            }
            previous_free = free_chunk;
            chunk = at(chunk, size);
        }
        if (chunk == top_) {
            if (top_seen || previous_free || at(top_, top_size_)->head != top_foot)
                return false;
            top_seen = true;
        }
    }
    if (!top_seen || !victim_seen)
        return false;

    u64 binned = 0;
    for (u32 i = 0; i < bin_count; ++i) {
        const HeapChunk* bin = small_bin(i);
        bool marked = small_map_ & bit(i);
        if (marked == (bin->next == bin))
            return false;
        for (const HeapChunk* chunk = bin->next; chunk != bin; chunk = chunk->next) {
            if (chunk_size(chunk) != u64(i) << small_shift || is_in_use(chunk) ||
                chunk->next->prev != chunk || ++binned > free_chunks)
                return false;
        }
    }
    for (u32 i = 0; i < bin_count; ++i) {
        const HeapTreeChunk* root = tree_bins_[i];
        bool marked = tree_map_ & bit(i);
        if (marked != (root != nullptr) || (root && root->parent))
            return false;
        if (root && !verify_tree(root, i, binned))
            return false;
    }
    return binned == free_chunks;
}

} // namespace korvalin
