/*
 * Loads a built shader blob from the test shader directory as 32-bit words.
 */
#include "tests/support/test_shaders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace korvalin::test {

std::vector<uint32_t> shader_blob(const std::string& name) {
    std::string path = std::string(KORVALIN_TEST_SHADER_DIR) + "/" + name + ".blob";
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(file.good() || file.eof()) << path;
    EXPECT_FALSE(bytes.empty()) << path << " is missing";
    // Whole words only: 10 bytes would give two words and drop the last two bytes.
    std::vector<uint32_t> words(bytes.size() / 4);
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!words.empty())
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

} // namespace korvalin::test
