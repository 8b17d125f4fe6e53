// The byte strings the network tests write messages and datagrams as, and their concatenation.
// Values only; they cannot fail.
#pragma once

#include "foundation/types.h"

#include <vector>

namespace korvalin::test {

using Bytes = std::vector<u8>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace korvalin::test
