/*
 * Keeps one process-wide count: successive start-ups return 0, 2, 3; clean-up stops at zero.
 */
#include "foundation/socket_library.h"

namespace korvalin {

namespace {

int winsock_users = 0;

} // namespace

int winsock_startup() {
    ++winsock_users;
    return winsock_users == 1 ? 0 : winsock_users;
}

void winsock_cleanup() {
    if (winsock_users > 0)
        --winsock_users;
}

} // namespace korvalin
