// A stand-in for a LineObject in drawing tests: every adder call recorded as one line of text,
// "<adder> <colour as 8 hex digits>" and its numbers (a box by its translation and half extents).
#pragma once

#include "foundation/math/math_values.h"
#include "foundation/math/matrix.h"

#include <cstdio>
#include <string>
#include <vector>

namespace korvalin::test {

// Entries keep call order; a red line from the origin to (1, 0.5, 0) with colour 0xFFFF0000
// becomes "line FFFF0000 0 0 0 1 0.5 0".
struct RecordingLines {
    void add_line(u32 colour, const Vector3& from, const Vector3& to) {
        calls.push_back(text("line", colour) + point(from) + point(to));
    }
    void add_circle(u32 colour, const Vector3& centre, f32 radius, const Vector3& normal,
                    i32 segments) {
        calls.push_back(text("circle", colour) + point(centre) + number(radius) + point(normal) +
                        number(f32(segments)));
    }
    void add_sphere(u32 colour, const Vector3& centre, f32 radius, i32 segments, i32 parts) {
        calls.push_back(text("sphere", colour) + point(centre) + number(radius) +
                        number(f32(segments)) + number(f32(parts)));
    }
    void add_box(u32 colour, const Matrix4x4& pose, const Vector3& half_extents) {
        // Only row 3 of the pose is written, so two boxes that differ just in rotation give the
        // same text.
        calls.push_back(text("box", colour) + point(math::row(pose, 3)) + point(half_extents));
    }
    void add_capsule(u32 colour, const Vector3& from, const Vector3& to, f32 radius, i32 segments,
                     i32 parts, i32 bars) {
        calls.push_back(text("capsule", colour) + point(from) + point(to) + number(radius) +
                        number(f32(segments)) + number(f32(parts)) + number(f32(bars)));
    }

    static std::string text(const char* what, u32 colour) {
        // The longest name used here, "capsule", needs 17 bytes with its space, eight digits and
        // terminator; snprintf would cut a longer text to fit.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s %08X", what, colour);
        return buffer;
    }
    static std::string number(f32 value) {
        char buffer[32];
        // The leading space separates the fields, so callers join results directly. %g keeps six
        // significant digits: 16 gives " 16", but 1000000 gives " 1e+06", and values differing
        // beyond the sixth digit can compare equal.
        std::snprintf(buffer, sizeof buffer, " %g", double(value));
        return buffer;
    }
    static std::string point(const Vector3& v) { return number(v.x) + number(v.y) + number(v.z); }

    std::vector<std::string> calls;
};

} // namespace korvalin::test
