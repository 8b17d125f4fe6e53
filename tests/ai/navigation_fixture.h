// A navigation mesh over a block the data writer makes from text, held 4-byte aligned as the
// engine finds blocks.
#pragma once

#include "ai/navigation_mesh.h"
#include "foundation/memory/memory_globals.h"
#include "tools/data_writer/navigation_writer.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvalin::test {

inline std::vector<u32> aligned_block(const std::string& bytes) {
    std::vector<u32> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

struct MeshFixture {
    explicit MeshFixture(const std::string& text, const Matrix4x4& pose = Matrix4x4::identity())
        : words(aligned_block(data_writer::navigation_block(text))),
          mesh(default_allocator(), pose, reinterpret_cast<const u8*>(words.data())) {}

    std::vector<u32> words;
    NavigationMesh mesh;
};

} // namespace korvalin::test
