// The pad library behind the PS4 pads: its device-watcher, reader and output threads run from
// start_pad_library, called by the application before the input manager is built, until
// stop_pad_library, called after the input manager is gone.
//
// Main thread only. start_pad_library returns the library's result, which the application does
// not read.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// Stands in until input is built: no library and no threads.
i32 start_pad_library();
void stop_pad_library();

} // namespace korvalin
