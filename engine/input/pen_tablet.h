// PenTablet: the pen of a graphics tablet, whose pressure is its one button "pressure". The
// window's tablet events set the pressure and the connected flag (the pen is in the tablet's
// proximity); the poll only publishes the pressure, without edges. Without a tablet library the
// events never come and the pen stays disconnected.
//
// Created by the input manager; main thread only.
#pragma once

#include "input/input_controller.h"

namespace korvalin {

class PenTablet final : public InputController {
public:
    explicit PenTablet(Allocator& allocator);

    void poll(f32 dt) override;
    void set_pressure(f32 pressure) { pen_pressure = pressure; }
    void set_connected(bool in_proximity) { connected = in_proximity ? 1 : 0; }

    f32 pen_pressure = 0.0f;
};

} // namespace korvalin
