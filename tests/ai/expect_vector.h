// expect_vector: checks each coordinate of a vector against the one expected, within tolerance.
// Fails the calling test.
#pragma once

#include "foundation/math/vector3.h"

#include <gtest/gtest.h>

namespace korvalin::test {

inline void expect_vector(const Vector3& actual, const Vector3& expected, f32 tolerance = 1e-5f) {
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

} // namespace korvalin::test
