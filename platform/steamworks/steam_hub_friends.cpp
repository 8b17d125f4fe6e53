/*
 * Holds one process-wide table of social data per user, plus the avatar images, and answers a
 * context's friends calls from it. The hub_ hooks that take a user fill the table, creating a
 * user's row on first use, while the context's methods look up either its own user_id or the id
 * asked about. Pixels are reached in two steps: an avatar call gives a handle, and image_size and
 * image_rgba resolve that handle. The helpers social_of and entry_of return pointers into the
 * table, so they are called and their results used with hub_lock() held.
 */
#include "platform/steamworks/steam_hub_friends.h"

#include "platform/os/process.h"
#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace korvalin::steamworks {

namespace {

// One direction only: it describes id from the list owner's side, and the other user's list is not
// touched. flags is a bit mask, so an entry with flags 0 is not counted, indexed or found by
// has_friend, yet its relationship can still be read.
struct FriendEntry {
    uint64_t id;
    int relationship;
    int flags;
};

// image 0 means no avatar is set. pending_asks is used up one by one by avatar_handle.
struct HubAvatar {
    int image = 0;
    int pending_asks = 0;
};

struct HubImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// What other users see of one user.
struct Social {
    std::vector<FriendEntry> friends;
    std::map<std::string, std::string> presence;
    FriendGameInfo game;
    // A negative value means no override: friend_persona_state then derives the answer from
    // whether a context runs for the user.
    int persona_state = -1;
    HubAvatar avatars[3];
};

// Under the hub's lock.
struct FriendsHub {
    std::map<uint64_t, Social> users;
    std::map<int, HubImage> images;
    // Starts at 1 because handle 0 stands for no avatar. A reset starts the numbering again, so a
    // handle kept across it may later name another image.
    int next_image = 1;
};

FriendsHub& friends_hub() {
    static FriendsHub instance;
    return instance;
}

// Uses find rather than operator[], so asking about an unknown user does not create a row.
Social* social_of(uint64_t user) {
    auto found = friends_hub().users.find(user);
    return found == friends_hub().users.end() ? nullptr : &found->second;
}

// The first match is the only one, because hub_add_friend removes an older entry for the same id
// before adding.
const FriendEntry* entry_of(uint64_t user, uint64_t other) {
    Social* social = social_of(user);
    if (!social)
        return nullptr;
    for (const FriendEntry& entry : social->friends)
        if (entry.id == other)
            return &entry;
    return nullptr;
}

// Takes the lock itself, so callers must not hold it. size indexes the array unchecked; the three
// callers pass 0, 1 and 2. With pending_asks 2, the first two asks return avatar_pending and the
// third returns the handle. The count belongs to the user asked about, so asks from different
// contexts use up the same one.
int avatar_handle(uint64_t user, int size) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(user);
    if (!social)
        return 0;
    HubAvatar& avatar = social->avatars[size];
    if (avatar.image == 0)
        return 0;
    if (avatar.pending_asks > 0) {
        --avatar.pending_asks;
        return avatar_pending;
    }
    return avatar.image;
}

} // namespace

// Takes no lock; the caller must hold it. Besides users and images, this also resets next_image.
void hub_reset_friends_locked() {
    friends_hub() = FriendsHub{};
}

SteamFriendsExApi* steam_friends_ex() {
    SteamHubContext* context = hub_serving_context(SteamInterface::friends);
    return context ? context->friends_ex() : nullptr;
}

// One shared bit is enough: a mask of 12 counts an entry with flags 4 and one with flags 8, and
// counts an entry with flags 12 once.
int SteamHubContext::friend_count(int flags) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(user_id);
    if (!social)
        return 0;
    return int(std::count_if(social->friends.begin(), social->friends.end(),
                             [&](const FriendEntry& entry) { return (entry.flags & flags) != 0; }));
}

