/*
 * Turns script calls into transactions on the leaderboards object, which the functions that need
 * it reach through their first upvalue. Both kinds of token are userdata with one shared metatable
 * and begin with the transaction id, so progress and close take either kind; the larger kind also
 * carries the fields of a details format. That format travels from the ranking call to progress,
 * which unpacks the entries' detail bytes with it. INT, UINT and STRING build the tagged values
 * from which a script puts a format together.
 */
#include "steam/leaderboard_script.h"

#include "script/lua_environment.h"
#include "steam/leaderboard_script_api.h"
#include "steam/steam_leaderboards.h"

#include <cstring>

namespace korvalin {

namespace {

constexpr char token_table[] = "LeaderboardTransactionToken";

// A ranking token: the id, then the format its entries are read with.
struct RankingToken {
    // Must stay first: token_id copies the leading four bytes of either kind of token.
    u32 id;
    u32 field_count;
    LeaderboardField fields[leaderboard_max_fields];
};
static_assert(sizeof(RankingToken) == 520);

SteamLeaderboards& leaderboards_of(lua_State* L) {
    return *static_cast<SteamLeaderboards*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int push_token(lua_State* L, u32 id) {
    std::memcpy(lua_newuserdata(L, sizeof id), &id, sizeof id);
    luaL_getmetatable(L, token_table);
    lua_setmetatable(L, -2);
    return 1;
}

// A ranking token whose format is the table at format_index, when there is one there.
int push_ranking_token(lua_State* L, u32 id, int format_index) {
    RankingToken token{id, 0, {}};
    if (lua_type(L, format_index) == LUA_TTABLE)
        token.field_count = read_leaderboard_format(L, format_index, token.fields);
    std::memcpy(lua_newuserdata(L, sizeof token), &token, sizeof token);
    luaL_getmetatable(L, token_table);
    lua_setmetatable(L, -2);
    return 1;
}

// Null for a plain token: the metatable is the same for both kinds, so the size decides, 4 bytes
// for a bare id against 520 with a format. A value that is no token raises a Lua error.
const RankingToken* ranking_token(lua_State* L) {
    void* token = luaL_checkudata(L, 1, token_table);
    return lua_objlen(L, 1) == sizeof(RankingToken) ? static_cast<RankingToken*>(token) : nullptr;
}

u32 token_id(lua_State* L) {
    u32 id;
    std::memcpy(&id, luaL_checkudata(L, 1, token_table), sizeof id);
    return id;
}

void set_status(lua_State* L, const char* key, const u32* status) {
    lua_pushstring(L, leaderboard_status_text(*status));
    lua_setfield(L, -2, key);
}

int progress(lua_State* L) {
    u32 id = token_id(L);
    const LeaderboardProgress* progress = leaderboards_of(L).progress(id);
    // An id without progress, or a kind outside the span from find to download, gives the script
    // nil. The test relies on find being the lowest accepted kind and download the highest.
    if (!progress || progress->kind < leaderboard_find_progress ||
        progress->kind > leaderboard_download_progress) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    set_status(L, "transaction_status", progress->transaction_status);
    set_status(L, "work_status", progress->work_status);
    if (progress->kind != leaderboard_download_progress)
        return 1;
    const RankingToken* token = ranking_token(L);
    lua_createtable(L, int(progress->entry_count), 0);
    for (u32 i = 0; i < progress->entry_count; ++i) {
        const LeaderboardEntry& entry = progress->entries[i];
        lua_createtable(L, 0, 4);
        lua_pushstring(L, entry.name ? entry.name : "");
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, entry.global_rank);
        lua_setfield(L, -2, "global_rank");
        lua_pushinteger(L, entry.score);
        lua_setfield(L, -2, "score");
        // Needs both the bytes and a format; if either is lacking, "data" is absent, not an empty
        // table.
        if (entry.detail_bytes != 0 && token && token->field_count != 0) {
            unpack_leaderboard_details(L, token->fields, token->field_count, entry.details,
                                       entry.detail_bytes);
            lua_setfield(L, -2, "data");
        }
        lua_rawseti(L, -2, int(i) + 1);
    }
    lua_setfield(L, -2, "scores");
    lua_pushinteger(L, progress->entry_count);
    lua_setfield(L, -2, "total_scores");
    return 1;
}

int close(lua_State* L) {
    leaderboards_of(L).close(token_id(L));
    return 0;
}

// Takes one name or a list of names. A list becomes a single transaction with one find for each
// string in it, so one token covers them all; entries of other types, numbers included, are
// skipped.
int init_leaderboards(lua_State* L) {
    SteamLeaderboards& leaderboards = leaderboards_of(L);
    u32 id = leaderboards.new_find_transaction();
    if (lua_type(L, 1) == LUA_TTABLE) {
        int length = int(lua_objlen(L, 1));
        for (int i = 1; i <= length; ++i) {
            lua_rawgeti(L, 1, i);
            if (lua_type(L, -1) == LUA_TSTRING)
                leaderboards.add_find(id, lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    } else {
        leaderboards.add_find(id, luaL_checkstring(L, 1));
    }
    leaderboards.commit(id);
    return push_token(L, id);
}

// The 1-based place of the text among the names, or 0 when it is none of them: "descending" gives
// 2, "milliseconds" 3. An unknown text raises no error here; the 0 goes on to the request.
i32 text_code(const char* text, const char* const* names, i32 count) {
    for (i32 i = 0; i < count; ++i)
        if (std::strcmp(text, names[i]) == 0)
            return i + 1;
    return 0;
}

int create_leaderboard(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    static const char* const sorts[] = {"ascending", "descending"};
    static const char* const displays[] = {"numeric", "seconds", "milliseconds"};
    i32 sort = text_code(luaL_checkstring(L, 2), sorts, 2);
    i32 display = text_code(luaL_checkstring(L, 3), displays, 3);
    SteamLeaderboards& leaderboards = leaderboards_of(L);
    // Opened only after the arguments are checked: a Lua error leaves the function at once, and a
    // transaction opened earlier would have no token to close it with.
    u32 id = leaderboards.new_find_transaction();
    leaderboards.add_find_or_create(id, name, sort, display);
    leaderboards.commit(id);
    return push_token(L, id);
}

int register_score(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    i32 score = -1;
    const char* stat = nullptr;
    // A number is the score itself and a string names a stat to take it from; with neither, -1 is
    // sent as the score.
    if (lua_type(L, 2) == LUA_TNUMBER)
        score = i32(lua_tointeger(L, 2));
    else if (lua_type(L, 2) == LUA_TSTRING)
        stat = lua_tostring(L, 2);
    // The method is optional and shifts the format and values by one: register_score(name, 10, 2,
    // format, values) has offset 1 and a top of 5, with the format at 4 and the values at 5.
    // Without a method they sit at 3 and 4. The argument count must match exactly, or no details
    // are sent.
    int offset = 0;
    i32 method = 1;
    if (lua_type(L, 3) == LUA_TNUMBER) {
        method = i32(lua_tointeger(L, 3));
        offset = 1;
    }
    u8 details[leaderboard_max_detail_bits / 8];
    u32 detail_bytes = 0;
    const u8* buffer = nullptr;
    if (lua_gettop(L) == offset + 4 && lua_type(L, offset + 3) == LUA_TTABLE) {
        LeaderboardField fields[leaderboard_max_fields];
        u32 count = read_leaderboard_format(L, offset + 3, fields);
        detail_bytes = pack_leaderboard_details(L, fields, count, offset + 4, details);
        buffer = details;
    }
    SteamLeaderboards& leaderboards = leaderboards_of(L);
    u32 id = leaderboards.new_upload_transaction();
    if (stat)
        leaderboards.add_upload_from_stat(id, name, stat, method, detail_bytes, buffer);
    else
        leaderboards.add_upload(id, name, score, method, detail_bytes, buffer);
    leaderboards.commit(id);
    return push_token(L, id);
}

// The request codes match the RT_ constants: 0 for global ranks, 1 around the user, 2 for friends.
// format_index may lie past the last argument; the token then holds no fields.
int download(lua_State* L, i32 request, i32 first, i32 last, int format_index) {
    const char* name = luaL_checkstring(L, 1);
    SteamLeaderboards& leaderboards = leaderboards_of(L);
    u32 id = leaderboards.new_download_transaction();
    leaderboards.add_download(id, name, request, first, last);
    leaderboards.commit(id);
    return push_ranking_token(L, id, format_index);
}

// A whole number from -(2^31 - 1) to 2^31 - 1, so that it can be negated; anything else raises
// a Lua error naming the function.
i32 rank_argument(lua_State* L, int index, const char* function) {
    lua_Number value = luaL_checknumber(L, index);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(value > -2147483648.0 && value < 2147483648.0))
        luaL_error(L, "%s: argument %d must be a whole number within 32 bits", function, index);
    return i32(value);
}

int ranking_around_self(lua_State* L) {
    const char* function = "Leaderboard.ranking_around_self";
    i32 before = rank_argument(L, 2, function);
    i32 after = rank_argument(L, 3, function);
    // 3 before and 5 after become the range -3 to 5.
    return download(L, 1, -before, after, 4);
}

int ranking_for_friends(lua_State* L) {
    return download(L, 2, 1, 1000, 2);
}

int ranking_range(lua_State* L) {
    const char* function = "Leaderboard.ranking_range";
    i32 first = rank_argument(L, 2, function);
    i32 span = rank_argument(L, 3, function);
    // The last rank in 64 bits, held to the 32-bit range: ranks past it exist on no board.
    i64 last = i64(first) + span;
    // First 10 and span 5 give last 15; first 2147483000 and span 1000 sum to 2147484000, which is
    // held at 2147483647.
    return download(L, 0, first,
                    i32(last > 2147483647    ? 2147483647
                        : last < -2147483647 ? -2147483647
                                             : last),
                    4);
}

// extra is 1 for STRING, so STRING(5) is 6 bytes wide and a text of five characters keeps a zero
// byte after it. A negative width turns into a huge unsigned one: INT(-1) becomes 4294967295,
// which the format reader refuses.
template <u32 type, u32 extra> int tagged_field(lua_State* L) {
    static constexpr const char* tables[] = {"INT", "UINT", "STRING"};
    LeaderboardField field{type, u32(luaL_checkinteger(L, 1)) + extra};
    std::memcpy(lua_newuserdata(L, sizeof field), &field, sizeof field);
    // Relies on the int, uint and string types being consecutive and in this order.
    luaL_getmetatable(L, tables[type - leaderboard_field_int]);
    lua_setmetatable(L, -2);
    return 1;
}

int ignore(lua_State*) {
    return 0;
}

} // namespace

void register_leaderboard_script_api(LuaEnvironment& environment, SteamLeaderboards* leaderboards) {
    if (!leaderboards)
        return;
    const char* table = "Leaderboard";
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {
        {"progress", progress},
        {"close", close},
        {"init_leaderboards", init_leaderboards},
        {"create_leaderboard", create_leaderboard},
        {"register_score", register_score},
        {"ranking_around_self", ranking_around_self},
        {"ranking_for_friends", ranking_for_friends},
        {"ranking_range", ranking_range},
    };
    for (const auto& entry : functions)
        environment.register_function(table, entry.name, entry.function, leaderboards);
    // Dropping a token leaves its transaction open until Leaderboard.close.
    environment.register_function_plain(token_table, "__gc", ignore);
    environment.register_number_constant(table, "RT_GLOBAL", 0);
    environment.register_number_constant(table, "RT_AROUND_USER", 1);
    environment.register_number_constant(table, "RT_FRIENDS", 2);
    environment.register_function_plain(table, "INT", tagged_field<leaderboard_field_int, 0>);
    environment.register_function_plain(table, "UINT", tagged_field<leaderboard_field_uint, 0>);
    environment.register_function_plain(table, "STRING", tagged_field<leaderboard_field_string, 1>);
    // Plain numbers, since these two need no width. The format reader takes 0 as bool and 1 as
    // number, so the constants have to hold those values.
    environment.register_number_constant(table, "BOOL", leaderboard_field_bool);
    environment.register_number_constant(table, "NUMBER", leaderboard_field_number);
    // The tag tables exist as registered tables, which the format reader finds in the registry.
    for (const char* tag : {"INT", "UINT", "STRING"})
        environment.register_function_plain(tag, "_", ignore);
    environment.register_number_constant(table, "KEEP_BEST", 1);
    environment.register_number_constant(table, "FORCE_UPDATE", 2);
}

} // namespace korvalin
