/*
 * Supplies the constant 3, to which the outer header adds one.
 */
#pragma once

inline int inner_value() {
    return 3;
}
