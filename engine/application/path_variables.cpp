/*
 * Expansion runs in two stages: a text is computed for every variable, then the path is copied
 * once with those texts swapped in. The Variable enum indexes both the name table and the array of
 * values, so a new variable needs an entry in the enum and in the name table at the same position.
 * Folders, host name and clock come through function pointers, while the random texts come
 * straight from the shared generator. The session number sits in two statics that outlive the
 * call.
 */
#include "application/path_variables.h"

#include "foundation/math/random.h"
#include "foundation/memory/memory_globals.h"
#include "platform/os/system_facts.h"
#include "resource/file_system.h"
#include "steam/steam.h"
#include "steam/steam_services.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace korvalin {

namespace {

// The Steam user's own folder while the services run.
bool steam_user_folder(String& out) {
    // No Steam object and an empty folder text end the same way: false, with out untouched, which
    // lets the caller fall back.
    Steam* steam = steam_services().steam;
    const char* folder = steam ? steam->user_data_folder() : "";
    if (!*folder)
        return false;
    out.assign(folder);
    return true;
}

bool machine_host_name(String& out) {
    std::string name;
    if (!os::host_name(name))
        return false;
    out.assign(name.c_str(), u32(name.size()));
    return true;
}

i64 machine_now() {
    return i64(std::time(nullptr));
}

// The formats used here give 10 and 8 characters, well within the buffer.
void format_time(String& out, const std::tm& time, const char* format) {
    char text[128] = {};
    std::strftime(text, sizeof text, format, &time);
    out.assign(text);
}

enum Variable : u32 {
    steam_user,
    app_data,
    date,
    time_of_day,
    utc_date,
    utc_time,
    host,
    random_letters,
    session,
    // Besides sizing the arrays, this value means "no match" in the scan below.
    variable_count
};

// In the order of Variable. Each name ends in its own percent sign, so none is a prefix of another
// and at most one can match at a position.
const char* const variable_names[variable_count] = {"%STEAMUSER%", "%APPDATA%", "%DATE%",
                                                    "%TIME%",      "%UTCDATE%", "%UTCTIME%",
                                                    "%HOSTNAME%",  "%RANDOM%",  "%SESSION%"};

bool session_drawn = false;
u32 session_value = 0;

} // namespace

const PathVariableSources& machine_path_variable_sources() {
    static const PathVariableSources sources = {steam_user_folder, app_data_directory,
                                                machine_host_name, machine_now};
    return sources;
}

void expand_path_variables(String& path) {
    expand_path_variables(path, machine_path_variable_sources());
}

void expand_path_variables(String& path, const PathVariableSources& sources) {
    Array<String> values(default_allocator());
    values.resize(variable_count);
    // Comes before the Steam folder, whose fallback copies this value. The result is ignored
    // because a failure leaves the text empty.
    sources.app_data_folder(values[app_data]);
    if (!sources.steam_user_folder(values[steam_user]))
        values[steam_user] = values[app_data];

    // One reading of the clock for all four texts.
    std::time_t now = std::time_t(sources.now());
    std::tm local = {};
    std::tm utc = {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    format_time(values[date], local, "%Y-%m-%d");
    format_time(values[time_of_day], local, "%H.%M.%S");
    format_time(values[utc_date], utc, "%Y-%m-%d");
    format_time(values[utc_time], utc, "%H.%M.%S");
    sources.host_name(values[host]);

    // Drawn whether or not the path asks for them, so every call moves the generator alike.
    for (u32 i = 0; i < 8; ++i)
        values[random_letters].push_back(char('a' + global_random() % 26));
    // Drawn after the letters, so the first call takes nine values from the generator and later
    // calls take eight.
    if (!session_drawn) {
        session_value = global_random();
        session_drawn = true;
    }
    // Room for eight digits and the terminator; a value of 0x1a2b gives "00001a2b".
    char session_text[9] = {};
    std::snprintf(session_text, sizeof session_text, "%08x", session_value);
    values[session].assign(session_text);

    // One scan of the path as written: a value put in is never searched for variables, so a
    // folder or host name that holds a variable's name stays as it is.
    if (!std::strchr(path.c_str(), '%'))
        return;
    // Built apart from path, because text points into path's own characters until the scan ends.
    String result(path.allocator());
    const char* text = path.c_str();
    while (*text) {
        u32 matched = variable_count;
        if (*text == '%') {
            for (u32 v = 0; v < variable_count && matched == variable_count; ++v) {
                if (std::strncmp(text, variable_names[v], std::strlen(variable_names[v])) == 0)
                    matched = v;
            }
        }
        // Not a variable: one character is copied, a lone percent sign included. With
        // "a%HOSTNAME%" and host "pc", 'a' is copied, then the match appends "pc" and skips ten
        // characters, giving "apc"; "50%" stays "50%".
        if (matched == variable_count) {
            result.push_back(*text++);
            continue;
        }
        result.append(values[matched].c_str());
        text += std::strlen(variable_names[matched]);
    }
    path = result;
}

} // namespace korvalin
