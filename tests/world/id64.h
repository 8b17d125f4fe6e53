// The 64-bit id of a resource or effect name, as tests write it where the engine takes a hashed
// name.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u64 id64(const char* name) {
    return IdHash64(name).id;
}

} // namespace korvalin::test
