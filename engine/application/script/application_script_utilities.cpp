/*
 * Answers Lua calls that need text, hashes or the operating system, with no state kept here
 * between calls. A function reads its arguments from the Lua stack, pushes its answers and returns
 * how many it pushed, so a return of 0 reaches the script as no value at all. The two GUID
 * functions share one generator helper, and make_hash feeds its arguments one after another
 * through a single running hash. The argument list and the mesh export collect their data in the
 * thread's temporary memory, which is given back when the function ends.
 */
#include "application/script/application_script_utilities.h"

#include "application/script/mesh_export.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/murmur_hash.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/guid.h"
#include "platform/os/process.h"
#include "platform/os/system_facts.h"
#include "platform/window/clipboard.h"
#include "resource/file_system.h"
#include "world/unit.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace korvalin {

namespace {

// The most UTF-16 units clipboard_text hands to a script.
constexpr u32 clipboard_unit_limit = 1024;

// luaL_error does not return, so the false after it only completes the function; a caller never
// goes on with an unfilled guid.
bool new_guid(lua_State* L, os::Guid& guid) {
    if (os::create_guid(guid))
        return true;
    luaL_error(L, "The system gave no random bytes for a GUID.");
    return false;
}

// A string made only of 1 to 16 lower-case hexadecimal digits hashes as the number it spells.
bool hexadecimal_number(const char* text, size_t length, u64& value) {
    // Sixteen digits fill the 64 bits exactly; a seventeenth would push the first one out. The
    // empty string is text, not the number 0.
    if (length < 1 || length > 16)
        return false;
    value = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        u32 digit;
        if (c >= '0' && c <= '9')
            digit = u32(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = u32(c - 'a' + 10);
        else
            return false;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | digit;
    }
    return true;
}

// Writes the most significant byte first whatever the machine's own order, so a hash over the
// bytes does not depend on it: 31 in 8 bytes is seven zeros, then 1f.
void store_big_endian(u64 value, u32 bytes, u8* out) {
    for (u32 i = 0; i < bytes; ++i)
        out[i] = u8(value >> (8 * (bytes - 1 - i)));
}

// UTF-16 units of UTF-8 text: one per character, two for one beyond U+FFFF.
u32 utf16_length(const std::string& text) {
    u32 units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing, so a three-byte character counts once, at its
        // lead byte. A lead byte from F0 up starts a four-byte character and also passes the next
        // test, which makes two.
        if ((c & 0xC0) != 0x80)
            ++units;
        if (c >= 0xF0)
            ++units;
    }
    return units;
}

} // namespace

int application_guid(lua_State* L) {
    os::Guid guid;
    if (!new_guid(L, guid))
        return 0;
    char text[40];
    // The last eight bytes form one group of 16 digits without a dash inside it, so the text has
    // 35 characters and fits with its terminator.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", guid.data1,
                  guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    lua_pushstring(L, text);
    return 1;
}

int application_guid_4(lua_State* L) {
    os::Guid guid;
    if (!new_guid(L, guid))
        return 0;
    u8 bytes[16];
    std::memcpy(bytes, &guid, sizeof bytes);
    for (u32 i = 0; i < 4; ++i) {
        // The lowest byte comes first: 01 02 03 04 becomes 0x04030201. The words are pushed as
        // signed, so one with its top bit set reaches the script as a negative number.
        u32 word = u32(bytes[4 * i]) | u32(bytes[4 * i + 1]) << 8 | u32(bytes[4 * i + 2]) << 16 |
                   u32(bytes[4 * i + 3]) << 24;
        lua_pushinteger(L, i32(word));
    }
    return 4;
}

// The low 32 bits of the hash so far seed the next argument's hash, so the order of arguments
// matters. Without arguments the answer is "0".
int application_make_hash(lua_State* L) {
    u64 h = 0;
    i32 count = lua_gettop(L);
    for (i32 i = 1; i <= count; ++i) {
        u8 bytes[8];
        const void* data = bytes;
        i32 length;
        switch (lua_type(L, i)) {
        case LUA_TBOOLEAN:
            bytes[0] = lua_toboolean(L, i) ? 1 : 0;
            length = 1;
            break;
        case LUA_TNIL:
            // Four bytes take in the terminating zero, which keeps the value nil apart from the
            // three-byte string "nil".
            data = "nil";
            length = 4;
            break;
        case LUA_TNUMBER: {
            // Numbers hash in single precision, so two that differ only beyond it hash alike, such
            // as 16777216 and 16777217.
            f32 number = f32(lua_tonumber(L, i));
            u32 bits;
            std::memcpy(&bits, &number, sizeof bits);
            store_big_endian(bits, 4, bytes);
            length = 4;
            break;
        }
        case LUA_TSTRING: {
            size_t size = 0;
            const char* text = lua_tolstring(L, i, &size);
            u64 value;
            // Strings that spell the same number hash alike: "1f" and "001f" both become the same
            // 8 bytes, while "1F" is hashed as text. An earlier result of make_hash is such a
            // string too.
            if (hexadecimal_number(text, size, value)) {
                store_big_endian(value, 8, bytes);
                length = 8;
            } else {
                data = text;
                length = i32(size);
            }
            break;
        }
        default:
            // Goes on to the next argument with the hash unchanged, so a table, function or
            // userdata leaves no trace: make_hash(1, {}) equals make_hash(1).
            continue;
        }
        h = murmur_hash_64(data, length, h & 0xFFFFFFFFu);
    }
    char text[20];
    // No leading zeros are written, so the text has from 1 to 16 digits.
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h));
    lua_pushstring(L, text);
    return 1;
}

