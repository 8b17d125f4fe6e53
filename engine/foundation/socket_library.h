// The network stack's start-up and clean-up, counted so that every user that starts it ends it.
//
// Main thread only: the count is not locked. Nothing fails.
#pragma once

namespace korvalin {

// Use count of the network stack. POSIX sockets need no start-up, so only the count is kept:
// the first start-up returns 0 (success), a later one the new count.
int winsock_startup();
void winsock_cleanup();

} // namespace korvalin
