// Inside the physics layer: a scene's table of the shape pairs its filter shader has answered,
// each with the answer (filter and pair flags) and the step that last saw the pair touch bounds.
//
// A pair is keyed by its two shapes in either order. The scene fills the table on its stepping
// thread and changes it on the main thread only between steps. Memory through the foundation.
#pragma once

#include "platform/physx/filtering.h"

#include <LinearMath/btAlignedObjectArray.h>
#include <LinearMath/btHashMap.h>

namespace korvalin::physx {

struct ShapePairKey {
    const Shape* low;
    const Shape* high;

    ShapePairKey(const Shape* a, const Shape* b) : low(a < b ? a : b), high(a < b ? b : a) {}
    unsigned int getHash() const {
        uint64_t bits = reinterpret_cast<uintptr_t>(low) * 0x9E3779B97F4A7C15ull ^
                        reinterpret_cast<uintptr_t>(high);
        return unsigned(bits ^ (bits >> 32));
    }
    bool equals(const ShapePairKey& other) const { return low == other.low && high == other.high; }
};

struct PairRecord {
    const Shape* shape0; // in the order the shader was asked
    const Shape* shape1;
    uint32_t id;
    FilterFlags filter_flags;
    PairFlags pair_flags;
    uint64_t seen_step;
    bool asked_callback; // the filter callback answered for the pair
};

class PairTable {
public:
    // The last record found is kept at hand: a step asks for the same pair at its filtering and
    // then at each of its contact points.
    PairRecord* find(const Shape* a, const Shape* b) {
        if (last_ && ((last_->shape0 == a && last_->shape1 == b) ||
                      (last_->shape0 == b && last_->shape1 == a)))
            return last_;
        PairRecord* record = pairs_.find(ShapePairKey(a, b));
        if (record)
            last_ = record;
        return record;
    }
    PairRecord* insert(const PairRecord& record) {
        ShapePairKey key(record.shape0, record.shape1);
        pairs_.insert(key, record); // may move every record
        last_ = pairs_.find(key);
        return last_;
    }
    int size() const { return pairs_.size(); }

    // Removes every record for which drop(record) is true, after calling it.
    template <class Drop> void remove_if(Drop drop) {
        gone_.resizeNoInitialize(0);
        for (int i = 0; i < pairs_.size(); ++i) {
            const PairRecord* record = pairs_.getAtIndex(i);
            if (drop(*record))
                gone_.push_back(ShapePairKey(record->shape0, record->shape1));
        }
        if (gone_.size() > 0)
            last_ = nullptr; // removing moves records
        for (int i = 0; i < gone_.size(); ++i)
            pairs_.remove(gone_[i]);
    }

private:
    btHashMap<ShapePairKey, PairRecord> pairs_;
    btAlignedObjectArray<ShapePairKey> gone_; // kept, so that a step's removals do not allocate
    PairRecord* last_ = nullptr;
};

} // namespace korvalin::physx
