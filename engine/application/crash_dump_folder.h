// Where crash dumps go: the folder KORVALIN_STEAM_DUMPS names, else "korvalin/crash_dumps" in
// the per-user data folder, so that every crash not under a debugger leaves a dump by default.
//
// Main thread, once, right after the crash handlers are installed and before any other thread
// starts. The default folder is made here (a crash handler cannot make folders safely); when it
// cannot be made, or there is no per-user data folder, no dump is written and start-up goes on.
#pragma once

#include <string>

namespace korvalin {

// Hands the folder to the dump writer and returns it ("" when dumps are not written).
std::string choose_crash_dump_folder();

} // namespace korvalin
