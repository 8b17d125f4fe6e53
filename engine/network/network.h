// Network: the single entry point of the multiplayer layer; a script attaches a backend (a LAN
// client, a Steam client or game server) and runs game sessions over it.
//
// Built by the application after the sound system and destroyed right after the game object;
// main thread only. Operations that need a backend do nothing without one.
#pragma once

#include "foundation/config/binary_config.h"

namespace korvalin {

// Stands in until the network sessions are built: an object that exists and has no backend.
class Network {
public:
    // The settings are not read.
    explicit Network(BinaryConfigValue settings);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
};

} // namespace korvalin
