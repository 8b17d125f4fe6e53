/*
 * Wraps the platform's friends interfaces for one run of the game and turns invitations into
 * FriendInvite values. Outgoing invitations and advertisements are built as connect texts by two
 * builders; incoming ones, from the launch arguments or a join callback, are read by
 * parse_connect_arguments, so the builders and the parser must agree on the format. Callbacks put
 * their invites in a bounded queue that next_invite empties, while the launch invite is kept
 * apart. Avatars are copied into images that this object owns and lends out as textures.
 */
#include "steam/friends.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "steam/steam_id.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

constexpr char password_space = 0x1F;
constexpr char password_quote = 0x1E;

// Dereferences without a test: create makes no object unless this interface exists.
steamworks::SteamFriendsExApi& friends_api() {
    return *steamworks::steam_friends_ex();
}

void push_text(Array<String>& words, const std::string& text) {
    push_back_string(words, text.c_str(), u32(text.size()));
}

} // namespace

// The three interfaces are checked here once, and later methods use the extended friends and utils
// interfaces untested. Construct through create to keep that true.
Friends* Friends::create() {
    if (!steamworks::steam_friends_ex() || !steamworks::steam_friends() ||
        !steamworks::steam_utils())
        return nullptr;
    return make_object<Friends>(static_allocator());
}

void Friends::destroy(Friends* friends) {
    if (friends)
        delete_object(static_allocator(), friends);
}

// allocator_ must stay declared before invites_ and avatars_, since members are built in
// declaration order and both take it. The launch words are parsed with no collector, so words that
// are not connect keys are dropped, and with inviter still 0.
Friends::Friends()
    : join_requested_(this, &Friends::on_join_requested, join_requested_callback, false),
      lobby_join_requested_(this, &Friends::on_lobby_join_requested, lobby_join_requested_callback,
                            false),
      allocator_("friends", default_allocator()), invites_(allocator_), avatars_(allocator_) {
    Array<String> words(allocator_);
    for (const std::string& word : friends_api().launch_arguments())
        push_text(words, word);
    parse_connect_arguments(words, boot_invite_, nullptr);
}

Friends::~Friends() {
    for (AvatarImage* image : avatars_)
        free_image(image);
}

// Serves the destructor and also avatar, for an image that failed before it entered the list.
void Friends::free_image(AvatarImage* image) {
    allocator_.deallocate(image->pixels);
    delete_object(allocator_, image);
}

// An index only has meaning within one set of flags, so friend_id reuses the flags given here.
// Count again before walking a different category.
i32 Friends::friend_count(i32 flags) {
    friend_flags_ = flags;
    return friends_api().friend_count(flags);
}

u64 Friends::friend_id(i32 index) {
    return friends_api().friend_by_index(index, friend_flags_);
}

// The name is copied into one shared buffer, cut to 127 bytes, so a second call overwrites the
// first result.
const char* Friends::friend_name(u64 id) {
    if (steam_id_is_game_server(id))
        return "<server>";
    steamworks::SteamFriendsApi* names = steamworks::steam_friends();
    string_copy_bounded(name_, names ? names->persona_name(id) : "", max_name);
    return name_;
}

bool Friends::request_name(u64 id) {
    return friends_api().request_user_information(id, true);
}

i32 Friends::relationship(u64 id) {
    return friends_api().friend_relationship(id);
}

i32 Friends::status(u64 id) {
    return friends_api().friend_persona_state(id);
}

bool Friends::in_category(u64 id, i32 flags) {
    return friends_api().has_friend(id, flags);
}

void Friends::set_played_with(u64 id) {
    friends_api().set_played_with(id);
}

