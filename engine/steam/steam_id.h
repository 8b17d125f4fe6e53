// Steam ids: a 64-bit value of account number (bits 0-31), instance (32-51), account type (52-55)
// and universe (56-63). Plain values; any thread; nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

constexpr u32 steam_account_type(u64 id) {
    return u32(id >> 52) & 0xF;
}

// A game server or an anonymous game server.
constexpr bool steam_id_is_game_server(u64 id) {
    return steam_account_type(id) == 3 || steam_account_type(id) == 4;
}

// Whether the id can stand for anybody: account type 1 to 10 and universe 1 to 4; an individual
// account has a non-zero account number and an instance of at most 4, a clan a non-zero account
// number and instance 0, a game server a non-zero account number.
constexpr bool steam_id_is_valid(u64 id) {
    u32 type = steam_account_type(id);
    u32 universe = u32(id >> 56);
    u32 account = u32(id);
    u32 instance = u32(id >> 32) & 0xFFFFF;
    if (type < 1 || type > 10 || universe < 1 || universe > 4)
        return false;
    if (type == 1)
        return account != 0 && instance <= 4;
    if (type == 7)
        return account != 0 && instance == 0;
    if (type == 3 || type == 4)
        return account != 0;
    return true;
}

} // namespace korvalin
