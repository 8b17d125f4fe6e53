/*
 * Turns mesh text into one block of bytes: three counts, the polygon records, the vertices and the
 * nodes of the box tree. Statements only fill vertices_ and polygons_; write() then checks them,
 * links neighbours, converts the polygons to the engine's records and builds the tree from those.
 * The order matters: the records copy the neighbour numbers, and the tree builder is handed vertex
 * indices that must be in range.
 */
#include "tools/data_writer/navigation_writer.h"

#include "ai/navigation_tree.h"
#include "foundation/memory/scoped_temp_allocator.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

namespace {

// Marks an unused vertex slot or an edge without a neighbour. Indices that reach the output end at
// 65,534, so a real one cannot equal it.
constexpr uint32_t none = 0xFFFF;

struct Vertex {
    float x, y, z;
};

struct Polygon {
    std::vector<uint32_t> vertices;
    // Slot i is the polygon across the edge from vertex i to vertex i + 1; the last edge goes back
    // to vertex 0.
    std::array<uint32_t, 6> neighbours{none, none, none, none, none, none};
};

class NavigationWriter {
public:
    void statement(Statement& s);
    std::string write();

private:
    void grid(Statement& s);
    void link_neighbours();
    std::string tree(const std::vector<NavPolygon>& polygons) const;

    std::vector<Vertex> vertices_;
    std::vector<Polygon> polygons_;
};

Vertex vertex_of(const std::string& text, const char* what) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 3)
        throw std::invalid_argument(std::string(what) + " takes X,Y,Z");
    return {number(parts[0]), number(parts[1]), number(parts[2])};
}

void NavigationWriter::statement(Statement& s) {
    if (s.keyword == "vertex") {
        s.no_more_words();
        vertices_.push_back(vertex_of(s.name, "vertex"));
    } else if (s.keyword == "polygon") {
        s.allow({});
        Polygon polygon;
        // Whether the index names an existing vertex is checked in write(), so a polygon may come
        // before its vertices.
        polygon.vertices.push_back(uint32_t(whole(s.name, none - 1)));
        for (const std::string& word : s.words)
            polygon.vertices.push_back(uint32_t(whole(word, none - 1)));
        if (polygon.vertices.size() < 3 || polygon.vertices.size() > 6)
            throw std::invalid_argument("a polygon has 3 to 6 vertices");
        polygons_.push_back(polygon);
    } else if (s.keyword == "grid") {
        grid(s);
    } else {
        throw std::invalid_argument("unknown statement '" + s.keyword + "'");
    }
}

void NavigationWriter::grid(Statement& s) {
    s.allow({"size", "origin"});
    if (s.words.size() != 1)
        throw std::invalid_argument("grid is COLUMNS ROWS");
    uint32_t columns = uint32_t(whole(s.name, none));
    uint32_t rows = uint32_t(whole(s.words[0], none));
    float size = s.number("size", 1.0f);
    Vertex origin = s.has("origin") ? vertex_of(s.option("origin"), "origin") : Vertex{0, 0, 0};
    uint32_t base = uint32_t(vertices_.size());
    // There is one more vertex than cells each way. Cells that meet share their vertices, which is
    // what lets link_neighbours join them; a second grid gets vertices of its own and is not
    // joined to this one.
    for (uint32_t r = 0; r <= rows; ++r) {
        for (uint32_t c = 0; c <= columns; ++c)
            vertices_.push_back({origin.x + size * float(c), origin.y + size * float(r), origin.z});
    }
    // Vertices run row by row from base, the count before the grid. With base 0, a grid of 2 x 1
    // cells has vertices 0 to 5 and its first cell is {0, 1, 4, 3}.
    auto at = [&](uint32_t c, uint32_t r) { return base + r * (columns + 1) + c; };
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            Polygon polygon;
            polygon.vertices = {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r + 1)};
            polygons_.push_back(polygon);
        }
    }
}

