// A hub with two users, an English one and an Arabic one, each in a context of app 480; the
// English one's context is current.
#pragma once

#include "platform/steamworks/steam_hub.h"

#include <gtest/gtest.h>

namespace korvalin::test {

inline constexpr u64 english_user = 0x0110000100000001;
inline constexpr u64 arabic_user = 0x0110000100000002;

class SteamHubFixture : public ::testing::Test {
protected:
    void SetUp() override {
        steamworks::hub_reset();
        steamworks::hub_add_user({english_user, "Ada", "English", "GB"});
        steamworks::hub_add_user({arabic_user, "Bo", "arabic", "EG"});
        english = steamworks::hub_create_context(english_user, 480);
        arabic = steamworks::hub_create_context(arabic_user, 480);
        steamworks::hub_set_current_context(english);
    }
    void TearDown() override { steamworks::hub_reset(); }
    // Both contexts started, the English one current.
    void start_both() {
        for (steamworks::SteamHubContext* context : {arabic, english}) {
            steamworks::hub_set_current_context(context);
            ASSERT_TRUE(steamworks::api_init());
        }
    }

    steamworks::SteamHubContext* english = nullptr;
    steamworks::SteamHubContext* arabic = nullptr;
};

} // namespace korvalin::test
