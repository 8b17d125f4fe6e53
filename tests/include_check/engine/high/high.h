#pragma once

#include "low/low.h"

inline int high_value() {
    return low_value() + 1;
}
