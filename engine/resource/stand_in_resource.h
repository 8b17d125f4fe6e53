// Stands in until the owners of the resource types are built: the data that their stand-in load
// callbacks give the resource manager, a small block of no meaning from the type's allocator,
// which the stand-in unload gives back.
//
// The block must not be null: the manager takes null data for a resource that is not there, so
// a second load of a resource whose data is null would overwrite it and lose its references.
// Thread: load on the loader thread, unload on the main thread, as every type's callbacks.
// Failure: an allocator without memory gives null, as a real load would.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

inline void* load_stand_in_resource(Allocator& allocator) {
    return allocator.allocate(4, 4).pointer;
}

inline void unload_stand_in_resource(void* data, Allocator& allocator) {
    allocator.deallocate(data);
}

} // namespace korvalin
