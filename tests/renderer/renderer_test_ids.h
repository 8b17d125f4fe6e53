// The 32-bit id of a name, as the renderer keys layers, targets, settings and variables by name.
// Pure; safe on any thread.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u32 id(const char* name) {
    return IdHash32(name).id;
}

} // namespace korvalin::test
