/*
 * Exposes friends, invitations, avatars and rich presence to Lua as the tables Friends and
 * Presence. Each function checks its arguments, calls the one Friends object bound to it at
 * registration, and pushes the answer. Ids cross the border as hexadecimal text, and a place to
 * join may be a lobby object, a lobby id or a server address, sorted out by target_argument.
 * Avatars also involve a gui of a live world: the image comes from Friends, and the gui binds it
 * to a material slot.
 */
#include "steam/friends_script.h"

#include "foundation/text/id_hash.h"
#include "render_objects/gui.h"
#include "render_objects/gui_world.h"
#include "renderer/core/state_reflection_writer.h"
#include "renderer/shading/material.h"
#include "script/lua_environment.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/script_type_tag.h"
#include "steam/friends.h"
#include "steam/steam_lobby.h"
#include "world/world.h"
#include "world/world_script.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// Safe to dereference because registration binds these functions only when the object exists.
Friends& friends_of(lua_State* L) {
    return *static_cast<Friends*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Text rather than a number, since a double holds whole numbers exactly only up to 2^53 and ids
// use 64 bits. Id 0 becomes "0".
void push_id(lua_State* L, u64 id) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, id);
    lua_pushstring(L, text);
}

// Only a real string is accepted. A number is refused although Lua could convert it, because it
// may already have lost low digits. luaL_error does not return, so a result is always a value that
// was read.
u64 id_argument(lua_State* L, int index, const char* function) {
    const char* text = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
    u64 id = 0;
    if (!text || std::sscanf(text, "%" SCNx64, &id) != 1)
        luaL_error(L, "%s: argument %d must be an id as hexadecimal text", function, index);
    return id;
}

// A string or a number in its text form; the empty text for anything else.
const char* optional_text(lua_State* L, int index) {
    // lua_tostring converts a number in its stack slot, so the text stays valid while the argument
    // remains on the stack.
    int type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, index) : "";
}

u32 name_hash(lua_State* L, int index, const char* function) {
    const char* name = lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
    if (!name)
        luaL_error(L, "%s: argument %d must be a name", function, index);
    return IdHash32(name).id;
}

// The lobby flag says which of the other two fields counts.
struct Target {
    bool lobby = true;
    u64 lobby_id = 0;
    SocketAddress server;
};

// A SteamLobby value, a lobby id as hexadecimal text (the empty text is lobby 0), or a server
// address "a.b.c.d:port" (0.0.0.0:0 when it does not read as one).
Target target_argument(lua_State* L, int index, const char* function) {
    Target target;
    // The type is tested before the object is fetched, so a lobby value whose object has ended
    // raises an error and is not mistaken for the text forms below.
    if (is_script_object(L, index, "SteamLobby")) {
        auto* lobby = static_cast<SteamLobby*>(script_object(L, index, "SteamLobby"));
        if (!lobby)
            luaL_error(L, "%s: argument %d is a lobby that is gone", function, index);
        target.lobby_id = lobby->id();
        return target;
    }
    const char* text = optional_text(L, index);
    // Text made up of hex digits alone is a lobby id: "1a0" is lobby 416. An address has dots and
    // a colon and falls through. Empty text passes the test too, fails to scan and gives 0, so a
    // missing argument means lobby 0, which the receiving game reads as the inviter's current
    // lobby.
    if (std::strspn(text, "0123456789abcdefABCDEF") == std::strlen(text)) {
        if (std::sscanf(text, "%" SCNx64, &target.lobby_id) != 1)
            target.lobby_id = 0;
        return target;
    }
    target.lobby = false;
    target.server = SocketAddress::parse(text);
    return target;
}

World& world_argument(lua_State* L, const char* function) {
    auto* world = static_cast<World*>(script_object(L, 1, script_object_kind::world));
    if (!world)
        luaL_error(L, "%s: argument 1 must be a live world", function);
    return *world;
}

