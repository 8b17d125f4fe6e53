// Friends: the run's window on the user's friends and on invitations. It answers the script's
// questions about friends (count by flags, ids, names, relationships, persona states, the game a
// friend plays, rich presence, avatars), publishes the user's own rich presence, sends
// invitations, and collects the invitations that reach this player: the launch arguments the
// process was started with (the boot invite, read once at creation) and the join requests that
// arrive while the game runs (the invite queue). A game to join travels as a connect text:
//   server: "+connect a.b.c.d:port[ +password <escaped>][ <extra>]"
//   lobby:  "+connect_lobby <signed decimal id>[ <extra>]"
// where the escaped password has each space as byte 0x1F and each double quote as byte 0x1E.
//
// Ownership: made by create from the application static allocator, ended by destroy; its
// "friends" proxy over the default allocator holds the invite queue, the connect texts it builds
// and every avatar image, which stay until destruction (the renderer may read their pixels).
// Threads: main thread only; its handlers run inside the services' client callback runs.
// Failure: create answers null without the friends or utils interface (no services, or a
// process linked to the hub program). Texts from other players are bounded copies. The invite
// queue holds at most max_invites: the oldest goes, logged under "SteamFriends", and invalid
// launch or join texts are logged there too.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/queue.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "network/lan/socket_address.h"
#include "platform/steamworks/steam_friends_api.h"
#include "renderer/resources/texture_resource.h"
#include "steam/steam_callback.h"

namespace korvalin {

constexpr u32 no_invite = 0;
constexpr u32 invite_lobby = 1;
constexpr u32 invite_server = 2;

struct FriendInvite {
    u32 kind = no_invite;
    u64 lobby = 0;
    SocketAddress server;
    // The friend who sent it; 0 for the boot invite.
    u64 inviter = 0;
    // At most 31 bytes each, NUL-terminated.
    char password[32] = {};
    char extra[32] = {};
};

struct FriendGame {
    u32 app_id = 0;
    bool lobby_valid = false;
    u64 lobby = 0;
    bool in_server = false;
    u32 server_ip = 0;
    u16 game_port = 0;
    u16 query_port = 0;
};

// One downloaded avatar as a gui texture: width x height pixels of 4 bytes, blue, green, red,
// alpha. The texture's one data pointer is the pixels.
struct AvatarImage {
    explicit AvatarImage(Allocator& allocator) : texture(allocator) {}

    TextureResource texture;
    u64 id = 0;
    u32 size = 0;
    int handle = 0;
    u8* pixels = nullptr;
};

constexpr u32 avatar_small = 0;
constexpr u32 avatar_medium = 1;
constexpr u32 avatar_large = 2;

enum class AvatarResult { success, fail, not_yet };

class Friends {
public:
    static constexpr i32 join_requested_callback =
        steamworks::rich_presence_join_requested_callback;
    static constexpr i32 lobby_join_requested_callback = steamworks::lobby_join_requested_callback;
    static constexpr u32 max_invites = 64;
    // Longest persona name and presence value kept, terminating zero included.
    static constexpr u32 max_name = 128;
    static constexpr u32 max_presence = steamworks::max_rich_presence_value;

    static Friends* create();
    static void destroy(Friends* friends);

    Friends();
    ~Friends();
    Friends(const Friends&) = delete;
    Friends& operator=(const Friends&) = delete;

    // Remembers flags for friend_id.
    i32 friend_count(i32 flags);
    // 0-based, under the flags of the last friend_count (0 before any).
    u64 friend_id(i32 index);
    // "<server>" for a game server's id; valid until the next call.
    const char* friend_name(u64 id);
    bool request_name(u64 id);
    i32 relationship(u64 id);
    i32 status(u64 id);
    bool in_category(u64 id, i32 flags);
    void set_played_with(u64 id);
    // False when the friend plays nothing or something other than a plain application.
    bool playing_game(u64 id, FriendGame& out);
    // The image of the friend's avatar of that size (0 small, 1 medium, 2 large; any other
    // value small). A request for the same friend, size and image gives the image made before
    // unless its texture is on the GPU (bound elsewhere), so repeated calls do not grow the list.
    AvatarResult avatar(u64 id, u32 size, AvatarImage*& out);
    // Whether image is one of this object's avatars of that friend and size.
    bool is_avatar(const TextureResource* texture, u64 id, u32 size) const;

    void set_presence(const char* key, const char* value);
    // Null for an absent value; valid until the next call.
    const char* presence(u64 id, const char* key);
    void stop_advertise_playing();
    void advertise_lobby(u64 lobby, const char* extra);
    // Takes no password: every friend can read the published text.
    void advertise_server(const SocketAddress& server, const char* extra);

    void invite_to_lobby(u64 friend_id, u64 lobby, const char* extra);
    void invite_to_server(u64 friend_id, const SocketAddress& server, const char* extra,
                          const char* password);
    u32 boot_invite(FriendInvite& out) const;
    // The oldest queued invite, removed; an empty queue gives no_invite and leaves out alone.
    u32 next_invite(FriendInvite& out);
    u32 queued_invites() const { return invites_.size(); }

    static void build_lobby_connect(String& out, u64 lobby, const char* extra);
    static void build_server_connect(String& out, const SocketAddress& server, const char* extra,
                                     const char* password);
    // Reads the launch keys of words into invite, whose inviter must be set ("+connect_lobby 0"
    // names the inviter's lobby); the other words go to collector, when given, joined by spaces.
    void parse_connect_arguments(const Array<String>& words, FriendInvite& invite,
                                 String* collector);

    // Handlers of callbacks 337 and 333.
    void on_join_requested(const steamworks::GameRichPresenceJoinRequested& request);
    void on_lobby_join_requested(const steamworks::GameLobbyJoinRequested& request);

private:
    void queue_invite(const FriendInvite& invite);
    void free_image(AvatarImage* image);

    SteamCallback<Friends, steamworks::GameRichPresenceJoinRequested> join_requested_;
    SteamCallback<Friends, steamworks::GameLobbyJoinRequested> lobby_join_requested_;
    ProxyAllocator allocator_;
    i32 friend_flags_ = 0;
    Queue<FriendInvite> invites_;
    FriendInvite boot_invite_;
    PodArray<AvatarImage*> avatars_;
    char name_[max_name] = {};
    char presence_[max_presence] = {};
};

} // namespace korvalin
