/*
 * Doubles the constant from low.h, giving 2.
 */
#include "low/low.h"

#include <cstdio>

int low_twice() {
    return 2 * low_value();
}
