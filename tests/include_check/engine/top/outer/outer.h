/*
 * Adds one to the inner header's 3, giving 4.
 */
#pragma once

#include "top/inner/inner.h"

inline int outer_value() {
    return inner_value() + 1;
}
