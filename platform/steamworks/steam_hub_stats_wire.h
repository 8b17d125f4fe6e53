// The link's requests for the user's stats and achievements (steam_hub_wire.h's kind
// user_stats): the call byte that follows the kind, the fields each call carries, the hub
// program's side that runs them on the process's context, and the process's side that sends
// them.
//
//   request_current -> u8
//   get_int, get_float:    text name -> u8 read, u32 value (a float as its bits)
//   set_int, set_float:    text name, u32 value (a float as its bits) -> u8
//   get_achievement:       text name -> u8 read, u8 achieved
//   set_achievement:       text name -> u8
//   store -> u8
//   reset_all:             u8 achievements too -> u8
//
// The stat definitions live at the hub program (its command line); the callbacks 1101, 1102
// and 1103 are queued there and reach the process with its other events.
//
// Plain functions and one object per link; threads as steam_hub_friends_wire.h. Failure: the
// serving function answers false when the fields are malformed, and nothing is done; the
// process's side answers false when the link is lost, and for a name too long for a frame
// without sending it.
#pragma once

#include "platform/steamworks/steam_hub_wire.h"
#include "platform/steamworks/steam_user_stats_api.h"

#include <cstdint>

namespace korvalin::steamworks {

class SteamHubContext;

enum class StatsCall : uint8_t {
    request_current = 1,
    get_int,
    get_float,
    set_int,
    set_float,
    get_achievement,
    set_achievement,
    store,
    reset_all,
    end
};

// Runs a user_stats request on the context.
bool hub_serve_stats_request(SteamHubContext& context, FrameReader& in, FrameWriter& out);

class LinkedStats final : public SteamUserStatsApi {
public:
    explicit LinkedStats(HubCaller& hub) : hub_(hub) {}

    bool request_current_stats() override;
    bool get_stat(const char* name, int32_t& value) override;
    bool get_stat(const char* name, float& value) override;
    bool set_stat(const char* name, int32_t value) override;
    bool set_stat(const char* name, float value) override;
    bool get_achievement(const char* name, bool& achieved) override;
    bool set_achievement(const char* name) override;
    bool store_stats() override;
    bool reset_all_stats(bool achievements_too) override;

private:
    // The call's reply; read as failed when name cannot be sent.
    FrameReader named(StatsCall which, const char* name, std::vector<uint8_t>& storage,
                      const uint32_t* value = nullptr);
    bool simple(StatsCall which, int extra = -1);

    HubCaller& hub_;
};

} // namespace korvalin::steamworks