// The handle's pointer is only compared with the world's own list of guis, never followed. A gui
// that is gone or belongs to another world therefore ends in an error.
Gui& gui_argument(lua_State* L, World& world, const char* function) {
    void* pointer = script_handle_record(L, 2, script_type_tag::gui);
    if (pointer && world.gui()) {
        for (Gui* gui : world.gui()->guis())
            if (gui == pointer)
                return *gui;
    }
    luaL_error(L, "%s: argument 2 must be a gui of the world", function);
    // luaL_error leaves by a jump; this tells the compiler that no return value is needed here.
    __builtin_unreachable();
}

// Null when the world has no reflection writer, so callers must test the result.
RenderInterface* render_of(World& world) {
    StateReflectionWriter* writer = world.reflection_writer();
    return writer ? writer->render_interface() : nullptr;
}

// The default 4 is FRIEND_FLAG. The flags also decide what Friends.id lists afterwards, so a
// script calls this first.
int friends_num_friends(lua_State* L) {
    lua_pushinteger(L, friends_of(L).friend_count(i32(luaL_optinteger(L, 1, 4))));
    return 1;
}

int friends_id(lua_State* L) {
    // 1-based; read as a number so that no value (-2^31, 1e300, NaN) reaches integer arithmetic
    // out of range. An index outside the friends list gives the empty id, as one past its end
    // does.
    lua_Number index = luaL_checknumber(L, 1);
    // Index 1 becomes 0 and 1.9 also becomes 0, while 0.5 and NaN fail the range test and become
    // -1. The test comes before the cast because converting an out-of-range double to an integer
    // is undefined.
    push_id(L, friends_of(L).friend_id(index >= 1 && index < 2147483648.0 ? i32(index) - 1 : -1));
    return 1;
}

int friends_name(lua_State* L) {
    lua_pushstring(L, friends_of(L).friend_name(id_argument(L, 1, "Friends.name")));
    return 1;
}

int friends_request_name(lua_State* L) {
    lua_pushboolean(L, friends_of(L).request_name(id_argument(L, 1, "Friends.request_name")));
    return 1;
}

int friends_relationship(lua_State* L) {
    lua_pushinteger(L, friends_of(L).relationship(id_argument(L, 1, "Friends.relationship")));
    return 1;
}

int friends_status(lua_State* L) {
    lua_pushinteger(L, friends_of(L).status(id_argument(L, 1, "Friends.status")));
    return 1;
}

int friends_in_category(lua_State* L) {
    u64 id = id_argument(L, 1, "Friends.in_category");
    lua_pushboolean(L, friends_of(L).in_category(id, i32(luaL_checkinteger(L, 2))));
    return 1;
}

// Gives no value when the friend is in no plain application. The lobby and server fields are
// present only when they apply, so a script can test them for nil.
int friends_playing_game(lua_State* L) {
    FriendGame game;
    if (!friends_of(L).playing_game(id_argument(L, 1, "Friends.playing_game"), game))
        return 0;
    lua_createtable(L, 0, 5);
    lua_pushinteger(L, game.app_id);
    lua_setfield(L, -2, "app_id");
    if (game.lobby_valid) {
        push_id(L, game.lobby);
        lua_setfield(L, -2, "lobby");
    }
    if (game.in_server) {
        char ip[20];
        format_ipv4(game.server_ip, ip, sizeof ip);
        lua_pushstring(L, ip);
        lua_setfield(L, -2, "ip");
        lua_pushinteger(L, game.game_port);
        lua_setfield(L, -2, "server_port");
        lua_pushinteger(L, game.query_port);
        lua_setfield(L, -2, "query_port");
    }
    return 1;
}

// The password, argument 4, is read only for a server target; a lobby invitation ignores it.
int friends_invite(lua_State* L) {
    const char* function = "Friends.invite";
    u64 friend_id = id_argument(L, 1, function);
    Target target = target_argument(L, 2, function);
    const char* extra = optional_text(L, 3);
    if (target.lobby)
        friends_of(L).invite_to_lobby(friend_id, target.lobby_id, extra);
    else
        friends_of(L).invite_to_server(friend_id, target.server, extra, optional_text(L, 4));
    return 0;
}