int application_argv(lua_State* L) {
    ScopedTempAllocator temp(thread_temp_pool());
    Array<String> arguments(temp);
    command_line_arguments(arguments);
    // Lua promises a C function only a limited number of free stack slots, and the arguments take
    // one each. If the stack cannot grow, the script gets nothing.
    if (!lua_checkstack(L, i32(arguments.size())))
        return 0;
    for (const String& argument : arguments)
        lua_pushlstring(L, argument.c_str(), argument.length());
    return i32(arguments.size());
}

int application_process_id(lua_State* L) {
    lua_pushinteger(L, os::process_id());
    return 1;
}

int application_system_language(lua_State* L) {
    std::string name = os::system_locale_name();
    // Scripts see the locale with an underscore: "en-US" becomes "en_US".
    for (char& c : name) {
        if (c == '-')
            c = '_';
    }
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

int application_set_clipboard_text(lua_State* L) {
    const char* text = lua_tostring(L, 1);
    // lua_tostring gives null for anything but a string or a number, so such an argument answers
    // false without touching the clipboard.
    if (!text || !window::set_clipboard_text(text)) {
        lua_pushboolean(L, false);
        lua_pushstring(L, "SetClipboardData failed");
        return 2;
    }
    lua_pushboolean(L, true);
    return 1;
}

int application_clipboard_text(lua_State* L) {
    std::string text;
    if (!window::clipboard_text(text)) {
        lua_pushboolean(L, false);
        lua_pushstring(L, "GetClipboardData(CF_TEXT) failed");
        return 2;
    }
    // The limit counts UTF-16 units, not bytes: 1024 pass and 1025 are refused, as are 600
    // characters beyond U+FFFF, which count 1200.
    if (utf16_length(text) > clipboard_unit_limit) {
        lua_pushboolean(L, false);
        lua_pushstring(L, "Too many characters in clipboard");
        return 2;
    }
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int application_export_mesh_geometry(lua_State* L) {
    const char* path = lua_tostring(L, 1);
    // Refused before anything is made: the error leaves the function at once.
    if (!mesh_export_path_allowed(path))
        return luaL_error(L,
                          "export_mesh_geometry: '%s' must name a file inside the export "
                          "folder (a relative path without '..').",
                          path ? path : "");

    ScopedTempAllocator temp(thread_temp_pool());
    Array<const Unit*> units(temp);
    // A unit reference is a light userdata with its lowest bit set and the reference in the bits
    // above: 7 stands for reference 3. Other values, and references that find no unit, are passed
    // over silently.
    auto take = [&](i32 index) {
        if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
            return;
        uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
        if (value & 1) {
            if (const Unit* unit = referenced_unit(u32(value >> 1)))
                units.push_back(unit);
        }
    };
    if (lua_istable(L, 2)) {
        lua_pushnil(L);
        while (lua_next(L, 2)) {
            // Only the value is popped afterwards, because lua_next needs the key to find the next
            // entry.
            take(-1);
            lua_pop(L, 1);
        }
    } else {
        take(2);
    }

    String data_folder(temp);
    if (!app_data_directory(data_folder)) {
        log_info("Application", "export_mesh_geometry: there is no user data folder to export to.");
        return 0;
    }
    // Runs even when no unit was collected. A failure is only logged, so the script cannot tell it
    // from success.
    if (!export_mesh_geometry(data_folder.c_str(), path, units.data(), units.size()))
        log_info("Application",
                 "export_mesh_geometry: '%s' in '%s/%s' could not be written (or a link stands "
                 "on the way).",
                 path, data_folder.c_str(), mesh_export_subfolder);
    return 0;
}

} // namespace korvalin
