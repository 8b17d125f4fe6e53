// ComponentStore and ComponentRun: the records of one kind that many owners hold, kept densely in
// chunks of one store instead of one allocation per record. An owner takes one contiguous run of
// slots for all its records of the kind at once, constructs records in the slots it fills and gives
// the run back when it goes; freed runs are reused by later owners. A slot that was never filled
// (or whose record was destroyed) reads as absent: null through the run.
//
// Ownership: the store owns its chunks, from the allocator given at construction, and frees them
// when it is destroyed; every run must have been released by then (the records' destructors run
// only on release or destroy). A record never moves: its address is stable from construction to
// destruction, so others may keep pointers to it. A run is a view the owner keeps; it stays valid
// until the owner releases it.
//
// Threads: none of its own; one thread at a time, the owner's.
//
// Failure: acquire gives an empty run when its chunk cannot be allocated; the owner then has no
// slots of the kind. A freed run that the free list cannot take (its growth failed) stays unused
// until the store goes.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/allocator.h"
#include "foundation/types.h"

#include <cstring>
#include <new>
#include <utility>

namespace korvalin {

template <class T> class ComponentStore;

// Slots [0, used) belong to runs, taken or free; the rest has never been handed out since the
// last release at the end of the chunk.
template <class T> struct ComponentChunk {
    ComponentChunk* next;
    T* records; // capacity slots, raw until a record is constructed there
    u8* live;   // one byte per slot: 1 while a record lives there
    u32 capacity;
    u32 used;
};

// An owner's slots of one kind: count slots from first in one chunk. Reads give the record of a
// slot or null for an absent one.
template <class T> class ComponentRun {
public:
    class Iterator {
    public:
        Iterator(const ComponentRun* run, u32 index) : run_(run), index_(index) {}
        T* operator*() const { return (*run_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const ComponentRun* run_;
        u32 index_;
    };

    ComponentRun() = default;

    u32 size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T* operator[](u32 index) const {
        u32 slot = first_ + index;
        return chunk_->live[slot] ? chunk_->records + slot : nullptr;
    }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

private:
    friend class ComponentStore<T>;
    ComponentRun(ComponentChunk<T>* chunk, u32 first, u32 count)
        : chunk_(chunk), first_(first), count_(count) {}

    ComponentChunk<T>* chunk_ = nullptr;
    u32 first_ = 0;
    u32 count_ = 0;
};

template <class T> class ComponentStore {
public:
    explicit ComponentStore(Allocator& allocator) : allocator_(&allocator), free_(allocator) {}
    ~ComponentStore() {
        while (chunks_) {
            ComponentChunk<T>* next = chunks_->next;
            allocator_->deallocate(chunks_);
            chunks_ = next;
        }
    }
    ComponentStore(const ComponentStore&) = delete;
    ComponentStore& operator=(const ComponentStore&) = delete;

    // count absent slots in one run: the smallest free run that fits, else the room at the end of
    // a chunk, else a new chunk (one allocation). Empty for a count of 0 or without memory.
    ComponentRun<T> acquire(u32 count) {
        if (count == 0)
            return {};
        i32 best = -1;
        for (u32 i = 0; i < free_.size(); ++i) {
            if (free_[i].count >= count && (best < 0 || free_[i].count < free_[u32(best)].count))
                best = i32(i);
        }
        if (best >= 0) {
            Free& run = free_[u32(best)];
            ComponentRun<T> taken(run.chunk, run.first, count);
            run.first += count;
            run.count -= count;
            if (run.count == 0)
                remove_free(u32(best));
            return taken;
        }
        for (ComponentChunk<T>* chunk = chunks_; chunk; chunk = chunk->next) {
            if (chunk->capacity - chunk->used >= count) {
                ComponentRun<T> taken(chunk, chunk->used, count);
                chunk->used += count;
                return taken;
            }
        }
        // Chunks grow with the store, so a world of few units keeps little and a crowded one
        // allocates seldom.
        u32 capacity = total_capacity_ < max_chunk_slots() ? total_capacity_ : max_chunk_slots();
        ComponentChunk<T>* chunk = make_chunk(capacity > count ? capacity : count);
        if (!chunk)
            return {};
        chunk->used = count;
        return {chunk, 0, count};
    }

    // Constructs the record of slot index of run, which must be absent, from args.
    template <class... Args> T* construct(const ComponentRun<T>& run, u32 index, Args&&... args) {
        u32 slot = run.first_ + index;
        T* record = new (run.chunk_->records + slot) T(std::forward<Args>(args)...);
        run.chunk_->live[slot] = 1;
        return record;
    }

    // Destroys the record of slot index; the slot reads as absent from then on. An absent slot is
    // left alone.
    void destroy(const ComponentRun<T>& run, u32 index) {
        u32 slot = run.first_ + index;
        if (!run.chunk_->live[slot])
            return;
        run.chunk_->live[slot] = 0;
        run.chunk_->records[slot].~T();
    }

    // Destroys the run's records, first slot first, and frees its slots for later runs; run is
    // empty afterwards.
    void release(ComponentRun<T>& run) {
        if (run.count_ == 0)
            return;
        for (u32 i = 0; i < run.count_; ++i)
            destroy(run, i);
        ComponentChunk<T>* chunk = run.chunk_;
        Free merged{chunk, run.first_, run.count_};
        run = {};
        // Free runs never touch, so the freed run joins at most one on each side.
        for (u32 i = 0; i < free_.size();) {
            const Free& other = free_[i];
            if (other.chunk == chunk && (other.first + other.count == merged.first ||
                                         merged.first + merged.count == other.first)) {
                merged.first = other.first < merged.first ? other.first : merged.first;
                merged.count += other.count;
                remove_free(i);
                continue;
            }
            ++i;
        }
        if (merged.first + merged.count == chunk->used) {
            chunk->used = merged.first;
            if (chunk->used == 0 && chunks_->next)
                free_chunk(chunk);
            return;
        }
        free_.push_back(merged);
    }

    // Calls visit(T&) for every live record, chunk by chunk in slot order.
    template <class Visit> void for_each(Visit&& visit) const {
        for (ComponentChunk<T>* chunk = chunks_; chunk; chunk = chunk->next) {
            for (u32 slot = 0; slot < chunk->used; ++slot) {
                if (chunk->live[slot])
                    visit(chunk->records[slot]);
            }
        }
    }

private:
    struct Free {
        ComponentChunk<T>* chunk;
        u32 first;
        u32 count;
    };

    // About 16 KiB of records at most in a chunk that is not made for one large run. Functions,
    // so that a store of a kind only declared can be a member.
    static constexpr u32 max_chunk_slots() {
        return sizeof(T) < 16384 ? u32(16384 / sizeof(T)) : 1;
    }
    static constexpr u32 chunk_alignment() {
        return alignof(T) > alignof(ComponentChunk<T>) ? u32(alignof(T))
                                                        : u32(alignof(ComponentChunk<T>));
    }
    static constexpr u64 align_up(u64 value, u64 alignment) {
        return (value + alignment - 1) / alignment * alignment;
    }

    // Header, records and live bytes in one block.
    ComponentChunk<T>* make_chunk(u32 capacity) {
        u64 records_at = align_up(sizeof(ComponentChunk<T>), alignof(T));
        u64 live_at = records_at + u64(capacity) * sizeof(T);
        auto* block =
            static_cast<u8*>(allocator_->allocate(live_at + capacity, chunk_alignment()).pointer);
        if (!block)
            return nullptr;
        auto* chunk = new (block) ComponentChunk<T>;
        chunk->records = reinterpret_cast<T*>(block + records_at);
        chunk->live = block + live_at;
        std::memset(chunk->live, 0, capacity);
        chunk->capacity = capacity;
        chunk->used = 0;
        chunk->next = chunks_;
        chunks_ = chunk;
        total_capacity_ += capacity;
        return chunk;
    }

    void free_chunk(ComponentChunk<T>* chunk) {
        ComponentChunk<T>** link = &chunks_;
        while (*link != chunk)
            link = &(*link)->next;
        *link = chunk->next;
        total_capacity_ -= chunk->capacity;
        allocator_->deallocate(chunk);
    }

    void remove_free(u32 index) {
        free_[index] = free_[free_.size() - 1];
        free_.pop_back();
    }

    Allocator* allocator_;
    ComponentChunk<T>* chunks_ = nullptr;
    u32 total_capacity_ = 0;
    PodArray<Free> free_;
};

} // namespace korvalin
