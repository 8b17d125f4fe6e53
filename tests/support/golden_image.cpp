/*
 * Judges an image against its stored PNG by counting the pixels whose worst channel difference
 * exceeds the tolerance. Pixels are compared only at equal sizes; otherwise the count stays zero,
 * so the verdict must test the size flag as well. In update mode the golden is overwritten before
 * anything is loaded or compared.
 */
#include "tests/support/golden_image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <filesystem>

namespace korvalin::test {

namespace {

constexpr int channel_tolerance = 2;
constexpr double pixel_fraction_allowed = 0.001;

// The folders are made first because stbi_write_png does not create them, and a name such as
// "gui/button" needs one.
bool write_png(const std::string& path, const RgbaImage& image) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return stbi_write_png(path.c_str(), int(image.width), int(image.height), 4, image.pixels.data(),
                          int(image.width * 4)) != 0;
}

} // namespace

testing::AssertionResult matches_golden(const RgbaImage& actual, const std::string& name) {
    // A read-back that failed: nothing to compare, nor to keep as a golden.
    if (actual.pixels.empty())
        return testing::AssertionFailure() << "no image to compare with " << name;
    std::string golden = std::string(KORVALIN_GOLDEN_DIR) + "/" + name + ".png";
    // Only the first character is tested, so "10" also turns updating on.
    if (const char* update = std::getenv("KORVALIN_UPDATE_GOLDENS"); update && *update == '1') {
        if (!write_png(golden, actual))
            return testing::AssertionFailure() << "could not write the golden " << golden;
        return testing::AssertionSuccess();
    }
    int width = 0, height = 0, channels = 0;
    // The final 4 makes stb_image expand each file to RGBA, so the indexing below holds whatever
    // channel count the file has.
    stbi_uc* expected = stbi_load(golden.c_str(), &width, &height, &channels, 4);
    if (!expected)
        return testing::AssertionFailure()
               << "no golden " << golden << " (make it with scripts/update-goldens)";
    RgbaImage diff{actual.width, actual.height, std::vector<uint8_t>(actual.pixels.size(), 0)};
    size_t off = 0;
    bool same_size = uint32_t(width) == actual.width && uint32_t(height) == actual.height;
    if (same_size) {
        for (size_t pixel = 0; pixel < size_t(width) * height; ++pixel) {
            int worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(expected[pixel * 4 + c]) -
                                                 int(actual.pixels[pixel * 4 + c])));
            uint8_t* out = &diff.pixels[pixel * 4];
            out[3] = 255;
            if (worst > channel_tolerance) {
                ++off;
                out[0] = 255;
            } else {
                // A matching pixel becomes dim cyan from a quarter of its green, 200 giving 50, so
                // red stands out.
                out[1] = out[2] = uint8_t(actual.pixels[pixel * 4 + 1] / 4);
            }
        }
    }
    stbi_image_free(expected);
    size_t total = size_t(actual.width) * actual.height;
    // The limit rounds down: 640 x 480 is 307200 pixels and allows 307, while an image under 1000
    // pixels allows none.
    if (same_size && off <= size_t(double(total) * pixel_fraction_allowed))
        return testing::AssertionSuccess();
    std::string base = std::string(KORVALIN_TEST_OUTPUT_DIR) + "/" + name;
    write_png(base + ".actual.png", actual);
    if (same_size)
        write_png(base + ".diff.png", diff);
    testing::AssertionResult failure = testing::AssertionFailure();
    if (!same_size)
        failure << "the image is " << actual.width << " x " << actual.height << ", the golden "
                << width << " x " << height;
    else
        failure << off << " of " << total << " pixels differ by more than " << channel_tolerance;
    return failure << "; see " << base << ".actual.png and .diff.png";
}

RgbaImage read_png(const std::string& path) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (!pixels)
        return {};
    RgbaImage image{uint32_t(width), uint32_t(height), {}};
    // The pixels are copied because stb_image's block must go back through stbi_image_free.
    image.pixels.assign(pixels, pixels + size_t(width) * height * 4);
    stbi_image_free(pixels);
    return image;
}

} // namespace korvalin::test
