// Stands in for the controller interface of the platform services (the SteamController
// accessor and its Init and Shutdown): what starts and stops the services' own controller
// support with a configuration file.
//
// Main thread only. The local hub that will serve these services is not built yet: until it is,
// steam_controller answers null, which every caller treats as a platform without controller
// support.
#pragma once

namespace korvalin::steamworks {

class SteamControllerApi {
public:
    virtual bool init(const char* configuration_path) = 0;
    virtual bool shutdown() = 0;

protected:
    ~SteamControllerApi() = default;
};

// The controller interface of the running services; null when there is none.
SteamControllerApi* steam_controller();

} // namespace korvalin::steamworks
