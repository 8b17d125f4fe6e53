// The dump writer of the platform services: a crashed process's own small file, holding the
// signal, the faulting address, a backtrace, the build number and a comment, written to the
// directory the process names (KORVALIN_STEAM_DUMPS for the program).
//
// set_minidump_directory runs at start-up on the main thread, before any crash; the other two
// are async-signal-safe and run inside the crash handler, on the faulting thread. Failure: no
// directory, or a file that cannot be made, writes nothing (write_minidump answers false).
#pragma once

#include <cstdint>

namespace korvalin::steamworks {

// Null or "": no dump is written. At most 255 bytes are kept.
void set_minidump_directory(const char* directory);
// The comment of the next dump (at most 63 bytes are kept); "" clears it.
void set_minidump_comment(const char* comment);
const char* minidump_comment();
// The folder dumps go to ("" when none are written), for the crash message.
const char* minidump_directory();
// Writes <directory>/korvalin_<pid>.dmp.
bool write_minidump(int signal, const void* address, uint32_t build_number);

} // namespace korvalin::steamworks
