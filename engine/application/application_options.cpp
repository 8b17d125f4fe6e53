#include "application/application_options.h"

namespace korvalin {

ApplicationOptions::ApplicationOptions(const Array<String>& arguments) {
    for (u32 i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "-version")
            print_version = true;
        else if (arguments[i] == "-hold")
            hold = true;
        else if (arguments[i] == "-no-rendering")
            rendering = false;
    }
}

} // namespace korvalin
