// id: the 64-bit id of a resource type or name, hashed as the engine hashes names. Pure; safe on
// any thread.
#pragma once

#include "foundation/text/id_hash.h"

#include <string>

namespace korvalin::test {

inline u64 id(const std::string& name) {
    return IdHash64(name.c_str()).id;
}

} // namespace korvalin::test
