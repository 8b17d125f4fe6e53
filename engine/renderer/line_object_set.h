// LineObjectSet: the line objects of a world that are drawn together; it owns and numbers them
// and dispatches their lines to the render side.
//
// Owned by its world; main thread only. A line object that cannot be allocated is null.
#pragma once

#include "renderer/line_object.h"

namespace korvalin {

class StateReflectionStream;

// Stands in until line object sets are built: line objects are made, numbered and destroyed;
// dispatch sends nothing yet.
class LineObjectSet {
public:
    explicit LineObjectSet(Allocator& allocator)
        : allocator_(&allocator), line_objects(allocator) {}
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
};

} // namespace korvalin
