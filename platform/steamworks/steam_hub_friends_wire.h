// The link's requests for the friends area (steam_hub_wire.h's kind friends): the call byte that
// follows the kind, the fields each call carries, the hub program's side that runs them on the
// process's context, and the process's side that sends them.
//
//   count:          u32 flags -> u32
//   by_index:       u32 index, u32 flags -> u64
//   relationship, persona_state: u64 id -> u32
//   has_friend:     u64 id, u32 flags -> u8
//   request_information: u64 id, u8 name only -> u8
//   played_with:    u64 id
//   game_played:    u64 id -> u8 playing, u64 game id, u32 ip, u32 game port, u32 query port,
//                   u64 lobby
//   avatar:         u64 id, u8 size (0 small, 1 medium, 2 large) -> u32 handle
//   image_size:     u32 handle -> u8 known, u32 width, u32 height
//   image_rgba:     u32 handle, u32 offset, u32 count -> u8 read, blob: the image's bytes from
//                   offset, at most count and hub_max_payload of them (an avatar may be larger
//                   than a frame: the process reads it in pieces)
//   set_presence:   text key, u8 has value, text value -> u8
//   presence:       u64 id, text key -> text
//   invite_to_game: u64 invitee, text connect -> u8
//   invite_to_lobby: u64 lobby, u64 invitee -> u8
//
// The callbacks these calls cause (304, 333, 337) are queued at the hub program and reach the
// process with its other events. Launch arguments are the process's own and never cross.
//
// Plain functions and one object per link; the thread that serves the frames, or the link's
// callers (the link serialises them). Failure: the serving function answers false when the
// fields are malformed, and nothing is done; the process's side answers as a missing friend
// would (0, false, "") when the link is lost, and refuses a text too long for a frame without
// sending it.
#pragma once

#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub_wire.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

enum class FriendsCall : uint8_t {
    count = 1,
    by_index,
    relationship,
    persona_state,
    has_friend,
    request_information,
    played_with,
    game_played,
    avatar,
    image_size,
    image_rgba,
    set_presence,
    presence,
    invite_to_game,
    invite_to_lobby,
    end
};

// Runs a friends request on the context.
bool hub_serve_friends_request(SteamHubContext& context, FrameReader& in, FrameWriter& out);

// The friends interface of a process linked to the hub program, and the image reads its utils
// interface forwards here.
class LinkedFriends final : public SteamFriendsExApi {
public:
    explicit LinkedFriends(HubCaller& hub) : hub_(hub) {}

    int friend_count(int flags) override;
    uint64_t friend_by_index(int index, int flags) override;
    int friend_relationship(uint64_t id) override;
    int friend_persona_state(uint64_t id) override;
    bool has_friend(uint64_t id, int flags) override;
    bool request_user_information(uint64_t id, bool name_only) override;
    void set_played_with(uint64_t id) override;
    bool friend_game_played(uint64_t id, FriendGameInfo& out) override;
    int small_friend_avatar(uint64_t id) override { return avatar(id, 0); }
    int medium_friend_avatar(uint64_t id) override { return avatar(id, 1); }
    int large_friend_avatar(uint64_t id) override { return avatar(id, 2); }
    bool set_rich_presence(const char* key, const char* value) override;
    // The text stays valid until the same user's same key is read again.
    const char* friend_rich_presence(uint64_t id, const char* key) override;
    bool invite_user_to_game(uint64_t invitee, const char* connect) override;
    bool invite_user_to_lobby(uint64_t lobby, uint64_t invitee) override;
    std::vector<std::string> launch_arguments() override;

    bool image_size(int handle, uint32_t& width, uint32_t& height);
    bool image_rgba(int handle, uint8_t* out, uint32_t size);

private:
    int avatar(uint64_t id, uint8_t size);
    FrameReader call(FrameWriter& frame, std::vector<uint8_t>& storage) {
        return hub_.call(frame, storage);
    }

    HubCaller& hub_;
    std::mutex texts_lock_;
    std::map<std::pair<uint64_t, std::string>, std::string> presence_;
};

// A text the process may send in one frame (what stays after the header and a call's other
// fields); null counts as empty.
bool hub_text_fits(const char* text);

} // namespace korvalin::steamworks
