// Crash handling around the whole process: installed first thing by the entry and removed last.
//
// Main thread only, while no other engine thread runs; the handler itself runs on the faulting
// thread. A fault or abort writes a short crash note to standard error and then ends the process
// as the signal would have. The minidump that the platform services write comes with them.
#pragma once

#include "foundation/types.h"

namespace korvalin {

void install_crash_handlers();
void remove_crash_handlers();
// The build number named in every crash note.
void set_crash_dump_build_number(i32 build_number);
// Asks for the process's whole memory in the minidump instead of the stacks alone (-full-dump).
void set_crash_full_dump(bool full);
bool crash_full_dump();

} // namespace korvalin
