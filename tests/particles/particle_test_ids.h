// id64: the 64-bit id of a resource type or name, as the engine hashes names. Pure; safe on any
// thread.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u64 id64(const char* name) {
    return IdHash64(name).id;
}

} // namespace korvalin::test
