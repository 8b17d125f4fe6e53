// Small appenders shared by the SJSON and JSON writers. Callable from any thread; each writes
// only to the caller's StringBuilder, which cuts the text short when it cannot grow.
#pragma once

#include "foundation/config/config_value.h"
#include "foundation/text/float_text.h"

#include <charconv>

namespace korvalin {

// Literal text without a strlen at every call.
template <u32 N> void put(StringBuilder& out, const char (&text)[N]) {
    out.append_bytes(text, N - 1);
}

// One tab per nesting level.
inline void write_indent(StringBuilder& out, i32 level) {
    static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    for (; level > 0; level -= 16)
        out.append_bytes(tabs, u32(level < 16 ? level : 16));
}

// "%i", without the cost of printf.
inline void write_int(StringBuilder& out, i32 value) {
    char text[16];
    out.append_bytes(text, u32(std::to_chars(text, text + sizeof text, value).ptr - text));
}

// The text of printf's "%.9g": enough digits to read the same float back.
inline void write_float(StringBuilder& out, f32 value) {
    char text[float_text_max];
    out.append_bytes(text, u32(write_float_text(value, text) - text));
}

// nil, bool, integer and float, printed alike by both writers; false for the other kinds.
inline bool write_scalar(StringBuilder& out, const ConfigValue& value) {
    switch (value.kind()) {
    case ConfigKind::nil:
        put(out, "null");
        return true;
    case ConfigKind::boolean:
        if (value.as_bool())
            put(out, "true");
        else
            put(out, "false");
        return true;
    case ConfigKind::integer:
        write_int(out, value.as_int());
        return true;
    case ConfigKind::number:
        write_float(out, value.as_float());
        return true;
    default:
        return false;
    }
}

} // namespace korvalin