// Uses the same filter as friend_count, so valid indexes run from 0 to that count minus 1 for the
// same flags. Entries with flags 4, 8, 4 under mask 4 and index 1: the first match lowers index to
// 0, the second entry is skipped without lowering it, and the third is returned.
uint64_t SteamHubContext::friend_by_index(int index, int flags) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(user_id);
    if (!social || index < 0)
        return 0;
    for (const FriendEntry& entry : social->friends)
        if ((entry.flags & flags) != 0 && index-- == 0)
            return entry.id;
    return 0;
}

int SteamHubContext::friend_relationship(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub_lock());
    const FriendEntry* entry = entry_of(user_id, id);
    return entry ? entry->relationship : 0;
}

int SteamHubContext::friend_persona_state(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(id);
    if (social && social->persona_state >= 0)
        return social->persona_state;
    return hub_running_context_locked(id) ? 1 : 0;
}

bool SteamHubContext::has_friend(uint64_t id, int flags) {
    std::lock_guard<std::mutex> guard(hub_lock());
    const FriendEntry* entry = entry_of(user_id, id);
    return entry && (entry->flags & flags) != 0;
}

bool SteamHubContext::request_user_information(uint64_t id, bool) {
    std::lock_guard<std::mutex> guard(hub_lock());
    // Nobody the hub knows: the answer comes, with nothing in it. False promises none: the user
    // is known, or the queue has no room for the answer.
    if (hub_user_locked(id) || !call_room())
        return false;
    PersonaStateChange change{id, 1};
    answer(persona_state_change_callback, &change, sizeof change);
    return true;
}

void SteamHubContext::set_played_with(uint64_t id) {
    std::lock_guard<std::mutex> guard(hub_lock());
    friends.played_with.push_back(id);
}

bool SteamHubContext::friend_game_played(uint64_t id, FriendGameInfo& out) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(id);
    if (!social || social->game.game_id == 0)
        return false;
    out = social->game;
    return true;
}

int SteamHubContext::small_friend_avatar(uint64_t id) {
    return avatar_handle(id, 0);
}

int SteamHubContext::medium_friend_avatar(uint64_t id) {
    return avatar_handle(id, 1);
}

int SteamHubContext::large_friend_avatar(uint64_t id) {
    return avatar_handle(id, 2);
}

bool SteamHubContext::image_size(int handle, uint32_t& width, uint32_t& height) {
    std::lock_guard<std::mutex> guard(hub_lock());
    auto found = friends_hub().images.find(handle);
    if (found == friends_hub().images.end())
        return false;
    width = found->second.width;
    height = found->second.height;
    return true;
}

// Copies all or nothing: a 2 x 2 image needs 16 bytes, and a size of 15 leaves out untouched.
// image_reads_fail affects this call alone; image_size still answers for the same handle.
bool SteamHubContext::image_rgba(int handle, uint8_t* out, uint32_t size) {
    std::lock_guard<std::mutex> guard(hub_lock());
    auto found = friends_hub().images.find(handle);
    if (friends.image_reads_fail || found == friends_hub().images.end() || !out ||
        size < found->second.rgba.size())
        return false;
    std::memcpy(out, found->second.rgba.data(), found->second.rgba.size());
    return true;
}

// Both limits are exclusive, so a key of exactly max_rich_presence_key characters is refused.
bool SteamHubContext::set_rich_presence(const char* key, const char* value) {
    if (!key || std::strlen(key) >= max_rich_presence_key ||
        (value && std::strlen(value) >= max_rich_presence_value))
        return false;
    std::lock_guard<std::mutex> guard(hub_lock());
    auto& presence = friends_hub().users[user_id].presence;
    // Null and empty both remove the key, and removing an absent key still succeeds.
    if (!value || !*value) {
        presence.erase(key);
        return true;
    }
    // The cap applies to new keys only; with a full set, an existing key can still be changed.
    if (presence.size() >= max_rich_presence_keys && !presence.contains(key))
        return false;
    presence[key] = value;
    return true;
}

// Any entry in the caller's own list is enough, whatever its relationship or flags; the other
// user's list is not consulted. The caller may also read their own presence without an entry.
const char* SteamHubContext::friend_rich_presence(uint64_t id, const char* key) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(id);
    // Presence is for the user's friends: a stranger reads nothing.
    if (!key || !social || (id != user_id && !entry_of(user_id, id)))
        return "";
    auto found = social->presence.find(key);
    return found == social->presence.end() ? "" : found->second.c_str();
}

