/*
 * Logs a message, repeats it on stderr, then ends the process with exit code 1.
 */
#include "script/script_fatal_error.h"

#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>

namespace korvalin {

void script_fatal_error(const char* message) {
    log_info("Lua", "%s", message);
    std::fprintf(stderr, "Fatal Error!\n%s\n", message);
    std::exit(1);
}

} // namespace korvalin
