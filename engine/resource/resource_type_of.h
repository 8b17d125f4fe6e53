// ResourceTypeOf: ties a resource's C++ type to its type name, declared once beside the type so
// every typed lookup of the ResourceManager agrees on it:
//     template <> struct ResourceTypeOf<ShaderLibrary> {
//         static constexpr const char* name = "shader_library";
//     };
// A type without a specialisation cannot be looked up typed (it does not compile).
//
// Threads: resource_type_id may be called from any thread. Failure: none.
#pragma once

#include "foundation/text/id_hash.h"
#include "foundation/types.h"

namespace korvalin {

template <class T> struct ResourceTypeOf;

// The type id of T's resources: the IdHash64 of its type name, hashed once.
template <class T> u64 resource_type_id() {
    static const u64 id = IdHash64(ResourceTypeOf<T>::name).id;
    return id;
}

} // namespace korvalin
