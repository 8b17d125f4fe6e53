// The process console: the terminal the program was started from, and the quit request that
// Ctrl-C sets for the frame loop.
//
// Created and destroyed by the run on the main thread.
#pragma once

namespace korvalin {

// Stands in until the console is built: no Console object is made.
void create_console();
void destroy_console();

} // namespace korvalin
