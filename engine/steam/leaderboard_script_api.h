// Leaderboard score details: the typed fields a script describes (BOOL, NUMBER, INT, UINT,
// STRING), packed into and unpacked from the detail stream of at most 256 bytes that a score
// carries as 64 32-bit details.
//
// The stream: fields follow each other bit by bit without alignment; bytes fill from the first
// on, and inside a byte bits fill from the most significant free position down, the value's
// lowest bits first. BOOL takes 1 bit, NUMBER the 32 bits of a single-precision float, INT and
// UINT their width (at most 32), STRING(n) n + 1 bytes of text padded with NUL bytes (a longer
// text is cut without a terminator).
//
// Main thread only (the Lua state's). Failure: a format that is not one (an entry that is neither
// a tagged field nor 0 or 1, more than 64 fields, an INT or UINT wider than 32 bits, more than
// 2048 bits in all) raises a Lua error and packs nothing. Unpacking reads only the bytes given:
// fields beyond them read as 0, false or "".
#pragma once

#include "foundation/types.h"

struct lua_State;

namespace korvalin {

enum LeaderboardFieldType : u32 {
    leaderboard_field_bool = 0,
    leaderboard_field_number = 1,
    leaderboard_field_int = 2,
    leaderboard_field_uint = 3,
    leaderboard_field_string = 4,
};

struct LeaderboardField {
    u32 type;
    // Bits for INT and UINT, bytes for STRING.
    u32 width;
};

inline constexpr u32 leaderboard_max_fields = 64;
inline constexpr u32 leaderboard_max_detail_bits = 2048;

// The fields of the format table at index (walked in sequence order); their count.
u32 read_leaderboard_format(lua_State* L, int index, LeaderboardField* fields);
// Packs values[1..count] (the table at values_index) into out, which holds 256 bytes and is
// zeroed first; the packed size in bytes.
u32 pack_leaderboard_details(lua_State* L, const LeaderboardField* fields, u32 count,
                             int values_index, u8* out);
// Pushes a new sequence of the count fields read from the size bytes at bytes.
void unpack_leaderboard_details(lua_State* L, const LeaderboardField* fields, u32 count,
                                const u8* bytes, u32 size);

} // namespace korvalin
