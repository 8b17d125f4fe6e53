// The `Friends` and `Presence` script tables over the run's Friends object: the user's friends
// (count by flags, 1-based ids, names, relationships, states, categories, the game each plays),
// invitations (sent, the boot invite, the queue of join requests), avatars bound into a gui
// material's texture slot, played-with records, and the user's own rich presence with the
// "connect" text of the game it hosts. Steam ids cross as lower-case hexadecimal text.
//
// Registered by register_steam_script_api on the main thread; the object must outlive the
// tables' use (the script's shutdown runs before the services go). Without an object both
// tables stay empty. A wrong argument (an id that is not hexadecimal text, a world that is gone,
// a gui not of that world, a lobby value whose lobby is gone) raises a Lua error naming the
// function. Advertised server texts never carry the password, which every friend could read.
#pragma once

namespace korvalin {

class LuaEnvironment;
class Friends;

void register_friends_script_api(LuaEnvironment& environment, Friends* friends);

} // namespace korvalin
