/*
 * Turns line-based text descriptions of collision shapes into packed binary strings, one function
 * each for triangle meshes, convex meshes and height fields. Each cooker first reads all
 * statements through each_statement, then checks the shape as a whole, and only then writes,
 * because the counts and flags at the front depend on everything read. The convex cooker gets its
 * input from read_convex_text, which also expands boxes into vertices and polygons. Malformed
 * input ends in std::invalid_argument, so no partial result is returned. The order of the writes
 * is the binary layout, so moving one changes the format.
 */
#include "tools/data_writer/physics_cooking.h"

#include "platform/physx/cooked_format.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

using Vertex = ConvexText::Vertex;

// Appends values back to back with no padding or alignment, so the position of a field is simply
// the sum of the sizes written before it.
class Bytes {
public:
    void u8(uint8_t v) { bytes.push_back(char(v)); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void f32(float v) { raw(&v, 4); }
    void i16(int16_t v) { raw(&v, 2); }
    std::string bytes;

private:
    // The tools run on little-endian machines only, as the engine does.
    void raw(const void* v, size_t n) { bytes.append(static_cast<const char*>(v), n); }
};

// Also reads the half extents of a box, so a box with the wrong number of words fails with the
// vertex message.
Vertex vertex(const std::vector<std::string>& words) {
    if (words.size() != 3)
        throw std::invalid_argument("a vertex takes three numbers");
    return {number(words[0]), number(words[1]), number(words[2])};
}

// Callers pass the number of vertices read so far, so a face can only name vertices declared above
// it. With 3 vertices, index 2 passes and index 3 throws.
void check_index(uint32_t index, size_t vertices) {
    if (index >= vertices)
        throw std::invalid_argument("index " + std::to_string(index) + " is past the " +
                                    std::to_string(vertices) + " vertices");
}

} // namespace

std::string cook_triangle_mesh(const std::string& text) {
    std::vector<Vertex> vertices;
    std::vector<std::array<uint32_t, 3>> triangles;
    // Runs parallel to triangles: one entry for each triangle, 0 where none was given, so that a
    // later triangle with a material still lines up.
    std::vector<uint16_t> materials;
    bool any_material = false;
    // 0 means that the text has not chosen a width; it is settled after the whole text is read, so
    // an indices statement may stand anywhere and the last one wins.
    uint32_t index_bits = 0;
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        if (keyword == "vertex") {
            vertices.push_back(vertex(words));
        } else if (keyword == "triangle") {
            if (words.size() != 3 && !(words.size() == 5 && words[3] == "material"))
                throw std::invalid_argument("a triangle takes three indices [material M]");
            std::array<uint32_t, 3> triangle;
            for (int i = 0; i < 3; ++i) {
                triangle[i] = uint32_t(whole(words[i], UINT32_MAX));
                check_index(triangle[i], vertices.size());
            }
            triangles.push_back(triangle);
            materials.push_back(words.size() == 5 ? uint16_t(whole(words[4], 0xfffe)) : 0);
            any_material = any_material || words.size() == 5;
        } else if (keyword == "indices") {
            if (words.size() != 1 || (words[0] != "16" && words[0] != "32"))
                throw std::invalid_argument("indices are 16 or 32 bits");
            index_bits = uint32_t(whole(words[0], 32));
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });
    if (triangles.empty())
        throw std::invalid_argument("a triangle mesh needs a triangle");
    // 0x10000 vertices still fit 16 bits because the highest index is then 0xffff; one vertex more
    // selects 32.
    if (index_bits == 0)
        index_bits = vertices.size() <= 0x10000 ? 16 : 32;
    if (index_bits == 16 && vertices.size() > 0x10000)
        throw std::invalid_argument("16-bit indices cannot reach every vertex");

    Bytes out;
    out.u32(physx::triangle_mesh_tag);
    out.u32(physx::cooked_version);
    // A reader needs both flags to find its way: one gives the width of the indices, the other
    // says whether the material array follows them. A single triangle with 3 vertices and a
    // material takes 20 header bytes, 36 of vertices, 6 of indices and 2 of material, 64 in all.
    out.u32((index_bits == 16 ? physx::triangle_flag_16bit_indices : 0) |
            (any_material ? physx::triangle_flag_materials : 0));
    out.u32(uint32_t(vertices.size()));
    out.u32(uint32_t(triangles.size()));
    for (const Vertex& v : vertices)
        for (float c : v)
            out.f32(c);
    for (const auto& triangle : triangles)
        for (uint32_t index : triangle)
            index_bits == 16 ? out.u16(uint16_t(index)) : out.u32(index);
    if (any_material)
        for (uint16_t material : materials)
            out.u16(material);
    return out.bytes;
}