// On false, out is left as it was; on true it is reset first, so fields that do not apply read as
// zero.
bool Friends::playing_game(u64 id, FriendGame& out) {
    steamworks::FriendGameInfo info;
    if (!friends_api().friend_game_played(id, info))
        return false;
    // Only a plain application: mods and shortcuts carry a type in bits 24 to 31.
    if (((info.game_id >> 24) & 0xFF) != 0)
        return false;
    out = FriendGame{};
    // The low 24 bits are the application: game id 0x1E0 gives 480, while 0x10001E0 has type 1 and
    // was refused above.
    out.app_id = u32(info.game_id & 0xFFFFFF);
    out.lobby_valid = steam_id_is_valid(info.lobby);
    out.lobby = out.lobby_valid ? info.lobby : 0;
    // Address 0 means no server, and the ports then stay 0.
    out.in_server = info.game_ip != 0;
    if (out.in_server) {
        out.server_ip = info.game_ip;
        out.game_port = info.game_port;
        out.query_port = info.query_port;
    }
    return true;
}

// Gets a handle for the wanted size, then either reuses an image made earlier or copies the pixels
// into a new one. The caller borrows the image; this object frees it in its destructor.
AvatarResult Friends::avatar(u64 id, u32 size, AvatarImage*& out) {
    if (steam_id_is_game_server(id))
        return AvatarResult::fail;
    steamworks::SteamFriendsExApi& api = friends_api();
    int handle = size == avatar_large    ? api.large_friend_avatar(id)
                 : size == avatar_medium ? api.medium_friend_avatar(id)
                                         : api.small_friend_avatar(id);
    if (handle == 0)
        return AvatarResult::fail;
    // The picture is still on its way, so the caller should ask again later; nothing is allocated
    // yet.
    if (handle == steamworks::avatar_pending)
        return AvatarResult::not_yet;
    // Stored in place of the raw size so that later lookups match: size 7 becomes 0, small.
    u32 kind = size == avatar_large || size == avatar_medium ? size : avatar_small;
    for (AvatarImage* image : avatars_) {
        // The handle is part of the match, so a friend's picture that comes under a new handle
        // gets a fresh image. An image whose texture already has a render handle is passed over.
        if (image->id == id && image->size == kind && image->handle == handle &&
            image->texture.handle == no_render_handle) {
            out = image;
            return AvatarResult::success;
        }
    }
    u32 width = 0, height = 0;
    if (!steamworks::steam_utils()->image_size(handle, width, height))
        return AvatarResult::fail;
    // Multiplied in 64 bits: 65536 by 65536 pixels is 2^34 bytes, which would wrap to 0 in 32
    // bits. The upper limit is there because the allocation and the copy take 32-bit sizes.
    u64 bytes = u64(width) * height * 4;
    if (bytes == 0 || bytes > 0xFFFFFFFFu)
        return AvatarResult::fail;
    AvatarImage* image = make_object<AvatarImage>(allocator_, allocator_);
    if (!image)
        return AvatarResult::fail;
    image->pixels = static_cast<u8*>(allocator_.allocate(u32(bytes), 4).pointer);
    // The size before growth is also the index of the new entry.
    u32 count = avatars_.size();
    // The list grows last, after everything else has succeeded. A failure at any step therefore
    // leaves avatars_ unchanged, and only the image itself has to be freed.
    if (!image->pixels || !image->texture.data.resize(1) ||
        !steamworks::steam_utils()->image_rgba(handle, image->pixels, u32(bytes)) ||
        !avatars_.resize(count + 1)) {
        free_image(image);
        return AvatarResult::fail;
    }
    avatars_[count] = image;
    // The services give red, green, blue, alpha; the texture wants blue, green, red, alpha.
    for (u64 at = 0; at < bytes; at += 4) {
        // Swaps the first and third byte of each pixel in place: 10 20 30 40 becomes 30 20 10 40.
        u8 red = image->pixels[at];
        image->pixels[at] = image->pixels[at + 2];
        image->pixels[at + 2] = red;
    }
    image->id = id;
    image->size = kind;
    image->handle = handle;
    image->texture.pixel_format = 0;
    image->texture.width = width;
    image->texture.height = height;
    // The texture holds the bare address of the pixels, so they must not be freed or moved while
    // the texture may still be read.
    image->texture.data[0] = u64(uintptr_t(image->pixels));
    out = image;
    return AvatarResult::success;
}

