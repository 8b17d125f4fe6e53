// Reads connect texts as the friends object meets them: launch arguments as a word list (words
// end at zero bytes) and a friend's join request, whose text field need not be terminated.
// Whatever the bytes, the invite is of a known kind, its texts stay within their fields, and a
// password comes back unescaped.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "platform/steamworks/steam_friends_api.h"
#include "platform/steamworks/steam_hub.h"
#include "platform/steamworks/steam_hub_friends.h"
#include "steam/friends.h"

#include <cstring>

using namespace korvalin;

namespace {

constexpr u64 own_id = 0x0110000100000001;
constexpr u64 inviter_id = 0x0110000100000002;

// One hub and one object for the whole run; the inviter plays in a lobby, so "0" resolves.
Friends& friends() {
    static Friends* made = [] {
        steamworks::hub_reset();
        steamworks::hub_add_user({own_id, "own"});
        steamworks::hub_add_user({inviter_id, "inviter"});
        steamworks::SteamHubContext* context = steamworks::hub_create_context(own_id, 480);
        steamworks::hub_set_launch_arguments(context, {"game"});
        steamworks::hub_set_current_context(context);
        check(steamworks::api_init());
        steamworks::hub_set_game_played(inviter_id, {480, 0, 0, 0, 0x0186000000000042});
        return Friends::create();
    }();
    check(made != nullptr);
    return *made;
}

void check_invite(const FriendInvite& invite) {
    check(invite.kind <= invite_server);
    check(strnlen(invite.password, sizeof invite.password) < sizeof invite.password);
    check(strnlen(invite.extra, sizeof invite.extra) < sizeof invite.extra);
    check(!std::strchr(invite.password, 0x1F) && !std::strchr(invite.password, 0x1E));
    if (invite.kind != invite_server)
        check(invite.password[0] == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size == 0)
        return 0;
    Friends& object = friends();
    FriendInvite invite;
    invite.inviter = inviter_id;
    if (data[0] & 1) {
        Array<String> words(default_allocator());
        const char* text = reinterpret_cast<const char*>(data + 1);
        size_t at = 0, rest = size - 1;
        while (at < rest) {
            size_t length = strnlen(text + at, rest - at);
            push_back_string(words, text + at, u32(length));
            at += length + 1;
        }
        String collector(default_allocator());
        object.parse_connect_arguments(words, invite, &collector);
        check_invite(invite);
        return 0;
    }
    steamworks::GameRichPresenceJoinRequested request;
    std::memset(request.connect, 'x', sizeof request.connect);
    std::memcpy(request.connect, data + 1, std::min(size - 1, sizeof request.connect));
    request.friend_id = inviter_id;
    object.on_join_requested(request);
    check(object.next_invite(invite) == invite.kind);
    check(invite.inviter == inviter_id);
    check_invite(invite);
    return 0;
}
