/*
 * Presents SDL game controllers as XInput users 0 to 3. refresh ties devices to slots, and
 * get_state reads the pad in a slot, converts it to XInput's ranges and compares it with the
 * slot's last state to decide whether the packet number moves. Callers get their backend from
 * xinput_backend, which prefers an installed one; the refresh and release functions act on the SDL
 * backend whichever is installed. The slots must be released before SDL's controller subsystem
 * stops.
 */
#include "platform/input/xinput.h"

#include "platform/input/sdl_game_devices.h"

#include <SDL.h>

#include <cstring>

namespace korvalin::input {

namespace {

// What one user index holds. A null controller marks the index as free. The instance id stays with
// a device while it is connected, whereas SDL's device index shifts as others come and go, so the
// id is what recognises a pad already open.
struct Slot {
    SDL_GameController* controller = nullptr;
    SDL_JoystickID instance = -1;
    XInputState state{};
};

// XInput's button bits in SDL's button order; SDL's guide and extra buttons have none.
constexpr uint16_t button_bits[SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1] = {xinput_a,
                                                                        xinput_b,
                                                                        xinput_x,
                                                                        xinput_y,
                                                                        xinput_back,
                                                                        0,
                                                                        xinput_start,
                                                                        xinput_left_thumb,
                                                                        xinput_right_thumb,
                                                                        xinput_left_shoulder,
                                                                        xinput_right_shoulder,
                                                                        xinput_dpad_up,
                                                                        xinput_dpad_down,
                                                                        xinput_dpad_left,
                                                                        xinput_dpad_right};

// Takes an int because the y axes arrive negated: -32768 becomes 32768, which does not fit 16 bits
// until it is clamped to 32767. The low end stops at -32767, so both directions reach equally far.
int16_t stick(int value) {
    return int16_t(value < -32767 ? -32767 : value > 32767 ? 32767 : value);
}

// SDL's triggers run from 0 to 32767, and dropping seven bits gives XInput's byte: 32767 becomes
// 255, 16384 becomes 128, and anything below 128 reads 0.
uint8_t trigger(int value) {
    return uint8_t(value <= 0 ? 0 : value >> 7);
}

class SdlXInput final : public XInputBackend {
public:
    uint32_t get_state(uint32_t user_index, XInputState* state) override {
        if (user_index >= xinput_user_count || !slots[user_index].controller)
            return xinput_not_connected;
        Slot& slot = slots[user_index];
        SDL_GameController* pad = slot.controller;
        // A pad unplugged since the last refresh still sits in its slot, so the slot alone does
        // not prove a connection.
        if (!SDL_GameControllerGetAttached(pad))
            return xinput_not_connected;
        XInputGamepad now{};
        for (int b = 0; b < int(sizeof button_bits / sizeof button_bits[0]); ++b)
            if (SDL_GameControllerGetButton(pad, SDL_GameControllerButton(b)))
                now.buttons |= button_bits[b];
        now.left_trigger = trigger(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
        now.right_trigger =
            trigger(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
        // SDL's y grows downward, XInput's upward.
        now.thumb_left_x = stick(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX));
        now.thumb_left_y = stick(-SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY));
        now.thumb_right_x = stick(SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX));
        now.thumb_right_y = stick(-SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
        // Comparing bytes works because the 12-byte record has no padding. A pad left untouched
        // since it was opened keeps packet number 0.
        if (std::memcmp(&now, &slot.state.gamepad, sizeof now) != 0) {
            slot.state.gamepad = now;
            ++slot.state.packet_number;
        }
        // A null state still updates the slot and its packet number.
        if (state)
            *state = slot.state;
        return xinput_success;
    }

    uint32_t set_state(uint32_t user_index, XInputVibration* vibration) override {
        if (user_index >= xinput_user_count || !slots[user_index].controller || !vibration)
            return xinput_not_connected;
        // XInput keeps a speed until the next call; SDL wants a duration, so the longest it
        // takes. The engine sends again many times a second while a pad is connected.
        SDL_GameControllerRumble(slots[user_index].controller, vibration->left_motor_speed,
                                 vibration->right_motor_speed, 0xFFFF);
        // SDL's answer is not looked at, so a pad without rumble motors reports success too.
        return xinput_success;
    }

    void refresh() {
        for (Slot& slot : slots) {
            // Removed pads go first, so that a device arriving in the same refresh can take the
            // index they free.
            if (slot.controller && !SDL_GameControllerGetAttached(slot.controller))
                release(slot);
        }
        int count = SDL_NumJoysticks();
        for (int i = 0; i < count; ++i) {
            if (!SDL_IsGameController(i) ||
                is_dualshock4(SDL_JoystickGetDeviceVendor(i), SDL_JoystickGetDeviceProduct(i)))
                continue;
            SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
            Slot* free_slot = nullptr;
            bool held = false;
            // The walk covers every slot even after a free one turns up: with index 0 free and
            // this pad in index 2, stopping early would open it a second time.
            for (Slot& slot : slots) {
                held = held || (slot.controller && slot.instance == id);
                if (!slot.controller && !free_slot)
                    free_slot = &slot;
            }
            // A pad that finds all four indices taken is passed over, and tried again at each
            // refresh until one is free.
            if (held || !free_slot)
                continue;
            // A failed open leaves the slot free for the next device in the list.
            if (SDL_GameController* pad = SDL_GameControllerOpen(i)) {
                free_slot->controller = pad;
                free_slot->instance = id;
                free_slot->state = {};
            }
        }
    }

    void release_all() {
        for (Slot& slot : slots)
            release(slot);
    }

private:
    static void release(Slot& slot) {
        if (slot.controller)
            SDL_GameControllerClose(slot.controller);
        slot = {};
    }

    Slot slots[xinput_user_count];
};

SdlXInput& sdl_xinput() {
    static SdlXInput backend;
    return backend;
}

XInputBackend*& installed() {
    static XInputBackend* backend = nullptr;
    return backend;
}

} // namespace

XInputBackend& xinput_backend() {
    XInputBackend* backend = installed();
    return backend ? *backend : sdl_xinput();
}

XInputBackend* set_xinput_backend(XInputBackend* backend) {
    // Never null: with nothing installed this is the SDL backend itself, so the result can be
    // handed back later to restore what was there.
    XInputBackend* before = &xinput_backend();
    installed() = backend;
    return before;
}

void refresh_xinput_slots() {
    sdl_xinput().refresh();
}

void release_xinput_slots() {
    sdl_xinput().release_all();
}

} // namespace korvalin::input
