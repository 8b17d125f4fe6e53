// Four XInput user indices with scripted states: a test plugs a pad in (connected, with the state
// get_state answers), counts the reads per index and sees every vibration sent. Installing it
// replaces the XInput backend until it goes. One at a time, on the test's thread.
#pragma once

#include "platform/input/xinput.h"

#include <vector>

namespace korvalin::test {

struct FakeXInput final : input::XInputBackend {
    struct Slot {
        bool connected = false;
        input::XInputState state{};
        int reads = 0;
        std::vector<input::XInputVibration> vibrations;
    };

    FakeXInput() : previous(input::set_xinput_backend(this)) {}
    ~FakeXInput() override { input::set_xinput_backend(previous); }
    FakeXInput(const FakeXInput&) = delete;
    FakeXInput& operator=(const FakeXInput&) = delete;

    uint32_t get_state(uint32_t user, input::XInputState* state) override {
        if (user >= input::xinput_user_count)
            return input::xinput_not_connected;
        ++slots[user].reads;
        if (!slots[user].connected)
            return input::xinput_not_connected;
        *state = slots[user].state;
        return input::xinput_success;
    }

    uint32_t set_state(uint32_t user, input::XInputVibration* vibration) override {
        if (user >= input::xinput_user_count || !slots[user].connected)
            return input::xinput_not_connected;
        slots[user].vibrations.push_back(*vibration);
        return input::xinput_success;
    }

    Slot slots[input::xinput_user_count];
    input::XInputBackend* previous;
};

} // namespace korvalin::test
