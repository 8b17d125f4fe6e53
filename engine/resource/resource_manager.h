// ResourceManager: every loaded resource of the program, found by (type id, name id), the
// IdHash64 of the type name and of the resource name.
//
// Owned by the application; main thread only. get takes no reference: a resource stays loaded
// while the package that loaded it holds it. A resource that its bundle did not hold is the
// missing mark, not null; callers compare against it before use.
#pragma once

#include "foundation/types.h"

#include <cstdint>

namespace korvalin {

// The data pointer of a resource that the loader reported missing.
inline constexpr uintptr_t resource_missing_mark = 0xFFFFFFFFu;

// Stands in until the resource manager is built: the per-type record of callbacks, which callers
// fill in place after add_type.
struct ResourceType;

// Stands in until the resource manager is built: only the lookup, virtual so tests can serve
// resources from memory.
class ResourceManager {
public:
    virtual ~ResourceManager() = default;

    // The resource's data, the missing mark, or null when the type or name is unknown.
    virtual void* get(u64 type, u64 name) = 0;
    // Stands in until the resource manager is built: true when the resource holds data.
    virtual bool has(u64 type, u64 name) = 0;
    // Stands in until the resource manager is built: the new record of the type, for the caller
    // to fill.
    virtual ResourceType* add_type(u64 type) = 0;
};

} // namespace korvalin
