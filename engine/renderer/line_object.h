// LineObject: a growable list of coloured line segments that game and render code fill with debug
// geometry; LineObjectSet (line_object_set.h) owns line objects and sends their lines to the
// render side.
//
// Owned by its set; one thread at a time (main thread on the game side). A line that does not fit
// in memory is dropped.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

// 28 bytes: what is stored, sent and drawn. Colours are 0xAARRGGBB.
struct Line {
    Vector3 from;
    Vector3 to;
    u32 colour;
};

// Stands in until line objects are built: lines are kept; the outline adders add nothing yet.
class LineObject {
public:
    LineObject(Allocator& allocator, i32 id) : id(id), lines(allocator) {}
    ~LineObject() { retire_script_handle(script_handle); }
    LineObject(const LineObject&) = delete;
    LineObject& operator=(const LineObject&) = delete;

    void reset() { lines.resize(0); }
    void add_line(u32 colour, const Vector3& from, const Vector3& to) {
        lines.push_back({from, to, colour});
    }
    void add_circle(u32, const Vector3&, f32, const Vector3&, i32) {}
    void add_sphere(u32, const Vector3&, f32, i32, i32) {}
    void add_box(u32, const Matrix4x4&, const Vector3&) {}
    void add_capsule(u32, const Vector3&, const Vector3&, f32, i32, i32, i32) {}
    void add_arrow(u32, const Vector3&, const Vector3&, f32, f32) {}

    // Scripts hold a line object by its handle.
    u32 tag = script_type_tag::line_object;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    i32 id;
    // Mesh and height-field drawing append here directly.
    PodArray<Line> lines;
};

} // namespace korvalin
