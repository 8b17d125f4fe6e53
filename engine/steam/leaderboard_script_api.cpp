/*
 * Converts leaderboard details between Lua values and a packed bit stream, both ways driven by a
 * list of fields that read_leaderboard_format builds from a script's format table. The stream
 * holds neither types nor widths, so packing and unpacking must walk the same fields in the same
 * order. Reading a format also bounds its total bits, and the fixed-size buffers used for packing
 * and unpacking rely on that bound.
 */
#include "steam/leaderboard_script_api.h"

#include <cstring>
#include <lua.hpp>

namespace korvalin {

namespace {

const char* const tag_tables[] = {"INT", "UINT", "STRING"};

// Bits of one field in the stream.
u64 field_bits(const LeaderboardField& field) {
    switch (field.type) {
    case leaderboard_field_bool:
        return 1;
    case leaderboard_field_number:
        return 32;
    case leaderboard_field_string:
        // A string's width counts bytes. The product is taken in 64 bits so that a huge width
        // cannot wrap round and slip under the limit.
        return u64(field.width) * 8;
    default:
        return field.width;
    }
}

// Fills each byte from its high end but takes a value's low bits first. Writing 0x2A5 in 10 bits
// at the start puts 0xA5 in the first byte and the remaining binary 10 at the top of the second,
// making 0x80. Bits are or-ed in, so the buffer must start zeroed.
class BitWriter {
public:
    explicit BitWriter(u8* out) : out_(out) {}

    void write(u64 value, u32 bits) {
        while (bits > 0) {
            u32 free = 8 - position_ % 8;
            u32 take = bits < free ? bits : free;
            u8 piece = u8(value & ((1u << take) - 1));
            out_[position_ / 8] |= u8(piece << (free - take));
            value >>= take;
            bits -= take;
            position_ += take;
        }
    }

    u32 bytes() const { return (position_ + 7) / 8; }

private:
    u8* out_;
    u32 position_ = 0;
};

class BitReader {
public:
    BitReader(const u8* bytes, u32 size) : bytes_(bytes), bits_(u64(size) * 8) {}

    // False (nothing read) when the field lies beyond the bytes.
    bool fits(u64 bits) const { return position_ + bits <= bits_; }

    // Undoes write piece by piece: got is the place in the value where the next bits go. It checks
    // no bounds, so fits must be asked first.
    u64 read(u32 bits) {
        u64 value = 0;
        u32 got = 0;
        while (bits > 0) {
            u32 unread = 8 - u32(position_ % 8);
            u32 take = bits < unread ? bits : unread;
            u64 piece = (bytes_[position_ / 8] >> (unread - take)) & ((1u << take) - 1);
            value |= piece << got;
            got += take;
            bits -= take;
            position_ += take;
        }
        return value;
    }