// Ordering the two ends of an edge brings both polygons to the same map entry, whichever way they
// walk it. For {0, 1, 2} and {2, 1, 3} the entry (1, 2) holds the pairs (0, 1) and (1, 0), so slot
// 1 of polygon 0 names polygon 1 and slot 0 of polygon 1 names polygon 0. An edge with a single
// user keeps none.
void NavigationWriter::link_neighbours() {
    // Edge (lower vertex, higher vertex) -> the (polygon, slot) pairs that use it.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint32_t, uint32_t>>> edges;
    for (uint32_t p = 0; p < polygons_.size(); ++p) {
        const std::vector<uint32_t>& v = polygons_[p].vertices;
        for (uint32_t i = 0; i < v.size(); ++i) {
            uint32_t a = v[i], b = v[(i + 1) % v.size()];
            edges[{std::min(a, b), std::max(a, b)}].emplace_back(p, i);
        }
    }
    for (const auto& [edge, users] : edges) {
        if (users.size() > 2)
            throw std::invalid_argument("the edge of vertices " + std::to_string(edge.first) +
                                        " and " + std::to_string(edge.second) +
                                        " belongs to more than two polygons");
        if (users.size() == 2) {
            polygons_[users[0].first].neighbours[users[0].second] = users[1].first;
            polygons_[users[1].first].neighbours[users[1].second] = users[0].first;
        }
    }
}

// The engine's own builder, so the written tree is the one a merge would make of these polygons.
std::string NavigationWriter::tree(const std::vector<NavPolygon>& polygons) const {
    std::string out;
    // Without polygons there are no nodes, and write() puts a node count of 0.
    if (polygons.empty())
        return out;
    std::vector<Vector3> vertices;
    for (const Vertex& v : vertices_)
        vertices.push_back({v.x, v.y, v.z});
    ScopedTempAllocator temp(thread_temp_pool());
    PolygonTreeNode* root =
        build_polygon_tree(temp, polygons.data(), uint32_t(polygons.size()), vertices.data());
    // nodes is built on temp, so it has to be declared after it and is destroyed before it.
    PodArray<NavTreeNode> nodes(temp);
    // Stays false when no root comes back, so both kinds of failure end in the same throw.
    bool ok = false;
    if (root)
        flatten_polygon_tree(root, nodes, ok);
    if (!ok)
        throw std::invalid_argument("no memory for the box tree");
    // A node takes 20 bytes, four floats and a 32-bit value; write() divides by that size to count
    // the nodes.
    for (const NavTreeNode& node : nodes) {
        put_f32(out, node.min_x);
        put_f32(out, node.min_y);
        put_f32(out, node.max_x);
        put_f32(out, node.max_y);
        put(out, uint32_t(node.value));
    }
    return out;
}

std::string NavigationWriter::write() {
    if (polygons_.size() > none || vertices_.size() > none)
        throw std::invalid_argument("more than 65,535 polygons or vertices");
    for (const Polygon& polygon : polygons_) {
        for (uint32_t v : polygon.vertices) {
            if (v >= vertices_.size())
                throw std::invalid_argument("a polygon names vertex " + std::to_string(v) + " of " +
                                            std::to_string(vertices_.size()));
        }
    }
    link_neighbours();
    std::vector<NavPolygon> records(polygons_.size());
    for (size_t p = 0; p < polygons_.size(); ++p) {
        for (uint32_t i = 0; i < 6; ++i) {
            const Polygon& polygon = polygons_[p];
            // A triangle fills three of the six slots and gets none in the rest, so that records
            // keep one size: 12 values of 2 bytes, 24 in all.
            records[p].vertices[i] =
                uint16_t(i < polygon.vertices.size() ? polygon.vertices[i] : none);
            records[p].neighbours[i] = uint16_t(polygon.neighbours[i]);
        }
    }
    std::string nodes = tree(records);
    uint32_t node_count = uint32_t(nodes.size() / 20);

    std::string out;
    put(out, uint32_t(polygons_.size()));
    put(out, uint32_t(vertices_.size()));
    put(out, node_count);
    for (const NavPolygon& polygon : records) {
        for (uint16_t vertex : polygon.vertices)
            put(out, vertex);
        for (uint16_t neighbour : polygon.neighbours)
            put(out, neighbour);
    }
    for (const Vertex& v : vertices_) {
        put_f32(out, v.x);
        put_f32(out, v.y);
        put_f32(out, v.z);
    }
    return out + nodes;
}

} // namespace

std::string navigation_block(const std::string& text) {
    NavigationWriter writer;
    for_each_statement(text, [&](Statement& s, int) { writer.statement(s); });
    return writer.write();
}

} // namespace korvalin::data_writer