// True means the invitee is known, not that anything was delivered. The length test comes first
// because strcpy below has no bound of its own.
bool SteamHubContext::invite_user_to_game(uint64_t invitee, const char* connect) {
    if (!connect || std::strlen(connect) >= max_connect_text)
        return false;
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!hub_user_locked(invitee))
        return false;
    // A user who plays nothing now sees the invitation when starting; the hub keeps none.
    SteamHubContext* target = hub_running_context_locked(invitee);
    if (target) {
        GameRichPresenceJoinRequested request{};
        request.friend_id = user_id;
        std::strcpy(request.connect, connect);
        target->post(rich_presence_join_requested_callback, &request, sizeof request);
    }
    return true;
}

bool SteamHubContext::invite_user_to_lobby(uint64_t lobby, uint64_t invitee) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (!hub_user_locked(invitee))
        return false;
    if (SteamHubContext* target = hub_running_context_locked(invitee)) {
        GameLobbyJoinRequested request{lobby, user_id};
        target->post(lobby_join_requested_callback, &request, sizeof request);
    }
    return true;
}

// The inner scope releases the lock before the operating system is asked. An override that is an
// empty list still counts as set and is returned as such.
std::vector<std::string> SteamHubContext::launch_arguments() {
    {
        std::lock_guard<std::mutex> guard(hub_lock());
        if (friends.launch_arguments)
            return *friends.launch_arguments;
    }
    return os::process_command_line();
}

void hub_add_friend(uint64_t user, uint64_t other, int relationship, int flags) {
    std::lock_guard<std::mutex> guard(hub_lock());
    auto& list = friends_hub().users[user].friends;
    // Replacing an entry moves it to the end of the list, which shifts the indexes friend_by_index
    // answers to.
    std::erase_if(list, [&](const FriendEntry& entry) { return entry.id == other; });
    list.push_back({other, relationship, flags});
}

void hub_set_persona_state(uint64_t user, int state) {
    std::lock_guard<std::mutex> guard(hub_lock());
    friends_hub().users[user].persona_state = state;
}

void hub_set_game_played(uint64_t user, const FriendGameInfo& game) {
    std::lock_guard<std::mutex> guard(hub_lock());
    friends_hub().users[user].game = game;
}

// A size outside 0 to 2 changes nothing. Each accepted call makes a new handle and keeps the older
// image, so handles given out earlier still resolve to their old pixels until a reset.
void hub_set_avatar(uint64_t user, int size, uint32_t width, uint32_t height,
                    std::vector<uint8_t> rgba, int pending_asks) {
    std::lock_guard<std::mutex> guard(hub_lock());
    if (size < 0 || size > 2)
        return;
    // Forces the length to fit the dimensions: for 2 x 2, ten bytes given become 16 with six zeros
    // appended, and a longer buffer is cut. The other methods rely on this size.
    rgba.resize(size_t(width) * height * 4);
    int image = friends_hub().next_image++;
    friends_hub().images[image] = HubImage{width, height, std::move(rgba)};
    friends_hub().users[user].avatars[size] = HubAvatar{image, pending_asks};
}

void hub_set_launch_arguments(SteamHubContext* context, std::vector<std::string> words) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->friends.launch_arguments = std::move(words);
}

void hub_set_image_reads_fail(SteamHubContext* context, bool fail) {
    std::lock_guard<std::mutex> guard(hub_lock());
    context->friends.image_reads_fail = fail;
}

std::vector<uint64_t> hub_played_with(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(hub_lock());
    return context->friends.played_with;
}

// Unlike friend_rich_presence, this checks no friendship and returns a copy.
std::string hub_rich_presence(uint64_t user, const std::string& key) {
    std::lock_guard<std::mutex> guard(hub_lock());
    Social* social = social_of(user);
    if (!social)
        return "";
    auto found = social->presence.find(key);
    return found == social->presence.end() ? "" : found->second;
}

} // namespace korvalin::steamworks
