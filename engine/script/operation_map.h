// OperationMap: the pending asynchronous operations of a service (saves, cloud files,
// leaderboards) by u32 id, kept sorted by id. Ids start at 1 and only grow, so adding appends and
// an id is never given twice (until the counter wraps after 2^32 operations).
//
// The map does not own its operations: the service that added one destroys it and removes its
// id. Owned by that service; one thread (the service's owner, normally the main thread).
// Failure: add gives 0 when the entry cannot be stored, and the operation stays the caller's.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

// The start of every operation record: its kind tells the service which record it is.
class AsyncOperation {
public:
    explicit AsyncOperation(u32 operation_kind) : kind(operation_kind) {}
    virtual ~AsyncOperation() = default;
    AsyncOperation(const AsyncOperation&) = delete;
    AsyncOperation& operator=(const AsyncOperation&) = delete;

    u32 kind;
};

class OperationMap {
public:
    explicit OperationMap(Allocator& allocator) : entries_(allocator) {}

    u32 add(AsyncOperation* operation);
    AsyncOperation* find(u32 id) const;
    // False when the id is not in the map.
    bool remove(u32 id);
    bool empty() const { return entries_.empty(); }
    // The oldest id; the map must not be empty.
    u32 first_id() const { return entries_[0].id; }
    u32 size() const { return entries_.size(); }

private:
    struct Entry {
        u32 id;
        AsyncOperation* operation;
    };

    // The position of id, or of the first larger id.
    u32 lower_bound(u32 id) const;

    Array<Entry> entries_;
    u32 last_id_ = 0;
};

} // namespace korvalin
