#include "tools/data_writer/navigation_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

namespace {

constexpr uint32_t none = 0xFFFF;

struct Vertex {
    float x, y, z;
};

struct Polygon {
    std::vector<uint32_t> vertices;
    std::array<uint32_t, 6> neighbours{none, none, none, none, none, none};
};

struct Box {
    float min_x, min_y, max_x, max_y;
};

class NavigationWriter {
public:
    void statement(Statement& s);
    std::string write();

private:
    void grid(Statement& s);
    void link_neighbours();
    Box box_of(uint32_t polygon) const;
    void write_tree(std::vector<uint32_t>::iterator first, std::vector<uint32_t>::iterator last,
                    std::string& nodes, uint32_t& count, uint32_t total) const;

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
    for (uint32_t r = 0; r <= rows; ++r) {
        for (uint32_t c = 0; c <= columns; ++c)
            vertices_.push_back({origin.x + size * float(c), origin.y + size * float(r), origin.z});
    }
    auto at = [&](uint32_t c, uint32_t r) { return base + r * (columns + 1) + c; };
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            Polygon polygon;
            polygon.vertices = {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r + 1)};
            polygons_.push_back(polygon);
        }
    }
}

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

Box NavigationWriter::box_of(uint32_t polygon) const {
    Box box{vertices_[polygons_[polygon].vertices[0]].x,
            vertices_[polygons_[polygon].vertices[0]].y, 0, 0};
    box.max_x = box.min_x;
    box.max_y = box.min_y;
    for (uint32_t v : polygons_[polygon].vertices) {
        box.min_x = std::min(box.min_x, vertices_[v].x);
        box.min_y = std::min(box.min_y, vertices_[v].y);
        box.max_x = std::max(box.max_x, vertices_[v].x);
        box.max_y = std::max(box.max_y, vertices_[v].y);
    }
    return box;
}

void put_node(std::string& out, const Box& box, int32_t value) {
    put_f32(out, box.min_x);
    put_f32(out, box.min_y);
    put_f32(out, box.max_x);
    put_f32(out, box.max_y);
    put(out, uint32_t(value));
}

// Pre-order: a subtree of n polygons takes 2n - 1 nodes, so each inner node knows where its
// subtree ends before it is written.
void NavigationWriter::write_tree(std::vector<uint32_t>::iterator first,
                                  std::vector<uint32_t>::iterator last, std::string& nodes,
                                  uint32_t& count, uint32_t total) const {
    Box box = box_of(*first);
    for (auto p = first; p != last; ++p) {
        Box b = box_of(*p);
        box = {std::min(box.min_x, b.min_x), std::min(box.min_y, b.min_y),
               std::max(box.max_x, b.max_x), std::max(box.max_y, b.max_y)};
    }
    if (last - first == 1) {
        put_node(nodes, box, int32_t(*first));
        ++count;
        return;
    }
    uint32_t end = count + 2 * uint32_t(last - first) - 1;
    put_node(nodes, box, end == total ? INT32_MIN : -int32_t(end));
    ++count;
    auto centre = [&](uint32_t p, bool along_x) {
        Box b = box_of(p);
        return along_x ? b.min_x + b.max_x : b.min_y + b.max_y;
    };
    bool along_x = box.max_x - box.min_x >= box.max_y - box.min_y;
    auto middle = first + (last - first) / 2;
    std::nth_element(first, middle, last, [&](uint32_t a, uint32_t b) {
        float ca = centre(a, along_x), cb = centre(b, along_x);
        return ca < cb || (ca == cb && a < b);
    });
    write_tree(first, middle, nodes, count, total);
    write_tree(middle, last, nodes, count, total);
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
    std::string nodes;
    uint32_t node_count = 0;
    std::vector<uint32_t> order(polygons_.size());
    for (uint32_t p = 0; p < order.size(); ++p)
        order[p] = p;
    if (!order.empty())
        write_tree(order.begin(), order.end(), nodes, node_count, 2 * uint32_t(order.size()) - 1);

    std::string out;
    put(out, uint32_t(polygons_.size()));
    put(out, uint32_t(vertices_.size()));
    put(out, node_count);
    for (const Polygon& polygon : polygons_) {
        for (uint32_t i = 0; i < 6; ++i)
            put(out, uint16_t(i < polygon.vertices.size() ? polygon.vertices[i] : none));
        for (uint32_t neighbour : polygon.neighbours)
            put(out, uint16_t(neighbour));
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
