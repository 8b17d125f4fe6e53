// The 32-bit id of a name, as render objects key decals, materials, variables and objects by
// name. Pure; safe on any thread.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u32 id(const char* name) {
    return IdHash32(name).id;
}

} // namespace korvalin::test
