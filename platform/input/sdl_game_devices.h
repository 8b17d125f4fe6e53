// The SDL joystick and game-controller subsystem that the XInput and DirectInput layers stand
// on: started once for the input manager, its device list refreshed once a frame.
//
// SDL's own pump does not touch joysticks here (its automatic update is off and its device
// events are not queued): the main thread refreshes the list in sdl_game_devices_refresh, so
// states change between frames and never while the engine reads them. Pads keep reporting while
// the window is in the background, as XInput and DirectInput pads do. SDL's driver for the
// DualShock 4 is turned off: the engine's own pad library reads those pads over hidraw.
//
// Threads: start, refresh and stop on the main thread. Other threads read the device list only
// between SDL_LockJoysticks and SDL_UnlockJoysticks (DirectInput's polling thread does).
// Failure: start answers false when SDL cannot start its joysticks; the layers then find no
// device. Start and stop nest: the subsystem stops with the last stop.
#pragma once

#include <cstdint>

namespace korvalin::input {

bool sdl_game_devices_start();
void sdl_game_devices_stop();
bool sdl_game_devices_running();
// Reads every open device's state and notices devices that came or went.
void sdl_game_devices_refresh();

// The DualShock 4 (vendor 0x054C, product 0x05C4 or 0x09CC), which neither layer takes.
constexpr bool is_dualshock4(uint16_t vendor, uint16_t product) {
    return vendor == 0x054C && (product == 0x05C4 || product == 0x09CC);
}

} // namespace korvalin::input
