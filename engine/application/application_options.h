// ApplicationOptions: the command line, parsed once at start into one record that the run keeps
// for its whole life.
//
// Built and read on the main thread. Parsing never fails: options it does not know are skipped.
#pragma once

#include "foundation/text/string.h"

namespace korvalin {

// Stands in until the options record is built: only -version, -hold and -no-rendering are read.
struct ApplicationOptions {
    explicit ApplicationOptions(const Array<String>& arguments);

    bool hold = false;
    bool print_version = false;
    bool rendering = true;
};

} // namespace korvalin
