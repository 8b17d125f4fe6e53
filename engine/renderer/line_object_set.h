// LineObjectSet: the line objects of a world that are drawn together; it owns and numbers them
// and dispatches their lines to the render side.
//
// Owned by its world; main thread only. A line object that cannot be allocated is null.
#pragma once

#include "renderer/line_object.h"
#include "renderer/state_reflection_writer.h"

namespace korvalin {

class StateReflectionStream;

// Stands in until line object sets are built: line objects are made, numbered and destroyed;
// dispatch sends nothing yet.
class LineObjectSet {
public:
    explicit LineObjectSet(Allocator& allocator)
        : allocator_(&allocator), line_objects(allocator) {}
    // pass is the IdHash32 of the shader pass the lines are drawn in; 0 for "line_object".
    LineObjectSet(Allocator& allocator, bool screen_space, f32 parameter, u32 pass)
        : allocator_(&allocator), line_objects(allocator), screen_space(screen_space),
          parameter(parameter), pass(pass) {}
    ~LineObjectSet();
    LineObjectSet(const LineObjectSet&) = delete;
    LineObjectSet& operator=(const LineObjectSet&) = delete;

    LineObject* create_line_object();
    void destroy_line_object(LineObject* line_object);
    void dispatch(StateReflectionStream* stream, LineObject* line_object);

private:
    Allocator* allocator_;
    u32 next_id_ = 0;

public:
    Array<LineObject*> line_objects;
    bool screen_space = false;
    f32 parameter = 0.0f;
    u32 pass = 0;
    ReflectionLink link;
};

} // namespace korvalin
