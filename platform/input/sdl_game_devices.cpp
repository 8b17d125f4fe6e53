/*
 * Counts nested starts and stops, so that the first start brings SDL's controllers up and the last
 * stop takes them down, with the XInput slots filled and emptied in step.
 */
#include "platform/input/sdl_game_devices.h"

#include "platform/input/xinput.h"

#include <SDL.h>

namespace korvalin::input {

namespace {

int& start_count() {
    static int count = 0;
    return count;
}

bool& running() {
    static bool started = false;
    return started;
}

} // namespace

bool sdl_game_devices_start() {
    // A nested start repeats the answer of the first. A failed start is counted too, so it still
    // needs its stop.
    if (start_count()++ > 0)
        return running();
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_PS4, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
    running() = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (running()) {
        SDL_JoystickEventState(SDL_IGNORE);
        SDL_GameControllerEventState(SDL_IGNORE);
        refresh_xinput_slots();
    }
    return running();
}

void sdl_game_devices_stop() {
    if (start_count() == 0 || --start_count() > 0)
        return;
    // The pads are closed while the subsystem that opened them is still up.
    release_xinput_slots();
    if (running())
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    running() = false;
}

bool sdl_game_devices_running() {
    return running();
}

void sdl_game_devices_refresh() {
    if (!running())
        return;
    SDL_GameControllerUpdate();
    refresh_xinput_slots();
}

} // namespace korvalin::input
