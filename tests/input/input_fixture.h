// What the input suites share: an input manager built from settings text, with the frame step
// and the window's events as the forwarders receive them.
#pragma once

#include "foundation/config/config_value.h"
#include "foundation/config/sjson_reader.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_registry.h"
#include "input/input_manager.h"
#include "platform/window/keyboard_state.h"
#include "tests/support/doubles/fake_input_clock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalin::test {

// The settings object win32.input as compiled text; empty text gives no settings object.
class InputSettings {
public:
    explicit InputSettings(const char* text) {
        if (!*text)
            return;
        ConfigValue tree(default_allocator());
        SjsonReport report;
        EXPECT_EQ(sjson_parse({text, u32(std::strlen(text))}, tree, report), nullptr) << text;
        blob_ = write_binary_config(default_allocator(), tree, false);
    }
    ~InputSettings() { default_allocator().deallocate(blob_.data); }
    InputSettings(const InputSettings&) = delete;
    InputSettings& operator=(const InputSettings&) = delete;

    BinaryConfigValue value() const {
        return blob_.data ? BinaryConfigValue::root(blob_.data) : BinaryConfigValue{};
    }

private:
    BinaryConfigBlob blob_{};
};

struct InputFixture {
    explicit InputFixture(const char* settings_text = "")
        : settings(settings_text), manager(settings.value(), registry) {}
    ~InputFixture() {
        // The key table is the window layer's, shared by every test.
        for (u32 key = 0; key < 256; ++key)
            window::set_key_down(key, false);
    }

    void frame(f32 dt = 1.0f / 60) { manager.update(dt); }

    // A key-down message as the window hands it on.
    void key_down(u32 virtual_key, u8 scan_code, bool extended = false,
                  bool previously_down = false) {
        InputManager::on_key(&manager, virtual_key, 1, scan_code, extended, previously_down);
    }
    void key_up(u32 virtual_key, u8 scan_code, bool extended = false) {
        InputManager::on_key_state(&manager, virtual_key, scan_code, extended);
    }

    // DirectInput's polling thread never waits in real time.
    FakeInputClock clock;
    ThreadRegistry registry{"main"};
    InputSettings settings;
    InputManager manager;
};

} // namespace korvalin::test
