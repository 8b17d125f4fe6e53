/*
 * Builds triangle meshes from OBJ text, box sizes or convex cooking text. Each builder appends
 * vertices of eight floats to one array and triangles to another, and takes a new vertex's index
 * from the float count divided by eight, so a partly written vertex would shift all later indices.
 * Polygons become fans around their first corner, which keeps the winding of the input.
 * finish_bounds runs last, once the vertices are complete.
 */
#include "tools/data_writer/mesh_source.h"

#include "tools/data_writer/physics_cooking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

using Vec3 = std::array<float, 3>;

// Right-handed: x cross y gives z, so the edges of a counter-clockwise triangle yield a normal
// towards the viewer.
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A zero vector, as from a face whose corners lie on one line, becomes +z; dividing by its length
// would put NaN into the vertices.
Vec3 normalized(const Vec3& v) {
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return length > 0 ? Vec3{v[0] / length, v[1] / length, v[2] / length} : Vec3{0, 0, 1};
}

// The radius is measured from the origin, not from the middle of the box: points on the x axis
// from 2 to 4 give radius 4. A mesh without vertices keeps its zero bounds.
void finish_bounds(MeshSource& mesh) {
    const uint32_t n = MeshSource::floats_per_vertex;
    if (mesh.vertices.empty())
        return;
    float radius = 0;
    // Starts from the first vertex; starting from the zeros already there would stretch the box to
    // include the origin.
    for (int a = 0; a < 3; ++a)
        mesh.bounds[a] = mesh.bounds[a + 3] = mesh.vertices[a];
    for (size_t v = 0; v < mesh.vertices.size(); v += n) {
        const float* p = &mesh.vertices[v];
        for (int a = 0; a < 3; ++a) {
            mesh.bounds[a] = std::min(mesh.bounds[a], p[a]);
            mesh.bounds[a + 3] = std::max(mesh.bounds[a + 3], p[a]);
        }
        radius = std::max(radius, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
    }
    mesh.bounds[6] = radius;
}

// A 1-based OBJ index, or a negative one counting back, into a list of count entries.
size_t obj_index(const std::string& word, size_t count, int line) {
    long value = 0;
    try {
        // An empty word fails here as well, so a corner such as "//1", which lacks a position, is
        // refused.
        value = std::stol(word);
    } catch (const std::exception&) {
        throw std::invalid_argument("OBJ line " + std::to_string(line) + ": '" + word +
                                    "' is not an index");
    }
    // With 4 entries, "1" gives 0, "-1" gives 3, and "5" or "-5" is refused. The count is what has
    // been read so far, so a face can refer only to entries above it.
    long index = value < 0 ? long(count) + value : value - 1;
    if (value == 0 || index < 0 || size_t(index) >= count)
        throw std::invalid_argument("OBJ line " + std::to_string(line) + ": index " + word +
                                    " is outside the " + std::to_string(count) + " given");
    return size_t(index);
}

} // namespace

MeshSource obj_mesh(const std::string& text) {
    std::vector<Vec3> positions, normals;
    std::vector<std::array<float, 2>> coordinates;
    std::map<std::array<long, 3>, uint32_t> corners; // position, coordinate (-1: none), normal
    MeshSource mesh;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        // Reads from the rest of the current line. Components beyond count stay 0, and further
        // numbers on the line are left unread.
        auto floats = [&](int count) {
            std::array<float, 3> v = {0, 0, 0};
            for (int i = 0; i < count; ++i) {
                if (!(in >> v[size_t(i)]))
                    throw std::invalid_argument("OBJ line " + std::to_string(number) + ": '" +
                                                kind + "' takes " + std::to_string(count) +
                                                " numbers");
            }
            return v;
        };
        if (kind == "v") {
            positions.push_back(floats(3));
        } else if (kind == "vn") {
            normals.push_back(floats(3));
        } else if (kind == "vt") {
            Vec3 v = floats(2);
            coordinates.push_back({v[0], v[1]});
        } else if (kind == "f") {
            std::vector<std::array<long, 3>> face;
            std::string word;
            while (in >> word) {
                // Splits at the first two slashes, keeping empty parts: "7//2" gives "7", "" and
                // "2", where the empty middle means no texture coordinate.
                std::array<std::string, 3> parts;
                size_t part = 0;
                for (char c : word) {
                    if (c == '/' && part < 2)
                        ++part;
                    else
                        parts[part] += c;
                }
                std::array<long, 3> corner = {long(obj_index(parts[0], positions.size(), number)),
                                              -1, -1};
                if (!parts[1].empty())
                    corner[1] = long(obj_index(parts[1], coordinates.size(), number));
                if (!parts[2].empty())
                    corner[2] = long(obj_index(parts[2], normals.size(), number));
                face.push_back(corner);
            }
            if (face.size() < 3)
                throw std::invalid_argument("OBJ line " + std::to_string(number) +
                                            ": a face takes three corners or more");
            const Vec3& a = positions[size_t(face[0][0])];
            const Vec3& b = positions[size_t(face[1][0])];
            const Vec3& c = positions[size_t(face[2][0])];
            // Taken from the first three corners alone, so the others are assumed to lie in the
            // same plane.
            Vec3 face_normal = normalized(cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                                                {c[0] - a[0], c[1] - a[1], c[2] - a[2]}));
            std::vector<uint32_t> ids;
            for (const std::array<long, 3>& corner : face) {
                // A corner without its own normal takes its face's, so it is shared with no
                // other face.
                if (corner[2] >= 0) {
                    // Sharing needs all three indices to match; the same position with another
                    // normal or coordinate becomes a separate vertex.
                    auto found = corners.find(corner);
                    if (found != corners.end()) {
                        ids.push_back(found->second);
                        continue;
                    }
                }
                // Must be computed before the insert below, while the array still ends at the
                // previous vertex.
                uint32_t id = uint32_t(mesh.vertices.size() / MeshSource::floats_per_vertex);
                if (corner[2] >= 0)
                    corners[corner] = id;
                const Vec3& p = positions[size_t(corner[0])];
                const Vec3& n = corner[2] >= 0 ? normals[size_t(corner[2])] : face_normal;
                std::array<float, 2> t =
                    corner[1] >= 0 ? coordinates[size_t(corner[1])] : std::array<float, 2>{0, 0};
                mesh.vertices.insert(mesh.vertices.end(),
                                     {p[0], p[1], p[2], n[0], n[1], n[2], t[0], t[1]});
                ids.push_back(id);
            }
            // Corners 0, 1, 2, 3 give triangles 0 1 2 and 0 2 3; n corners give n - 2 triangles. A
            // fan covers the face properly when it is convex.
            for (size_t i = 1; i + 1 < ids.size(); ++i)
                mesh.indices.insert(mesh.indices.end(), {ids[0], ids[i], ids[i + 1]});
        }
    }
    finish_bounds(mesh);
    return mesh;
}

