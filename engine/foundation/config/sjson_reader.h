// The SJSON reader: turns configuration text into a ConfigValue tree.
//
// SJSON is a relaxed JSON: the braces around the top level may be left out, a member is written
// key = value (a colon also works), keys need no quotes, commas are optional, // and /* */
// comments are allowed and long texts can stand between triple quotes. Any JSON object or array
// reads with the same rules.
//
// The parse never recovers: the first error ends it, and the caller's SjsonReport receives the
// line, the column and a report text with the message and the offending line. The output value
// then keeps the members and elements completed before the error; callers reset it. Every
// string, array and object is made from the output value's allocator.
//
// Threads: the parse keeps all its state on the caller's stack, so any thread may parse its own
// text into its own tree. Nesting deeper than sjson_max_depth arrays and objects is an error.
#pragma once

#include "foundation/config/config_value.h"

namespace korvalin {

class InputArchive;

// The bytes to read. Nothing is read at or past data + length.
struct TextRange {
    const char* data;
    u32 length;
};

constexpr u32 sjson_max_depth = 256;

struct SjsonReport {
    u32 line = 0;   // from 1
    u32 column = 0; // bytes from the start of the line, from 1
    // "Parse error '<message>' at line <line>:\n\n<at most 80 bytes of the line>"
    char text[2048] = {};
};

// Null on success; on a malformed text, report.text. An empty text, or one of only whitespace
// and comments, succeeds and leaves output untouched.
const char* sjson_parse(TextRange input, ConfigValue& output, SjsonReport& report);

// Reads every byte left in the archive into text and ends it with a NUL, ready for sjson_parse
// as {text.c_str(), text.length()}. False, with text empty, when the archive cannot deliver
// them all or they are too many for a String.
bool read_stream_to_string(InputArchive& archive, String& text);

} // namespace korvalin
