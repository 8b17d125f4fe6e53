#include "input/steam_controller.h"

#include "platform/steamworks/steam_controller.h"

namespace korvalin {

void steam_controller_init(const char* configuration_path) {
    if (steamworks::SteamControllerApi* controller = steamworks::steam_controller())
        controller->init(configuration_path);
}

void steam_controller_shutdown() {
    if (steamworks::SteamControllerApi* controller = steamworks::steam_controller())
        controller->shutdown();
}

} // namespace korvalin
