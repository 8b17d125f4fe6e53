#pragma once

#include "low/low.h"

// high reserves the type, so it and the libraries above may declare it.
class Handle;

inline int high_value() {
    return low_value() + 1;
}
