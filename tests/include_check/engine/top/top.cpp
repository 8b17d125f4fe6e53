/*
 * Completes the Handle type that high.h only declares, and sums 2 + 1 = 3.
 */
#include "high/high.h"
#include "low/low.h"

struct Handle {
    int value;
};

int top_value() {
    return high_value() + low_value();
}
