// Starting and stopping the platform services' controller support, for the Steam object: it
// calls steam_controller_init right after the services started, with the path of its
// "steam_controller.vdf", and steam_controller_shutdown first when it shuts them down.
//
// Main thread only. Nothing is reported: without a controller interface, or when its start fails,
// nothing else changes. After a successful start the state of controller 0 is asked for once;
// steam_controller_answered keeps whether that query succeeded, until the shutdown clears it.
#pragma once

namespace korvalin {

void steam_controller_init(const char* configuration_path);
void steam_controller_shutdown();
bool steam_controller_answered();

} // namespace korvalin
