// The SJSON writer: prints a ConfigValue tree as the configuration text the SJSON reader reads
// back. Objects are walked in key order, so one tree always gives one text.
//
// Output is appended to the caller's StringBuilder (no NUL is added). Members whose value is nil
// are left out. One nesting level is one tab. Threads: any, one builder per thread. Failure: none
// of its own; when the builder cannot grow, the text is cut short.
#pragma once

#include "foundation/config/config_value.h"

namespace korvalin {

// Writes the members of a root object as top-level lines, each after a line feed, and a final
// line feed; any other root gives a single line feed. With array_per_line false, array elements
// stand on one line separated by blanks.
void sjson_write(const ConfigValue& root, StringBuilder& out, bool array_per_line = true);

// A double quote, the bytes with every double quote and backslash escaped, a double quote. No
// other byte is escaped: line breaks and control characters are written as they are.
void write_quoted_string(const char* text, StringBuilder& out);
void write_quoted_bytes(const char* bytes, u32 count, StringBuilder& out);

} // namespace korvalin