ConvexText read_convex_text(const std::string& text) {
    ConvexText convex;
    std::vector<Vertex>& vertices = convex.vertices;
    // Shared by polygon and box statements so that both pass the same checks. The order of the
    // indices is kept, since cook_convex_mesh derives the direction of the normal from it.
    auto add_polygon = [&](std::vector<uint32_t> polygon) {
        if (polygon.size() < 3)
            throw std::invalid_argument("a polygon takes three indices or more");
        for (uint32_t index : polygon)
            check_index(index, vertices.size());
        convex.polygons.push_back(std::move(polygon));
    };
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        if (keyword == "vertex") {
            vertices.push_back(vertex(words));
        } else if (keyword == "polygon") {
            std::vector<uint32_t> polygon;
            for (const std::string& word : words)
                polygon.push_back(uint32_t(whole(word, UINT32_MAX)));
            add_polygon(polygon);
        } else if (keyword == "box") {
            Vertex half = vertex(words);
            // Taken before the corners are added, so the face table can count from 0 in each box.
            // In a second box after a first, base is 8 and the face 0, 4, 6, 2 becomes 8, 12, 14,
            // 10.
            uint32_t base = uint32_t(vertices.size());
            // Corner i has x from bit 0, y from bit 1, z from bit 2 (set: positive).
            for (uint32_t i = 0; i < 8; ++i)
                vertices.push_back({i & 1 ? half[0] : -half[0], i & 2 ? half[1] : -half[1],
                                    i & 4 ? half[2] : -half[2]});
            // Each face is wound so that its Newell normal points out of the box. Reordering the
            // corner bits above or the indices here would turn normals inward or break faces.
            const uint32_t faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                          {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
            for (const auto& face : faces)
                add_polygon({base + face[0], base + face[1], base + face[2], base + face[3]});
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });
    // Checked only at the end, since statements add up: a text may mix boxes with its own vertices
    // and polygons.
    if (vertices.size() < 4 || vertices.size() > physx::convex_max_vertices ||
        convex.polygons.size() < 4)
        throw std::invalid_argument("a convex mesh needs 4 to 256 vertices and 4 polygons");
    return convex;
}

