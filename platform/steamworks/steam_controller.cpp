#include "platform/steamworks/steam_controller.h"

namespace korvalin::steamworks {

SteamControllerApi* steam_controller() {
    return nullptr;
}

} // namespace korvalin::steamworks
