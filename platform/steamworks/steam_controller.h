// The controller interface of the platform services (the SteamController accessor with its Init,
// Shutdown and state query): what starts and stops the services' own controller support with a
// configuration file.
//
// Main thread only. steam_controller answers null when the services are not up or the current
// hub context has no controller support (steam_hub.h), which every caller treats as a platform
// without it.
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

struct SteamControllerState {
    uint32_t packet = 0;
    uint64_t buttons = 0;
    float left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};

class SteamControllerApi {
public:
    virtual bool init(const char* configuration_path) = 0;
    virtual bool shutdown() = 0;
    // False when no controller answers at that index.
    virtual bool controller_state(uint32_t index, SteamControllerState& out) = 0;

protected:
    ~SteamControllerApi() = default;
};

// The controller interface of the running services; null when there is none.
SteamControllerApi* steam_controller();

} // namespace korvalin::steamworks