std::string cook_convex_mesh(const std::string& text) {
    ConvexText convex = read_convex_text(text);
    const std::vector<Vertex>& vertices = convex.vertices;
    const std::vector<std::vector<uint32_t>>& polygons = convex.polygons;

    // Starting from a real vertex keeps the bounds correct for shapes that do not contain the
    // origin; read_convex_text guarantees that there is one.
    Vertex low = vertices[0], high = vertices[0];
    for (const Vertex& v : vertices)
        for (int i = 0; i < 3; ++i) {
            low[i] = std::min(low[i], v[i]);
            high[i] = std::max(high[i], v[i]);
        }
    Bytes out;
    out.u32(physx::convex_mesh_tag);
    out.u32(physx::cooked_version);
    out.u32(uint32_t(vertices.size()));
    out.u32(uint32_t(polygons.size()));
    uint32_t index_count = 0;
    for (const auto& polygon : polygons)
        index_count += uint32_t(polygon.size());
    out.u32(index_count);
    for (float c : low)
        out.f32(c);
    for (float c : high)
        out.f32(c);
    for (const Vertex& v : vertices)
        for (float c : v)
            out.f32(c);
    // Start of the current polygon in the shared index array written last. For one box it runs 0,
    // 4, 8 and so on to 20.
    uint32_t index_base = 0;
    for (const auto& polygon : polygons) {
        // Newell's normal: robust for any planar polygon, pointing out for this winding.
        Vertex n = {0, 0, 0};
        for (size_t i = 0; i < polygon.size(); ++i) {
            const Vertex& a = vertices[polygon[i]];
            const Vertex& b = vertices[polygon[(i + 1) % polygon.size()]];
            n[0] += (a[1] - b[1]) * (a[2] + b[2]);
            n[1] += (a[2] - b[2]) * (a[0] + b[0]);
            n[2] += (a[0] - b[0]) * (a[1] + b[1]);
        }
        // The sum has a length of twice the polygon's area. For a box of half extents 1, the face
        // 0, 4, 6, 2 sums to (-8, 0, 0), which normalises to (-1, 0, 0).
        float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Written as a negated comparison so that a NaN length is rejected as well as zero, before
        // the division.
        if (!(length > 0.0f))
            throw std::invalid_argument("a polygon without area");
        for (float& c : n)
            c /= length;
        const Vertex& p = vertices[polygon[0]];
        for (float c : n)
            out.f32(c);
        // Plane offset d, such that n·x + d is 0 on the face and negative on the side the normal
        // points away from. For that same face, p is (-1, -1, -1) and d is -1, which is also the
        // value at the origin.
        out.f32(-(n[0] * p[0] + n[1] * p[1] + n[2] * p[2]));
        // The start is stored in 16 bits, so a polygon beginning past 0xffff could not be
        // addressed.
        if (index_base > 0xffff)
            throw std::invalid_argument("too many polygon indices");
        out.u16(uint16_t(polygon.size()));
        out.u16(uint16_t(index_base));
        index_base += uint32_t(polygon.size());
    }
    // Same polygon order as the records above, or their starts would point at the wrong indices.
    // One byte is enough because read_convex_text limits the vertices: the last of 256 has index
    // 255.
    for (const auto& polygon : polygons)
        for (uint32_t index : polygon)
            out.u8(uint8_t(index));
    return out.bytes;
}

std::string cook_height_field(const std::string& text) {
    std::vector<std::vector<physx::HeightFieldSample>> rows;
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& words) {
        if (keyword != "row")
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        std::vector<physx::HeightFieldSample> row;
        for (const std::string& word : words) {
            std::vector<std::string> parts = split(word, '/');
            if (parts.size() == 2 || parts.size() > 3)
                throw std::invalid_argument("a sample is H or H/M0/M1");
            float height = number(parts[0]);
            // NaN fails the first comparison and infinities fail the range. What passes is exact
            // in a float, so the cast to int16_t loses nothing.
            if (height != std::floor(height) || height < -32768.0f || height > 32767.0f)
                throw std::invalid_argument("a height is a whole number of 16 bits");
            // A bare height leaves both materials 0, so "12" gives the same sample as "12/0/0".
            physx::HeightFieldSample sample{int16_t(height), 0, 0};
            if (parts.size() == 3) {
                sample.material0 = uint8_t(whole(parts[1], 255));
                sample.material1 = uint8_t(whole(parts[2], 255));
            }
            row.push_back(sample);
        }
        if (!rows.empty() && row.size() != rows[0].size())
            throw std::invalid_argument("every row has as many samples as the first");
        rows.push_back(row);
    });
    // The first row stands for all, since the loop has already held every row to its length; a
    // text without rows stops at the first test.
    if (rows.size() < 2 || rows[0].size() < 2)
        throw std::invalid_argument("a height field needs two rows of two samples");
    Bytes out;
    out.u32(physx::height_field_tag);
    out.u32(physx::cooked_version);
    out.u32(uint32_t(rows.size()));
    out.u32(uint32_t(rows[0].size()));
    // Row by row, 4 bytes a sample, written field by field so the layout does not depend on the
    // struct's. Two rows of two samples give 16 header bytes and 16 of samples.
    for (const auto& row : rows)
        for (const physx::HeightFieldSample& sample : row) {
            out.i16(sample.height);
            out.u8(sample.material0);
            out.u8(sample.material1);
        }
    return out.bytes;
}

} // namespace korvalin::data_writer
