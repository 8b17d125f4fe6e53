#include "high/high.h"
#include "low/low.h"

int top_value() {
    return high_value() + low_value();
}
