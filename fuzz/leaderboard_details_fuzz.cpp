// Feeds arbitrary bytes to the leaderboard detail unpacker as an entry's details, with a fixed
// format of every field kind (strings at the narrowest, widest and odd widths, integers of 0, odd
// and 32 bits), the first byte choosing how many of the bytes the entry claims. Whatever the
// bytes, unpacking reads only them and pushes one table of one value per field.
#include "steam/leaderboard_script_api.h"

#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <vector>

using namespace korvalin;

namespace {

lua_State* state = nullptr;

constexpr LeaderboardField format[] = {
    {leaderboard_field_bool, 0},     {leaderboard_field_int, 3},    {leaderboard_field_number, 0},
    {leaderboard_field_string, 1},   {leaderboard_field_uint, 32},  {leaderboard_field_int, 32},
    {leaderboard_field_int, 0},      {leaderboard_field_string, 7}, {leaderboard_field_uint, 13},
    {leaderboard_field_string, 200}, {leaderboard_field_bool, 0},
};
constexpr u32 field_count = sizeof format / sizeof format[0];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state = luaL_newstate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 257)
        return 0;
    // An exact copy of the claimed bytes, so that a read past them is one past the block.
    u32 claimed = data[0] % (size_t(size - 1) + 1);
    std::vector<u8> details(data + 1, data + 1 + claimed);
    int top = lua_gettop(state);
    unpack_leaderboard_details(state, format, field_count, details.data(), claimed);
    if (lua_gettop(state) != top + 1 || lua_objlen(state, -1) != field_count)
        std::abort();
    lua_settop(state, top);
    lua_gc(state, LUA_GCSTEP, 0);
    return 0;
}
