// ShaderPassFlags: the named switches that select shader passes, in the order the render
// configuration lists them; the flag at index i owns bit i of an object's 64-bit pass mask.
//
// A render table (render_globals.h): written on the main thread while the configuration loads,
// read without a lock afterwards.
#pragma once

#include "foundation/containers/array.h"

namespace korvalin {

// Stands in until the shader pass flags are built: the list, which nothing fills yet.
struct ShaderPassFlags {
    explicit ShaderPassFlags(Allocator& allocator) : names(allocator) {}

    PodArray<u32> names; // IdHash32 of each flag name
};

} // namespace korvalin
