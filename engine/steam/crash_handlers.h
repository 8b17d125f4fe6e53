// Crash handling around the whole process: installed first thing by the entry and removed last.
//
// Main thread only, while no other engine thread runs; the handler itself runs on the faulting
// thread, on an alternate stack. A fault or abort writes a short crash note to standard error
// and, unless a debugger is attached, a dump through the platform services' dump writer into the
// directory KORVALIN_STEAM_DUMPS names (none when unset); then it ends the process as the signal
// would have. An abort's dump is commented "signal"; a pure virtual call's "purecall" (it ends
// in an abort). Failure is silent: a dump that cannot be written leaves the note alone.
#pragma once

#include "foundation/types.h"

namespace korvalin {

void install_crash_handlers();
void remove_crash_handlers();
// The build number named in every crash note and dump.
void set_crash_dump_build_number(u32 build_number);
// Asks for the process's whole memory in the minidump instead of the stacks alone (-full-dump).
void set_crash_full_dump(bool full);
bool crash_full_dump();

} // namespace korvalin
