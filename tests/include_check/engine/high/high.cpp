/*
 * Doubles the value from high.h, giving 2 * (1 + 1) = 4.
 */
#include "high/high.h"

int high_twice() {
    return 2 * high_value();
}
