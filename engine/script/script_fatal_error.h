// script_fatal_error: ends the program on an error the script environment cannot continue from
// (a Lua panic, no memory for the temporaries, a full unit table). Any thread; does not return.
#pragma once

namespace korvalin {

// Stands in until the fatal-error path is built: logs the message under "Lua" and exits with 1.
[[noreturn]] void script_fatal_error(const char* message);

} // namespace korvalin
