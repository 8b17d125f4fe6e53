/*
 * Makes scratch directories with mkdtemp, removes them recursively, and reads and writes fixture
 * files whole. The parent run keeps its shared root in child_root and exports the path through the
 * environment; a death test's child reads it there and makes its directories below it. Emptying
 * and removing the root depend on child_root being set, so they do nothing in a process that made
 * no root.
 */
#include "tests/support/temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace korvalin::test {

namespace {

constexpr const char* child_root_variable = "KORVALIN_TEST_CHILD_DIRECTORIES";
std::string child_root; // the parent's, while it runs tests

bool in_death_test_child() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty();
}

} // namespace

void make_child_directory_root() {
    // A child that made a root here would overwrite the inherited variable, and the parent would
    // never clean that root up.
    if (in_death_test_child())
        return;
    std::string pattern = testing::TempDir() + "korvalin_children_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. On failure
    // child_root stays empty and children fall back to TempDir().
    if (mkdtemp(pattern.data())) {
        child_root = pattern;
        setenv(child_root_variable, child_root.c_str(), 1);
    }
}

void empty_child_directory_root() {
    if (child_root.empty())
        return;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(child_root, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

void remove_child_directory_root() {
    if (child_root.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(child_root, ignored);
    unsetenv(child_root_variable);
    child_root.clear();
}

TempDirectory::TempDirectory() {
    const char* root = in_death_test_child() ? std::getenv(child_root_variable) : nullptr;
    std::string pattern = (root ? std::string(root) + "/" : testing::TempDir()) + "korvalin_XXXXXX";
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "cannot make a temporary directory";
    path_ = made ? made : pattern;
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string counting_bytes(size_t n) {
    std::string bytes(n, '\0');
    // The period is not a power of two: byte 256 is 5, while byte 0 is 0.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

} // namespace korvalin::test