// The kind, then unless none the target text.
int push_invite(lua_State* L, const FriendInvite& invite) {
    // Returns how many values it pushed, one or two, so a caller can hand that straight back to
    // Lua.
    lua_pushinteger(L, invite.kind);
    if (invite.kind == no_invite)
        return 1;
    if (invite.kind == invite_lobby) {
        push_id(L, invite.lobby);
    } else {
        char address[32];
        invite.server.format(address, sizeof address);
        lua_pushstring(L, address);
    }
    return 2;
}

int friends_boot_invite(lua_State* L) {
    FriendInvite invite;
    friends_of(L).boot_invite(invite);
    return push_invite(L, invite);
}

// Gives one value when there is nothing to join, otherwise four: kind, target, extra text and the
// inviter's id. Each call takes an invite off the queue, so a script calls it until the kind is
// NO_INVITE.
int friends_next_invite(lua_State* L) {
    FriendInvite invite;
    if (friends_of(L).next_invite(invite) == no_invite) {
        lua_pushinteger(L, no_invite);
        return 1;
    }
    // The kind is known not to be no_invite here, so exactly two values are pushed and the total
    // of four below is right.
    push_invite(L, invite);
    lua_pushstring(L, invite.extra);
    push_id(L, invite.inviter);
    return 4;
}

// Answers "success", "not_yet" or "fail". On "not_yet" the script is expected to call again, as
// nothing has been bound.
int friends_avatar(lua_State* L) {
    const char* function = "Friends.avatar";
    World& world = world_argument(L, function);
    Gui& gui = gui_argument(L, world, function);
    u64 id = id_argument(L, 3, function);
    u32 material = name_hash(L, 4, function);
    u32 slot = name_hash(L, 5, function);
    u32 size_name = lua_type(L, 6) == LUA_TSTRING ? IdHash32(lua_tostring(L, 6)).id : 0;
    // Compared by hash; a missing or unknown size name falls to small.
    u32 size = size_name == IdHash32("large").id    ? avatar_large
               : size_name == IdHash32("medium").id ? avatar_medium
                                                    : avatar_small;
    Friends& friends = friends_of(L);
    // Asked again for the slot it already fills: nothing new is made.
    Material* target = gui.material(material);
    // This has to come before friends.avatar, which does not reuse an image whose texture already
    // has a render handle. Without it, a script that asks every frame would add another image each
    // time.
    if (target && friends.is_avatar(target->texture(slot), id, size)) {
        lua_pushstring(L, "success");
        return 1;
    }
    AvatarImage* image = nullptr;
    AvatarResult result = friends.avatar(id, size, image);
    if (result == AvatarResult::not_yet) {
        lua_pushstring(L, "not_yet");
        return 1;
    }
    RenderInterface* render = render_of(world);
    // The order of the tests matters: render is dereferenced only once it is known not to be null,
    // and the image is used only after success. If binding fails, the image still belongs to
    // Friends.
    bool bound = result == AvatarResult::success && render &&
                 gui.create_pixel_texture(*render, material, slot, &image->texture);
    lua_pushstring(L, bound ? "success" : "fail");
    return 1;
}

// Releases the texture in the gui's slot only. The pixels remain with the Friends object until it
// is destroyed, and a world without a renderer makes this a no-op.
int friends_free_avatar(lua_State* L) {
    const char* function = "Friends.free_avatar";
    World& world = world_argument(L, function);
    Gui& gui = gui_argument(L, world, function);
    u32 material = name_hash(L, 3, function);
    u32 slot = name_hash(L, 4, function);
    if (RenderInterface* render = render_of(world))
        gui.destroy_pixel_texture(*render, material, slot);
    return 0;
}

int friends_set_played_with(lua_State* L) {
    friends_of(L).set_played_with(id_argument(L, 1, "Friends.set_played_with"));
    return 0;
}

// Takes no password argument, because the text is published to all friends. With no target it
// advertises lobby 0.
int presence_advertise_playing(lua_State* L) {
    Target target = target_argument(L, 1, "Presence.advertise_playing");
    const char* extra = optional_text(L, 2);
    if (target.lobby)
        friends_of(L).advertise_lobby(target.lobby_id, extra);
    else
        friends_of(L).advertise_server(target.server, extra);
    return 0;
}

int presence_stop_advertise_playing(lua_State* L) {
    friends_of(L).stop_advertise_playing();
    return 0;
}

