/*
 * Sorts a mesh's triangles into a binary box tree and writes it as one block of header, nodes and
 * items. The inputs are checked first, because the builder indexes positions without looking.
 * build then reorders the triangle list in place while appending nodes, and the leaves name ranges
 * of that final list, so both are written once the recursion has ended.
 */
#include "tools/data_writer/triangle_tree.h"

#include "tools/data_writer/put_bytes.h"

#include <algorithm>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// In a leaf first and end bound its items, and first is at least 0; in an inner node first is
// negative, which tells the two apart.
struct Node {
    float box[6];
    int32_t first;
    int32_t end;
};

struct Builder {
    const std::vector<float>& positions;
    const std::vector<uint32_t>& indices;
    uint32_t leaf_size;
    std::vector<uint32_t> order; // triangle indices, reordered into leaves
    std::vector<Node> nodes;

    // The box starts inside out, so the first corner replaces both limits on each axis.
    void box_of(uint32_t t, float out[6]) const {
        for (int a = 0; a < 3; ++a) {
            out[a] = 3.4e38f;
            out[a + 3] = -3.4e38f;
        }
        for (int k = 0; k < 3; ++k) {
            const float* p = &positions[size_t(indices[3 * size_t(t) + k]) * 3];
            for (int a = 0; a < 3; ++a) {
                out[a] = std::min(out[a], p[a]);
                out[a + 3] = std::max(out[a + 3], p[a]);
            }
        }
    }

    // Appends the node for order[begin, end), then its halves. Children rearrange entries inside
    // their own range, so the ranges of finished leaves stay valid.
    void build(size_t begin, size_t end) {
        Node node{};
        for (int a = 0; a < 3; ++a) {
            node.box[a] = 3.4e38f;
            node.box[a + 3] = -3.4e38f;
        }
        for (size_t i = begin; i < end; ++i) {
            float b[6];
            box_of(order[i], b);
            for (int a = 0; a < 3; ++a) {
                node.box[a] = std::min(node.box[a], b[a]);
                node.box[a + 3] = std::max(node.box[a + 3], b[a + 3]);
            }
        }
        // An index is kept rather than a reference, since the recursive calls grow nodes and may
        // move it.
        size_t at = nodes.size();
        nodes.push_back(node);
        if (end - begin <= leaf_size) {
            nodes[at].first = int32_t(begin);
            nodes[at].end = int32_t(end);
            return;
        }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (node.box[a + 3] - node.box[a] > node.box[axis + 3] - node.box[axis])
                axis = a;
        // A range split here has at least 2 triangles, so neither half is empty: 5 become 2 and 3.
        size_t middle = begin + (end - begin) / 2;
        auto centre = [&](uint32_t t) {
            float b[6];
            box_of(t, b);
            // Twice the centre; leaving out the halving does not change the order.
            return b[axis] + b[axis + 3];
        };
        std::nth_element(order.begin() + long(begin), order.begin() + long(middle),
                         order.begin() + long(end),
                         [&](uint32_t x, uint32_t y) { return centre(x) < centre(y); });
        build(begin, middle);
        build(middle, end);
        // Children are complete now, so the size is the index after this subtree: a root with two
        // leaves stores -3.
        nodes[at].first = -int32_t(nodes.size());
        nodes[at].end = 0;
    }
};

} // namespace

std::string triangle_tree(const std::vector<float>& positions,
                          const std::vector<uint32_t>& indices,
                          const std::vector<uint32_t>& materials, uint32_t leaf_size) {
    size_t triangles = indices.size() / 3;
    if (triangles >= (1u << 27))
        throw std::invalid_argument("a triangle tree holds fewer than 2^27 triangles");
    for (uint32_t v : indices)
        if (size_t(v) * 3 + 3 > positions.size())
            throw std::invalid_argument("a triangle index lies past the vertices");
    for (uint32_t m : materials)
        if (m > 31)
            throw std::invalid_argument("a triangle tree names materials 0 to 31");
    // A leaf size of 0 would split single triangles for ever, so it is raised to 1.
    Builder builder{positions, indices, std::max(leaf_size, 1u), {}, {}};
    for (uint32_t t = 0; t < triangles; ++t)
        builder.order.push_back(t);
    // Without triangles no node is made, and the header reads 0, 12, 12.
    if (triangles != 0)
        builder.build(0, triangles);
    std::string out;
    uint32_t nodes_at = 12;
    put(out, uint32_t(builder.nodes.size()));
    put(out, nodes_at);
    put(out, nodes_at + 32 * uint32_t(builder.nodes.size()));
    for (const Node& node : builder.nodes) {
        for (float f : node.box)
            put(out, f);
        put(out, uint32_t(node.first));
        put(out, uint32_t(node.end));
    }
    // Triangle 5 with material 3 gives 0x18000005; a triangle beyond the materials list gets 0.
    for (uint32_t t : builder.order)
        put(out, t | (t < materials.size() ? materials[t] : 0u) << 27);
    return out;
}

} // namespace korvalin::data_writer
