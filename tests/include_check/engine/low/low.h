/*
 * Supplies the constant 1 that the high and top values build on.
 */
#pragma once

inline int low_value() {
    return 1;
}
