// Sound projects and banks for the sound tests, written by the data writer, and a test device
// installed for the fixture's lifetime.
#pragma once

#include "foundation/memory/memory_globals.h"
#include "foundation/types.h"
#include "platform/xaudio2/test_device.h"
#include "sound/orvella_project.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"

#include <cstring>
#include <string>
#include <vector>

namespace korvalin::test {

// A small project: two buses, a curve, every node kind, two events and two environments.
extern const char* const small_master;

inline u32 word_at(const std::string& bytes, size_t at) {
    u32 value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

inline void set_word(std::string& bytes, size_t at, u32 value) {
    std::memcpy(&bytes[at], &value, sizeof value);
}

// Section starts as the header gives them: 0 buses, 1 curves, 2 nodes, 3 events,
// 4 environments, 5 bindings.
inline u32 section(const std::string& master, u32 which) {
    return word_at(master, 4 + 4 * which);
}

// Project bytes in a 4-byte aligned block, as the resource manager reads them.
struct ProjectBytes {
    explicit ProjectBytes(const std::string& bytes) : words((bytes.size() + 3) / 4 + 1) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
        size = bytes.size();
    }
    OrvellaProject* project() { return reinterpret_cast<OrvellaProject*>(words.data()); }
    ProjectCheck check() {
        return validate_orvella_project(words.data(), size, default_allocator());
    }
    ProjectSections sections() { return ProjectSections(project()); }

    std::vector<u32> words;
    u64 size;
};

// Installs device while it lives.
class InstalledTestDevice {
public:
    explicit InstalledTestDevice(const xaudio2::TestDevice& device = {}) {
        xaudio2::install_test_device(&device);
    }
    ~InstalledTestDevice() { xaudio2::install_test_device(nullptr); }
    InstalledTestDevice(const InstalledTestDevice&) = delete;
    InstalledTestDevice& operator=(const InstalledTestDevice&) = delete;
};

} // namespace korvalin::test
