// The one message a LineObjectSet posts to its render-side twin RenderLineObjectSet (update
// buffer 0, kind line_object_set_lines): this body after the ReflectionMessageHead
// (state_reflection_stream.h), then the line object's lines as Line records (line_object.h).
//
// Plain data; nothing here owns, locks or fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum LineObjectSetMessage : u32 {
    line_object_set_lines = 0,
};

struct LineObjectSetLines {
    u32 line_object;  // the line object's id
    u32 count;        // of lines
    u32 lines_offset; // from the payload's start: always line_object_set_lines_offset
};
static_assert(sizeof(LineObjectSetLines) == 12);
constexpr u32 line_object_set_lines_offset = 20; // the head and this body
static_assert(line_object_set_lines_offset == 8 + sizeof(LineObjectSetLines));

} // namespace korvalin
