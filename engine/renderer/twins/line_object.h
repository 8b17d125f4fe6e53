// LineObject: a growable list of coloured line segments that game and render code fill with debug
// geometry: lines, circles, arcs, spheres, half spheres, boxes, capsules, cones, arrows, crosses
// and axis triads, each turned into plain segments the moment it is added. LineObjectSet
// (line_object_set.h) owns line objects, numbers them and sends their lines to the render side;
// the render world keeps two of its own for the renderer's debug lines.
//
// Geometry: matrices are row-major with row vectors (translation in row 3); sines and cosines are
// single precision. Nothing is validated: a zero normal or direction collapses a primitive onto
// its centre, and counts are taken as they come (zero or less draws nothing).
//
// Ownership: made and destroyed by its set, in the set's allocator (its lines through a proxy
// named "LineObject"). One thread at a time: the main thread on the game side, the render thread
// for the render world's own. Failure: a line that does not fit in memory is dropped, and so is
// the rest of the primitive it belonged to.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

// 28 bytes: what is stored, sent and drawn. Colours are 0xAARRGGBB.
struct Line {
    Vector3 from;
    Vector3 to;
    u32 colour;
};
static_assert(sizeof(Line) == 28);

class LineObject {
public:
    LineObject(Allocator& backing, i32 id);
    ~LineObject();
    LineObject(const LineObject&) = delete;
    LineObject& operator=(const LineObject&) = delete;

    // Empties the list, keeping its storage.
    void reset() { lines.resize(0); }

    // Each appends its lines at the end and returns false once a line was dropped.
    bool add_line(u32 colour, const Vector3& from, const Vector3& to);
    // segments lines round the normal, starting and ending at the same point.
    bool add_circle(u32 colour, const Vector3& centre, f32 radius, const Vector3& normal,
                    i32 segments);
    // From start round centre, turning by angle (radians) from start toward start x axis.
    bool add_arc(u32 colour, const Vector3& centre, const Vector3& start, const Vector3& axis,
                 f32 angle, i32 segments);
    // parts rings per half and per axis, the largest through the centre; nothing for a radius of
    // exactly 0 or parts of 0 or less.
    bool add_sphere(u32 colour, const Vector3& centre, f32 radius, i32 segments, i32 parts);
    // The dome lies on the side of -normal.
    bool add_half_sphere(u32 colour, const Vector3& centre, f32 radius, const Vector3& normal,
                         i32 segments, i32 parts);
    // The twelve edges of the box of those half extents placed by pose.
    bool add_box(u32 colour, const Matrix4x4& pose, const Vector3& half_extents);
    // unused is accepted for the callers that pass a second subdivision count; it changes
    // nothing. Ends closer than 2^-23 draw a sphere of 4 parts at from instead.
    bool add_capsule(u32 colour, const Vector3& from, const Vector3& to, f32 radius, i32 segments,
                     i32 unused, i32 bars);
    bool add_cone(u32 colour, const Vector3& apex, const Vector3& base_centre, f32 radius,
                  i32 segments, i32 bars);
    // The line and a cone of 12 segments and 6 bars at to.
    bool add_arrow(u32 colour, const Vector3& from, const Vector3& to, f32 head_length,
                   f32 head_radius);
    // Three lines through centre along x, y and z.
    bool add_cross(u32 colour, const Vector3& centre, f32 half_size);
    // The pose's x, y and z rows from its translation, length long, in red, green and blue.
    bool add_axes(const Matrix4x4& pose, f32 length);

    // Scripts hold a line object by its handle.
    u32 tag = script_type_tag::line_object;
    u32 script_handle = no_script_handle; // script_handle.h: right after the tag
    ProxyAllocator allocator;
    i32 id;
    // Mesh and height-field drawing append here directly.
    PodArray<Line> lines;
    // The world that made the line object for a script, as the render objects reach it (a
    // RenderObjectsWorld of the render-objects library, above this one); null for the line
    // objects engine code makes for itself.
    void* placed_by = nullptr;
};

} // namespace korvalin