// Compares addresses only and never reads through texture, so null simply matches nothing. The
// size must be one of the three named values, as those are what images store.
bool Friends::is_avatar(const TextureResource* texture, u64 id, u32 size) const {
    for (const AvatarImage* image : avatars_)
        if (&image->texture == texture && image->id == id && image->size == size)
            return true;
    return false;
}

void Friends::set_presence(const char* key, const char* value) {
    friends_api().set_rich_presence(key, value);
}

// An empty value counts as absent. The text is copied because the next call reuses the buffer.
const char* Friends::presence(u64 id, const char* key) {
    const char* value = friends_api().friend_rich_presence(id, key);
    if (!value || !*value)
        return nullptr;
    string_copy_bounded(presence_, value, max_presence);
    return presence_;
}

// A null value removes the key, which takes the join offer away from friends.
void Friends::stop_advertise_playing() {
    friends_api().set_rich_presence("connect", nullptr);
}

void Friends::advertise_lobby(u64 lobby, const char* extra) {
    String text(allocator_);
    build_lobby_connect(text, lobby, extra);
    friends_api().set_rich_presence("connect", text.c_str());
}

void Friends::advertise_server(const SocketAddress& server, const char* extra) {
    String text(allocator_);
    build_server_connect(text, server, extra, nullptr);
    friends_api().set_rich_presence("connect", text.c_str());
}

void Friends::invite_to_lobby(u64 friend_id, u64 lobby, const char* extra) {
    String text(allocator_);
    build_lobby_connect(text, lobby, extra);
    friends_api().invite_user_to_game(friend_id, text.c_str());
}

// The password may go in here because the text is sent to one friend, unlike the published one.
void Friends::invite_to_server(u64 friend_id, const SocketAddress& server, const char* extra,
                               const char* password) {
    String text(allocator_);
    build_server_connect(text, server, extra, password);
    friends_api().invite_user_to_game(friend_id, text.c_str());
}

// Hands out a copy and keeps the original, so asking again gives the same answer.
u32 Friends::boot_invite(FriendInvite& out) const {
    out = boot_invite_;
    return out.kind;
}

u32 Friends::next_invite(FriendInvite& out) {
    if (invites_.size() == 0)
        return no_invite;
    out = invites_.pop_front();
    return out.kind;
}

// The id is printed as signed and the parser casts it back to unsigned, so all 64 bits survive: an
// id with every bit set travels as -1. The longest text is 20 characters, which fits the buffer.
void Friends::build_lobby_connect(String& out, u64 lobby, const char* extra) {
    char id[24];
    std::snprintf(id, sizeof id, "%lld", static_cast<long long>(lobby));
    out.append("+connect_lobby ");
    out.append(id);
    if (extra && *extra) {
        out.push_back(' ');
        out.append(extra);
    }
}

// The extra text comes last and unescaped, so its words reach the parser as ordinary words. For
// password "my pass" and extra "hard", the address is followed by "+password", then "my" and
// "pass" joined by byte 0x1F, then "hard".
void Friends::build_server_connect(String& out, const SocketAddress& server, const char* extra,
                                   const char* password) {
    char address[32];
    server.format(address, sizeof address);
    out.append("+connect ");
    out.append(address);
    if (password && *password) {
        out.append(" +password ");
        // One word, whatever it holds.
        for (const char* c = password; *c; ++c)
            out.push_back(*c == ' ' ? password_space : *c == '"' ? password_quote : *c);
    }
    if (extra && *extra) {
        out.push_back(' ');
        out.append(extra);
    }
}