// A missing value is sent as the empty text, which for rich presence clears the key.
int presence_set_presence(lua_State* L) {
    friends_of(L).set_presence(luaL_checkstring(L, 1), optional_text(L, 2));
    return 0;
}

// Returns nothing for an absent or empty value, so the script sees nil. The text is copied into
// Lua at once, before the shared buffer can be reused.
int presence_presence(lua_State* L) {
    u64 id = id_argument(L, 1, "Presence.presence");
    const char* value = friends_of(L).presence(id, luaL_checkstring(L, 2));
    if (!value)
        return 0;
    lua_pushstring(L, value);
    return 1;
}

struct Constant {
    const char* name;
    int value;
};

// Several separate sets share one table, so equal numbers are normal: 1 is INVITE_LOBBY, BLOCKED
// and ONLINE. The invite values must match the kinds in the Friends header, since push_invite
// passes those on unchanged. The _FLAG entries are single bits and can be added: FRIEND_FLAG plus
// IGNORED_FLAG is 516.
constexpr Constant friends_constants[] = {
    {"NO_INVITE", 0},
    {"INVITE_SERVER", 2},
    {"INVITE_LOBBY", 1},
    {"NONE", 0},
    {"BLOCKED", 1},
    {"REQUEST_RECIPIENT", 2},
    {"FRIEND", 3},
    {"REQUEST_INITIATOR", 4},
    {"IGNORED", 5},
    {"IGNORED_FRIEND", 6},
    {"SUGGESTED", 7},
    {"OFFLINE", 0},
    {"ONLINE", 1},
    {"BUSY", 2},
    {"AWAY", 3},
    {"SNOOZE", 4},
    {"TRADING", 5},
    {"LOOKING_TO_PLAY", 6},
    {"BLOCKED_FLAG", 1},
    {"FRIENDSHIP_REQUESTED_FLAG", 2},
    {"FRIEND_FLAG", 4},
    {"CLAN_MEMBER_FLAG", 8},
    {"ON_GAME_SERVER_FLAG", 16},
    {"REQUESTING_FRIENDSHIP_FLAG", 128},
    {"REQUESTING_INFO_FLAG", 256},
    {"IGNORED_FLAG", 512},
    {"IGNORED_FRIEND_FLAG", 1024},
    {"SUGGESTED_FLAG", 2048},
};

struct Function {
    const char* table;
    const char* name;
    lua_CFunction function;
};

// Registration walks this list, so a new script function needs an entry here, and its table must
// be one of the two created below.
constexpr Function functions[] = {
    {"Friends", "num_friends", friends_num_friends},
    {"Friends", "id", friends_id},
    {"Friends", "name", friends_name},
    {"Friends", "request_name", friends_request_name},
    {"Friends", "relationship", friends_relationship},
    {"Friends", "status", friends_status},
    {"Friends", "in_category", friends_in_category},
    {"Friends", "playing_game", friends_playing_game},
    {"Friends", "invite", friends_invite},
    {"Friends", "boot_invite", friends_boot_invite},
    {"Friends", "next_invite", friends_next_invite},
    {"Friends", "avatar", friends_avatar},
    {"Friends", "free_avatar", friends_free_avatar},
    {"Friends", "set_played_with", friends_set_played_with},
    {"Presence", "advertise_playing", presence_advertise_playing},
    {"Presence", "stop_advertise_playing", presence_stop_advertise_playing},
    {"Presence", "set_presence", presence_set_presence},
    {"Presence", "presence", presence_presence},
};

} // namespace

// Both tables are made even without a Friends object, but stay empty, constants included. A script
// can thus index them and test a function for nil. The object must outlive the functions, which
// keep its bare pointer.
void register_friends_script_api(LuaEnvironment& environment, Friends* friends) {
    environment.register_table("Friends");
    environment.register_table("Presence");
    if (!friends)
        return;
    for (const Constant& constant : friends_constants)
        environment.register_number_constant("Friends", constant.name, constant.value);
    for (const Function& entry : functions)
        environment.register_function(entry.table, entry.name, entry.function, friends);
}

} // namespace korvalin
