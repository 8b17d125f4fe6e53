// LineObjectSet: the line objects of a world that are drawn together, with one shader pass, one
// sort depth and either the viewing camera's transform or a pixel-space one. It owns and numbers
// its line objects (ids are never reused) and dispatches their lines to its render twin, a
// RenderLineObjectSet (render_line_object_set.h), which keeps the last lines of every id and draws
// them all in one draw whenever the world is rendered.
//
// Its one message, the lines of a line object, is laid out in line_object_messages.h.
//
// Ownership: the world's; line objects come from the set's allocator and go with it. Main thread
// only. Failure: a line object that cannot be allocated is null; a set with no handle yet, or no
// stream, dispatches nothing.
#pragma once

#include "renderer/core/state_reflection_writer.h"
#include "renderer/twins/line_object.h"

namespace korvalin {

class StateReflectionStream;

class LineObjectSet {
public:
    // A depth-tested set in the pass "line_object" at sort depth 0.
    explicit LineObjectSet(Allocator& allocator) : LineObjectSet(allocator, false, 0.0f, 0) {}
    // pass is the IdHash32 of the shader pass the lines are drawn in; 0 for "line_object".
    // screen_space sets place x and z in pixels from the viewport's lower-left corner.
    LineObjectSet(Allocator& allocator, bool screen_space, f32 sort_depth, u32 pass);
    ~LineObjectSet();
    LineObjectSet(const LineObjectSet&) = delete;
    LineObjectSet& operator=(const LineObjectSet&) = delete;

    LineObject* create_line_object();
    // Nothing is posted: the lines last dispatched for it stay drawn.
    void destroy_line_object(LineObject* line_object);
    // Posts the line object's current lines into the stream's first update buffer.
    void dispatch(StateReflectionStream* stream, LineObject* line_object);

    u32 tag = 0;
    ReflectionLink link;
    Array<LineObject*> line_objects;
    u32 pass;
    bool screen_space;
    f32 sort_depth;

private:
    Allocator* allocator_;
    u32 next_id_ = 0;
};

// The pass a set draws in when it names none.
u32 default_line_object_pass();

} // namespace korvalin
