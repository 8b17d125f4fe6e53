// The hub's friends for tests: who is whose friend with which relationship and flags, persona
// states, the game each user plays, avatars in three sizes, the launch arguments a context
// hands out, and what a context recorded. Rich presence and invitations are served through
// steam_friends_api.h itself.
//
// Threads and ownership as steam_hub.h (every hook takes the hub's lock); hub_reset forgets it
// all. Failure: hooks on unknown users set up state that stays unused; nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;
struct FriendGameInfo;

// What one context holds of the friends area (in SteamHubContext, under the hub's lock).
struct HubFriendsState {
    std::vector<uint64_t> played_with;
    // The launch arguments handed out instead of the process's own.
    std::optional<std::vector<std::string>> launch_arguments;
    bool image_reads_fail = false;
};

// other appears in user's list with that relationship (3 friend, ...) and flags (4 immediate
// friend, 8 clan member, ...); a second call for the pair replaces the first.
void hub_add_friend(uint64_t user, uint64_t other, int relationship, int flags);
// Overrides the persona state (0 offline, 1 online, ...); by default a user is online while a
// started context plays it, offline otherwise.
void hub_set_persona_state(uint64_t user, int state);
// The game the user plays; game_id 0 plays nothing.
void hub_set_game_played(uint64_t user, const FriendGameInfo& game);
// The user's avatar of size 0 small, 1 medium, 2 large: width x height pixels of 4 bytes (red,
// green, blue, alpha). Its first pending_asks asks answer avatar_pending.
void hub_set_avatar(uint64_t user, int size, uint32_t width, uint32_t height,
                    std::vector<uint8_t> rgba, int pending_asks);
// The words the context's launch_arguments answers instead of the process's command line.
void hub_set_launch_arguments(SteamHubContext* context, std::vector<std::string> words);
// The context's image pixel reads fail.
void hub_set_image_reads_fail(SteamHubContext* context, bool fail);
// The ids the context recorded as played with, in order.
std::vector<uint64_t> hub_played_with(SteamHubContext* context);
// The user's rich presence value of key ("" when absent), as any reader sees it.
std::string hub_rich_presence(uint64_t user, const std::string& key);

} // namespace korvalin::steamworks
