// Pixel tests against golden PNGs: an RGBA8 image matches its golden when every channel is
// within 2 of it, or when at most 0.1 % of the pixels are further off. A mismatch writes the
// actual image and a difference image (red where a pixel is off) beside the test's output, and
// says where they are.
//
// Goldens live in the source tree and change only on purpose: with KORVALIN_UPDATE_GOLDENS=1
// (scripts/update-goldens) the actual image is written as the golden and the check passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::test {

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // rows of width * 4 bytes, top row first
};

// name: the golden's file name without ".png", in tests/goldens/. An empty image (a read-back
// that failed) never matches and is never kept.
testing::AssertionResult matches_golden(const RgbaImage& actual, const std::string& name);

// A PNG file as RGBA8; an empty image when it cannot be read.
RgbaImage read_png(const std::string& path);

} // namespace korvalin::test
