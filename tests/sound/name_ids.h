// The 32-bit id of a name, as projects and banks store the names of their buses, events,
// parameters and environments. A pure function; any thread.
#pragma once

#include "foundation/text/id_hash.h"

namespace korvalin::test {

inline u32 id32(const char* name) {
    return IdHash32(name).id;
}

} // namespace korvalin::test
