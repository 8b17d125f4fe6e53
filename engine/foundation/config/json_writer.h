// The JSON writer: prints a ConfigValue tree as JSON text, on one line or indented with tabs.
// Objects are walked in key order, nil members included (as null).
//
// Output is appended to the caller's StringBuilder (no NUL is added). Threads: any, one builder
// per thread. Failure: none of its own; when the builder cannot grow, the text is cut short.
#pragma once

#include "foundation/config/config_value.h"

namespace korvalin {

// In the single-line form line feeds and carriage returns inside strings are escaped; in the
// indented form they are written as they are.
void json_write(const ConfigValue& value, StringBuilder& out, bool single_line);

} // namespace korvalin
