// Free functions over C strings, Strings and arrays of Strings: paths, text and the command line.
//
// Callers own every output; outputs grow on their own allocators. Callable from any thread.
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

// Appends every argument of the process command line as UTF-8, argument 0 being the program as
// it was started.
void command_line_arguments(Array<String>& out);

} // namespace korvalin
