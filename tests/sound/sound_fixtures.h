// Sound projects and banks for the sound tests, written by the data writer, and a test device
// installed for the fixture's lifetime.
#pragma once

#include "foundation/types.h"
#include "platform/xaudio2/test_device.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/orvella_bank.h"
#include "tools/data_writer/orvella_master.h"

#include <cstring>
#include <string>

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