MeshSource box_mesh(float size_x, float size_y, float size_z) {
    const float h[3] = {size_x / 2, size_y / 2, size_z / 2};
    MeshSource mesh;
    // Each face: its normal axis and sign; the other two axes span it counter-clockwise seen
    // from outside.
    for (int axis = 0; axis < 3; ++axis) {
        for (float sign : {1.0f, -1.0f}) {
            // For the x axis, u is y and v is z, and y cross z points along +x. Swapping them for
            // the negative side turns the winding round, so that face also points outwards.
            int u = (axis + 1) % 3, v = (axis + 2) % 3;
            if (sign < 0)
                std::swap(u, v);
            uint32_t first = uint32_t(mesh.vertices.size() / MeshSource::floats_per_vertex);
            const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& corner : corners) {
                float p[3];
                p[axis] = sign * h[axis];
                p[u] = corner[0] * h[u];
                p[v] = corner[1] * h[v];
                float n[3] = {0, 0, 0};
                n[axis] = sign;
                // Maps corner -1 and 1 to 0 and 1, with the second coordinate flipped: corner (-1,
                // -1) gets (0, 1) and corner (1, 1) gets (1, 0).
                mesh.vertices.insert(
                    mesh.vertices.end(),
                    {p[0], p[1], p[2], n[0], n[1], n[2], (corner[0] + 1) / 2, (1 - corner[1]) / 2});
            }
            mesh.indices.insert(mesh.indices.end(),
                                {first, first + 1, first + 2, first, first + 2, first + 3});
        }
    }
    finish_bounds(mesh);
    return mesh;
}

MeshSource convex_mesh(const std::string& text) {
    ConvexText convex = read_convex_text(text);
    MeshSource mesh;
    for (const std::vector<uint32_t>& polygon : convex.polygons) {
        // Newell's normal, as cooking takes it, so the drawn faces are the collided ones.
        Vec3 n = {0, 0, 0};
        // Sums over all edges, including the one from last to first, so collinear leading corners
        // do no harm. A counter-clockwise unit square in the xy plane sums to (0, 0, 2), twice its
        // area, before normalizing.
        for (size_t i = 0; i < polygon.size(); ++i) {
            const Vec3& a = convex.vertices[polygon[i]];
            const Vec3& b = convex.vertices[polygon[(i + 1) % polygon.size()]];
            n[0] += (a[1] - b[1]) * (a[2] + b[2]);
            n[1] += (a[2] - b[2]) * (a[0] + b[0]);
            n[2] += (a[0] - b[0]) * (a[1] + b[1]);
        }
        n = normalized(n);
        // The texture lies on the two axes the face turns least from, one repeat per unit.
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (std::fabs(n[size_t(a)]) > std::fabs(n[size_t(axis)]))
                axis = a;
        // A normal along z gives axis 2, so s is x and t is y. On a tie the lower axis wins,
        // because the comparison above is strict.
        size_t s = size_t((axis + 1) % 3), t = size_t((axis + 2) % 3);
        uint32_t first = uint32_t(mesh.vertices.size() / MeshSource::floats_per_vertex);
        for (uint32_t index : polygon) {
            const Vec3& p = convex.vertices[index];
            mesh.vertices.insert(mesh.vertices.end(), {p[0], p[1], p[2], n[0], n[1], n[2], p[s], p[t]});
        }
        for (uint32_t i = 1; i + 1 < polygon.size(); ++i)
            mesh.indices.insert(mesh.indices.end(), {first, first + i, first + i + 1});
    }
    finish_bounds(mesh);
    return mesh;
}

} // namespace korvalin::data_writer
