/*
 * Makes, numbers and destroys the line objects that a set owns through an array of pointers;
 * whatever is still in the array goes with the set.
 */
#include "renderer/line_object_set.h"

#include "foundation/seam_trace.h"

namespace korvalin {

LineObjectSet::~LineObjectSet() {
    for (LineObject* line_object : line_objects)
        delete_object(*allocator_, line_object);
}

LineObject* LineObjectSet::create_line_object() {
    seam_trace("LineObjectSet::create_line_object");
    LineObject* line_object = make_object<LineObject>(*allocator_, *allocator_, i32(next_id_));
    if (!line_object)
        return nullptr;
    // The number is used up even when the array below cannot take the object.
    ++next_id_;
    u32 count = line_objects.size();
    line_objects.push_back(line_object);
    // An unchanged size means the array could not grow; the object would then have no owner, so it
    // is freed here.
    if (line_objects.size() == count) {
        delete_object(*allocator_, line_object);
        return nullptr;
    }
    return line_object;
}

void LineObjectSet::destroy_line_object(LineObject* line_object) {
    seam_trace("LineObjectSet::destroy_line_object");
    for (u32 i = 0; i < line_objects.size(); ++i) {
        if (line_objects[i] != line_object)
            continue;
        // The last entry fills the gap, so the array's order is not kept. A pointer the set does
        // not hold is left alone.
        line_objects[i] = line_objects[line_objects.size() - 1];
        line_objects.pop_back();
        delete_object(*allocator_, line_object);
        return;
    }
}

void LineObjectSet::dispatch(StateReflectionStream*, LineObject*) {
    seam_trace("LineObjectSet::dispatch");
}

} // namespace korvalin
