// The run: everything between memory start-up and memory shutdown. Main thread only.
//
// It answers -version and -hold, then creates, runs and destroys the one Application. Nothing here
// reports an error; fatal errors end the process without returning here.
#pragma once

namespace korvalin {

// The build identifier printed by -version: "20148".
const char* build_identifier();

// Returns the process exit code: 0.
int run_application();

} // namespace korvalin
