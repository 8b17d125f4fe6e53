// For tests of two processes linked to one hub program (korvalin_steam_hub): a listener for one
// callback id or the call results bound to it, and a fixture that forks the second process and
// links this one as a user of the hub. Header-only; the test's thread.
#pragma once

#include "foundation/types.h"
#include "platform/steamworks/steam_api.h"
#include "platform/steamworks/steam_hub.h"
#include "tests/support/hub_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace korvalin::test {

// Hears one callback id of one kind (0: none, only the call results bound to it).
struct HeardEvent final : steamworks::SteamCallbackBase {
    explicit HeardEvent(i32 id, bool game_server = false) {
        flags = game_server ? game_server_flag : 0;
        if (id)
            steamworks::register_callback(this, id);
    }
    ~HeardEvent() { steamworks::unregister_callback(this); }
    void run(void* param, bool, u64) override { run(param); }
    void run(void* param) override {
        std::memcpy(last, param, sizeof last);
        ++count;
    }
    int parameter_size() const override { return int(sizeof last); }
    u8 last[32] = {};
    int count = 0;
};

class SteamHubLinkTest : public ::testing::Test {
protected:
    void SetUp() override { steamworks::hub_reset(); }
    void TearDown() override {
        steamworks::api_shutdown();
        steamworks::hub_reset();
        unsetenv("KORVALIN_STEAM_HUB");
        unsetenv("KORVALIN_STEAM_USER");
    }

    // This process (or the forked one) plays user at the hub program from its next api_init.
    static void link_as(const HubProgram& hub, const char* user) {
        setenv("KORVALIN_STEAM_HUB", std::to_string(hub.port()).c_str(), 1);
        setenv("KORVALIN_STEAM_USER", user, 1);
    }

    // Forks a process that exits with client(the read end of a pipe); signal is the write end,
    // for this process to tell it when to go on. -1 when the pipe or the fork fails.
    template <class Client> static pid_t fork_client(Client client, int& signal) {
        int ends[2];
        if (pipe(ends) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(ends[1]);
            _exit(client(ends[0]));
        }
        close(ends[0]);
        signal = ends[1];
        return pid;
    }
};

} // namespace korvalin::test