    void skip(u64 bits) { position_ += bits; }

private:
    const u8* bytes_;
    u64 bits_;
    u64 position_ = 0;
};

// The tagged field at index, if it is one.
const LeaderboardField* tagged_field(lua_State* L, int index) {
    // lua_getmetatable pushes nothing when it fails; on success the pops below restore the stack,
    // so an index of -1 means the same value again at the end.
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    bool tagged = false;
    for (const char* name : tag_tables) {
        lua_getfield(L, LUA_REGISTRYINDEX, name);
        tagged = tagged || lua_rawequal(L, -1, -2);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return tagged ? static_cast<const LeaderboardField*>(lua_touserdata(L, index)) : nullptr;
}

} // namespace

u32 read_leaderboard_format(lua_State* L, int index, LeaderboardField* fields) {
    // Made absolute because each pushed entry would shift a relative index; pseudo-indices stay as
    // they are.
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    luaL_checktype(L, index, LUA_TTABLE);
    u32 count = 0;
    u64 bits = 0;
    int length = int(lua_objlen(L, index));
    for (int i = 1; i <= length; ++i) {
        if (count == leaderboard_max_fields)
            luaL_error(L, "Leaderboard: a format holds at most %d fields", leaderboard_max_fields);
        lua_rawgeti(L, index, i);
        LeaderboardField field;
        if (const LeaderboardField* tagged = tagged_field(L, -1)) {
            field = *tagged;
        } else if (lua_type(L, -1) == LUA_TNUMBER &&
                   (lua_tonumber(L, -1) == 0 || lua_tonumber(L, -1) == 1)) {
            field = {lua_tonumber(L, -1) == 0 ? leaderboard_field_bool : leaderboard_field_number,
                     0};
        } else {
            luaL_error(L, "Leaderboard: format entry %d is not a field, got %s", i,
                       luaL_typename(L, -1));
        }
        lua_pop(L, 1);
        if ((field.type == leaderboard_field_int || field.type == leaderboard_field_uint) &&
            field.width > 32)
            luaL_error(L, "Leaderboard: format entry %d is wider than 32 bits", i);
        // BOOL, NUMBER and STRING(5) add up to 1 + 32 + 48 = 81 bits, which pack into 11 bytes.
        bits += field_bits(field);
        if (bits > leaderboard_max_detail_bits)
            luaL_error(L, "Leaderboard: the format needs more than %d bits",
                       leaderboard_max_detail_bits);
        fields[count++] = field;
    }
    return count;
}

u32 pack_leaderboard_details(lua_State* L, const LeaderboardField* fields, u32 count,
                             int values_index, u8* out) {
    if (values_index < 0 && values_index > LUA_REGISTRYINDEX)
        values_index = lua_gettop(L) + values_index + 1;
    luaL_checktype(L, values_index, LUA_TTABLE);
    // out must have room for the largest details, since all of it is cleared whatever the format.
    std::memset(out, 0, leaderboard_max_detail_bits / 8);
    BitWriter writer(out);
    for (u32 i = 0; i < count; ++i) {
        const LeaderboardField& field = fields[i];
        // A missing value is nil and packs as false, 0 or zero bytes.
        lua_rawgeti(L, values_index, int(i) + 1);
        switch (field.type) {
        case leaderboard_field_bool:
            writer.write(lua_toboolean(L, -1) ? 1 : 0, 1);
            break;
        case leaderboard_field_number: {
            f32 value = f32(lua_tonumber(L, -1));
            u32 bits;
            std::memcpy(&bits, &value, sizeof bits);
            writer.write(bits, 32);
            break;
        }
        case leaderboard_field_int:
        case leaderboard_field_uint:
            // Only the low bits are kept: -3 in 4 bits is stored as 13.
            writer.write(u64(lua_tointeger(L, -1)), field.width);
            break;
        case leaderboard_field_string: {
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            // Longer text is cut at the width; shorter text is filled up with zero bytes.
            for (u32 b = 0; b < field.width; ++b)
                writer.write(text && b < length ? u8(text[b]) : 0, 8);
            break;
        }
        }
        lua_pop(L, 1);
    }
    return writer.bytes();
}

void unpack_leaderboard_details(lua_State* L, const LeaderboardField* fields, u32 count,
                                const u8* bytes, u32 size) {
    lua_createtable(L, int(count), 0);
    BitReader reader(bytes, size);
    for (u32 i = 0; i < count; ++i) {
        const LeaderboardField& field = fields[i];
        bool fits = reader.fits(field_bits(field));
        switch (field.type) {
        case leaderboard_field_bool:
            lua_pushboolean(L, fits && reader.read(1) == 1);
            break;
        case leaderboard_field_number: {
            u32 bits = fits ? u32(reader.read(32)) : 0;
            f32 value;
            std::memcpy(&value, &bits, sizeof value);
            lua_pushnumber(L, value);
            break;
        }
        case leaderboard_field_int: {
            u64 raw = fits ? reader.read(field.width) : 0;
            // Restores the sign: 13 in 4 bits has its top bit set and becomes 13 - 16 = -3. Width
            // 0 has no top bit, and testing for one would shift by an invalid amount.
            i64 value = field.width != 0 && (raw >> (field.width - 1)) & 1
                            ? i64(raw) - (i64(1) << field.width)
                            : i64(raw);
            lua_pushnumber(L, f64(value));
            break;
        }
        case leaderboard_field_uint:
            lua_pushnumber(L, f64(f32(fits ? reader.read(field.width) : 0)));
            break;
        case leaderboard_field_string: {
            char text[leaderboard_max_detail_bits / 8];
            u32 length = 0;
            // The whole width is read even past a zero byte, so that the next field starts at its
            // own bit.
            for (u32 b = 0; fits && b < field.width; ++b)
                text[b] = char(reader.read(8));
            while (fits && length < field.width && text[length] != '\0')
                ++length;
            lua_pushlstring(L, text, length);
            break;
        }
        default:
            lua_pushnil(L);
            break;
        }
        // A field beyond the end gives false, 0 or an empty string. Skipping it keeps later,
        // shorter fields from reading its leftover bits: with one byte of details, NUMBER then
        // BOOL yields 0 and false.
        if (!fits)
            reader.skip(field_bits(field));
        lua_rawseti(L, -2, int(i) + 1);
    }
}

} // namespace korvalin
