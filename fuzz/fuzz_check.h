// Invariants of the fuzz targets: a failed one stops the run at once, so libFuzzer keeps the input
// that broke it.
#pragma once

#include <cstdlib>

inline void check(bool condition) {
    if (!condition)
        std::abort();
}
