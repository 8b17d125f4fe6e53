// The friends side of the platform services beyond persona names (steam_api.h): the user's
// friends by flags, their relationships, persona states and the game each plays, avatars, rich
// presence, invitations and played-with records, and the process's launch arguments.
//
// Threads and failure as steam_api.h. steam_friends_ex() answers null without a started hub
// context and when the friends interface is missing; in a process linked to the hub program the
// hub program answers, and the process's own command line gives the launch arguments. Texts
// answered stay valid until the next call that changes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::steamworks {

// Callbacks: a friend's accepted invitation with its connect text (337), an invitation to a
// lobby (333), a persona's information arrived (304).
constexpr int32_t rich_presence_join_requested_callback = 337;
constexpr int32_t lobby_join_requested_callback = 333;
constexpr int32_t persona_state_change_callback = 304;
// Rich presence bounds: longer keys or values are refused, as is a 21st key.
constexpr uint32_t max_rich_presence_key = 64;
constexpr uint32_t max_rich_presence_value = 256;
constexpr uint32_t max_rich_presence_keys = 20;
// The longest connect text an invitation carries, its terminating zero included.
constexpr uint32_t max_connect_text = 256;
// What the avatar calls answer for an image still on its way.
constexpr int avatar_pending = -1;

struct GameRichPresenceJoinRequested {
    uint64_t friend_id;
    char connect[max_connect_text];
};

struct GameLobbyJoinRequested {
    uint64_t lobby;
    uint64_t friend_id;
};

struct PersonaStateChange {
    uint64_t id;
    int32_t change_flags;
};

// What a friend plays: game id (low 24 bits the app, bits 24-31 its type, 0 for a plain
// application), the game server's IPv4 address (host order, 0 for none) and ports, and the lobby.
struct FriendGameInfo {
    uint64_t game_id = 0;
    uint32_t game_ip = 0;
    uint16_t game_port = 0;
    uint16_t query_port = 0;
    uint64_t lobby = 0;
};

class SteamFriendsExApi {
public:
    // Friends whose flags share a bit with flags (0 matches none).
    virtual int friend_count(int flags) = 0;
    // 0 for an index out of range.
    virtual uint64_t friend_by_index(int index, int flags) = 0;
    virtual int friend_relationship(uint64_t id) = 0;
    virtual int friend_persona_state(uint64_t id) = 0;
    virtual bool has_friend(uint64_t id, int flags) = 0;
    // True when the information is on its way (callback 304 follows); false when it is here, or
    // the request was refused: no callback follows.
    virtual bool request_user_information(uint64_t id, bool name_only) = 0;
    virtual void set_played_with(uint64_t id) = 0;
    virtual bool friend_game_played(uint64_t id, FriendGameInfo& out) = 0;
    // Image handles: 0 none, avatar_pending while it is on its way (ask again).
    virtual int small_friend_avatar(uint64_t id) = 0;
    virtual int medium_friend_avatar(uint64_t id) = 0;
    virtual int large_friend_avatar(uint64_t id) = 0;
    // A null or empty value removes the key. False for a key or value over the bounds.
    virtual bool set_rich_presence(const char* key, const char* value) = 0;
    // "" for an absent key, and for a user who is neither this one nor one of its friends.
    virtual const char* friend_rich_presence(uint64_t id, const char* key) = 0;
    // Delivers callback 337 with this user and the text to the invitee's process; false when
    // the invitee is unknown or the text too long.
    virtual bool invite_user_to_game(uint64_t invitee, const char* connect) = 0;
    // Delivers callback 333 to the invitee's process.
    virtual bool invite_user_to_lobby(uint64_t lobby, uint64_t invitee) = 0;
    // The process's launch arguments, the program first: those a test handed the context, else
    // the command line the process was started with.
    virtual std::vector<std::string> launch_arguments() = 0;

protected:
    ~SteamFriendsExApi() = default;
};

SteamFriendsExApi* steam_friends_ex();

} // namespace korvalin::steamworks
