#include "foundation/text/string_helpers.h"

#include "platform/os/process.h"

namespace korvalin {

void command_line_arguments(Array<String>& out) {
    for (const std::string& argument : os::process_command_line())
        push_back_string(out, argument.c_str());
}

} // namespace korvalin
