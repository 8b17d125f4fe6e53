// An input manager whose pads stand on the fake XInput and DirectInput backends.
#pragma once

#include "input/direct_input_controller.h"
#include "input/xbox_controller.h"
#include "tests/input/input_fixture.h"
#include "tests/support/doubles/fake_directinput.h"
#include "tests/support/doubles/fake_xinput.h"

namespace korvalin::test {

struct PadFixture {
    // The Xbox pads whose bits are set are plugged in before the manager is built.
    explicit PadFixture(u32 plugged_xbox_pads = 0) : plugged(plug(plugged_xbox_pads)) {}

    XboxController& xbox(u32 user) {
        return *static_cast<XboxController*>(input.manager.pads[user]);
    }
    DirectInputController& directinput(u32 pad) {
        return *static_cast<DirectInputController*>(input.manager.pads[8 + pad]);
    }
    void frame() { input.frame(); }

    bool plug(u32 mask) {
        for (u32 user = 0; user < 4; ++user)
            xinput.slots[user].connected = (mask >> user) & 1;
        return true;
    }

    FakeXInput xinput;
    FakeDirectInput directinput_backend;
    bool plugged;
    InputFixture input;
};

} // namespace korvalin::test
