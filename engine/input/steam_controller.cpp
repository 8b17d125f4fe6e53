/*
 * Starts and stops the controller interface and keeps one shared flag, the outcome of a single
 * state query made at start.
 */
#include "input/steam_controller.h"

#include "platform/steamworks/steam_controller.h"

namespace korvalin {

namespace {

bool controller_answered = false;

} // namespace

void steam_controller_init(const char* configuration_path) {
    steamworks::SteamControllerApi* controller = steamworks::steam_controller();
    if (!controller || !controller->init(configuration_path))
        return;
    steamworks::SteamControllerState state;
    controller_answered = controller->controller_state(0, state);
}

void steam_controller_shutdown() {
    // Cleared before the interface is looked up, so the flag falls even when there is none.
    controller_answered = false;
    if (steamworks::SteamControllerApi* controller = steamworks::steam_controller())
        controller->shutdown();
}

bool steam_controller_answered() {
    return controller_answered;
}

} // namespace korvalin
