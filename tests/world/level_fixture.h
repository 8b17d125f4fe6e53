// A "level" resource loaded from the data writer's text (or from bytes a test damaged), through
// the type's own load, and unloaded when the fixture goes.
#pragma once

#include "foundation/text/id_hash.h"
#include "tests/support/data_fixture.h"
#include "tests/support/test_allocator.h"
#include "tools/data_writer/level_writer.h"
#include "world/level_resource.h"

#include <cstring>
#include <string>

namespace korvalin::test {

struct LoadedLevel {
    explicit LoadedLevel(const std::string& text) : bytes(data_writer::level_resource(text)) {
        load();
    }
    LoadedLevel(std::string block, bool) : bytes(std::move(block)) { load(); }
    ~LoadedLevel() {
        if (level)
            unload_level_resource(nullptr, level, allocator, nullptr);
    }
    LoadedLevel(const LoadedLevel&) = delete;
    LoadedLevel& operator=(const LoadedLevel&) = delete;

    void load() {
        InputArchive archive = memory_archive(bytes, allocator);
        u64 name = IdHash64("levels/yard").id;
        level = static_cast<LevelResource*>(
            load_level_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
    }
    const LevelResource* operator->() const { return level; }

    TestAllocator allocator;
    std::string bytes;
    LevelResource* level = nullptr;
};

inline u32 word_at(const std::string& bytes, u32 offset) {
    u32 value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

inline void set_word(std::string& bytes, u32 offset, u32 value) {
    std::memcpy(&bytes[offset], &value, 4);
}

} // namespace korvalin::test
