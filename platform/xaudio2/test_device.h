// Stands in for an audio device in tests: while one is installed, every engine that
// create_engine makes reports this device, opens it without a thread and mixes only when the
// test calls Engine::render, so a test decides exactly which frames are produced. Faults the test
// asks for make the matching creation fail as a real device would. A real-time device instead
// has a thread of its own that asks for one quantum (10 ms) at each quantum's due time, as a
// sound card does, and counts the quanta whose render waited for another thread.
//
// Threads: install before creating engines and uninstall after releasing them, on the test's
// thread. The activity counters may be read at any time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::xaudio2 {

struct TestDevice {
    bool present = true; // false: no device at all
    std::string name = "Test speakers";
    uint32_t channels = 2;
    uint32_t channel_mask = 0; // 0: the standard mask of the channel count
    uint32_t sample_rate = 48000;
    std::vector<uint32_t> refused_rates; // the mastering voice cannot open at these
    bool fail_engine_creation = false;
    bool fail_initialize = false;
    bool fail_submix_voice = false;
    bool fail_effect_parameters = false;
    bool real_time = false;
};

// What engines did with the installed device since it was installed.
struct TestDeviceActivity {
    uint32_t create_engine_calls = 0;
    uint32_t opens = 0; // mastering voices opened
    uint32_t closes = 0;
    uint32_t rate = 0; // of the last open
    uint32_t channels = 0;
    // Of a real-time device: quanta rendered, and those whose render gave up the processor to
    // wait for something (a lock another thread holds): a busy main thread makes those late and
    // the listener hears a gap.
    uint32_t quanta = 0;
    uint32_t waiting_quanta = 0;
};

// Copies the description; null uninstalls it (the real device ends return).
void install_test_device(const TestDevice* device);
TestDeviceActivity test_device_activity();

} // namespace korvalin::xaudio2