// Works in two passes: first it notes the word after each key, then it fills the invite. With the
// words "+connect_lobby", "5", "map", the lobby is 5 and "map" goes to the collector. A repeated
// key keeps its last value.
void Friends::parse_connect_arguments(const Array<String>& words, FriendInvite& invite,
                                      String* collector) {
    const char* address = nullptr;
    const char* lobby = nullptr;
    const char* password = nullptr;
    for (u32 i = 0; i < words.size(); ++i) {
        const char* word = words[i].c_str();
        const char** key = std::strcmp(word, "+connect") == 0         ? &address
                           : std::strcmp(word, "+connect_lobby") == 0 ? &lobby
                           : std::strcmp(word, "+password") == 0      ? &password
                                                                      : nullptr;
        // The next word is taken as the value even if it looks like a key: in "+connect +password
        // x" the address is "+password", and x is an ordinary word.
        if (key) {
            // A key without a value is ignored.
            if (i + 1 < words.size())
                *key = words[++i].c_str();
            continue;
        }
        if (collector) {
            if (collector->length() != 0)
                collector->push_back(' ');
            collector->append(word);
        }
    }
    // Set before any check, so each early return below leaves an invite that names nothing.
    invite.kind = no_invite;
    // A server address wins over a lobby when both are given, even if the address then proves
    // invalid.
    if (address) {
        if (!SocketAddress::is_valid_text(address)) {
            log_info("SteamFriends", "Invalid command line connect address %s", address);
            return;
        }
        invite.kind = invite_server;
        invite.lobby = 0;
        invite.server = SocketAddress::parse(address);
        invite.password[0] = 0;
        if (password) {
            char plain[sizeof invite.password];
            string_copy_bounded(plain, password, sizeof plain);
            for (char* c = plain; *c; ++c)
                *c = *c == password_space ? ' ' : *c == password_quote ? '"' : *c;
            std::memcpy(invite.password, plain, sizeof plain);
        }
        return;
    }
    if (!lobby)
        return;
    long long id = 0;
    // Lobby "0" means wherever the inviter is now, so it is looked up at the moment of parsing and
    // fails if that friend is in no valid lobby.
    if (std::strcmp(lobby, "0") == 0) {
        FriendGame game;
        if (!playing_game(invite.inviter, game) || !game.lobby_valid) {
            log_info("SteamFriends", "Invalid command line connect lobby %s", lobby);
            return;
        }
        id = static_cast<long long>(game.lobby);
    } else if (std::sscanf(lobby, "%lld", &id) != 1) {
        log_info("SteamFriends", "Invalid command line connect lobby %s", lobby);
        return;
    }
    invite.kind = invite_lobby;
    invite.lobby = u64(id);
    invite.password[0] = 0;
}

void Friends::on_join_requested(const steamworks::GameRichPresenceJoinRequested& request) {
    // The text comes from another player: read no further than its field.
    String text(allocator_, request.connect, u32(strnlen(request.connect, sizeof request.connect)));
    Array<String> pieces(allocator_);
    // Trimming and skipping empty pieces lets runs of spaces pass without producing empty words,
    // which would otherwise be taken as key values.
    string_split(text.c_str(), " ", pieces);
    Array<String> words(allocator_);
    for (const String& piece : pieces) {
        String word = string_trim(piece.c_str(), allocator_);
        if (word.length() != 0)
            push_back_string(words, word.c_str(), word.length());
    }
    FriendInvite invite;
    // Must be set before parsing, because lobby "0" is resolved through the inviter.
    invite.inviter = request.friend_id;
    String collector(allocator_);
    parse_connect_arguments(words, invite, &collector);
    string_copy_bounded(invite.extra, collector.c_str(), sizeof invite.extra);
    queue_invite(invite);
}

// The platform delivers the lobby id itself here, so there is no text to parse and extra stays
// empty.
void Friends::on_lobby_join_requested(const steamworks::GameLobbyJoinRequested& request) {
    FriendInvite invite;
    invite.kind = invite_lobby;
    invite.lobby = request.lobby;
    invite.inviter = request.friend_id;
    queue_invite(invite);
}

// Makes room before adding: at 64 invites the oldest leaves, 63 remain, and the new one makes 64
// again.
void Friends::queue_invite(const FriendInvite& invite) {
    if (invites_.size() >= max_invites) {
        FriendInvite dropped = invites_.pop_front();
        log_info("SteamFriends", "Invite queue full: dropped the oldest invite, from %" PRIx64,
                 dropped.inviter);
    }
    invites_.push_back(invite);
}

} // namespace korvalin
