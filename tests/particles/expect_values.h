// expect_values: checks that a program wrote the values expected, each within a relative 1e-5,
// naming what was checked and the element that differs. Fails the calling test.
#pragma once

#include "foundation/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korvalin::test {

inline void expect_values(const std::vector<f32>& got, const std::vector<f32>& expected,
                          const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-5f * (1 + std::fabs(expected[i])))
            << what << " element " << i;
}

} // namespace korvalin::test
