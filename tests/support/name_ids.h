// The ids of names as the engine hashes them, for tests that look things up by name.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u32 id32(const char* name) {
    return IdHash32(name).id;
}

inline u64 id64(const char* name) {
    return IdHash64(name).id;
}

} // namespace korvalin::test
