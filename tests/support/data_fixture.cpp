/*
 * Makes repeatable noise from a seed, and an archive that reads a string's bytes through a memory
 * stream.
 */
#include "tests/support/data_fixture.h"

#include "foundation/io/memory_input_stream.h"

#include <random>

namespace korvalin::test {

std::string random_bytes(size_t n, uint32_t seed) {
    // The C++ standard fixes this generator's sequence, so a seed gives the same bytes everywhere.
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& byte : bytes)
        byte = char(generator());
    return bytes;
}

InputArchive memory_archive(const std::string& bytes, Allocator& allocator, bool swap) {
    SharedHandle<InputStream> stream = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, bytes.data(), bytes.size()));
    InputArchive archive(stream, 0, bytes.size());
    archive.swap = swap;
    return archive;
}

} // namespace korvalin::test
