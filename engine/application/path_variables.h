// Path variables: the names a path written in the settings may hold ("%APPDATA%", "%DATE%",
// "%SESSION%"...), replaced by their values when the path is used.
//
// The variables, in the order they are replaced, case-sensitive with their percent signs:
// %STEAMUSER% (the Steam user's data folder, else "%APPDATA%"), %APPDATA% (the per-user data
// folder), %DATE% and %TIME% (local), %UTCDATE% and %UTCTIME%, %HOSTNAME%, %RANDOM% (eight
// letters drawn from global_random on every call) and %SESSION% (eight hexadecimal digits drawn
// from global_random on the first call of the process and kept).
//
// Threads: main thread only; the session value and global_random are shared without a lock.
// Failure: nothing is reported; a folder or name that cannot be had expands to empty text. The
// path is scanned once as written: a value put in is never searched again, so a folder or host
// name that holds a variable's name stays as it is.
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

// Where the values come from: the machine's by default, a test's fakes otherwise.
struct PathVariableSources {
    // Each writes its text and returns true, or returns false (out unchanged) when there is none.
    bool (*steam_user_folder)(String& out);
    bool (*app_data_folder)(String& out);
    bool (*host_name)(String& out);
    // Seconds since 1970-01-01 UTC.
    i64 (*now)();
};

const PathVariableSources& machine_path_variable_sources();

void expand_path_variables(String& path);
void expand_path_variables(String& path, const PathVariableSources& sources);

} // namespace korvalin
