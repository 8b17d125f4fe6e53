/*
 * Checks that a second startup before any cleanup returns 2, and that two cleanups let startup
 * return 0 again.
 */
#include "foundation/socket_library.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(Winsock, StartsOnceForManyUsers) {
    EXPECT_EQ(winsock_startup(), 0);
    EXPECT_EQ(winsock_startup(), 2);
    winsock_cleanup();
    winsock_cleanup();
    EXPECT_EQ(winsock_startup(), 0);
    winsock_cleanup();
}

} // namespace
} // namespace korvalin
