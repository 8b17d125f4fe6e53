// ShaderConstantBlock: the constant values and resource slots of one pass of a bound shader
// instance: a data block of the program's instance data size, laid out by the program's
// resource list.
//
// The block and its data belong to the shader instance cache that made them; the thread that
// records a draw with the block reads it.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until shader constants are built: the data block the render contexts copy.
struct ShaderConstantBlock {
    const void* layout = nullptr;
    u8* data = nullptr;
    u32 description_count = 0;
    const void* descriptions = nullptr;
};

} // namespace korvalin
