/*
 * Turns a unit's text description into the bytes of one unit resource. Statements are read in
 * order, and each one is encoded at once into a finished byte record that joins the list for its
 * kind; write() then lays the lists out one after another in a fixed order. Actors, terrains and
 * vehicles stay open as composites, so that later shape, layer and wheel statements can join the
 * last one read. Since encoding happens on reading, a byte_order line affects what comes after it,
 * and nodes have to come before whatever looks them up by name. The simple_vehicle statement and a
 * terrain's height field generate statement lines of their own and feed them back through the same
 * dispatcher.
 */
#include "tools/data_writer/unit_writer.h"

#include "render_objects/terrain_data.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/mesh_source.h"
#include "tools/data_writer/physics_cooking.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/texture_writer.h"
#include "tools/data_writer/triangle_tree.h"
#include "tools/data_writer/unit_physics_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// The upper half of the 64-bit id. An empty name gives 0 without being hashed, so an option left
// out, such as a missing material, is written as a zero word.
uint32_t name32(const std::string& name) {
    return name.empty() ? 0 : uint32_t(id_of(name) >> 32);
}

// Decides whether a word is written as an integer or as float bits: digits with an optional minus,
// or a 0x prefix with something after it. "12" and "-1" are whole, "1.0" and "1e3" are not.
bool whole_number(const std::string& word) {
    if (word.empty())
        return false;
    size_t start = word[0] == '-' ? 1 : 0;
    // Starting the compare at the word's very end is allowed, so a lone "-" gets past this test
    // and is turned down by the last line, where start equals the size.
    if (word.compare(start, 2, "0x") == 0)
        return word.size() > start + 2;
    for (size_t i = start; i < word.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(word[i])))
            return false;
    }
    return start < word.size();
}

// Each word as a u32 when it is whole, else as an f32.
std::vector<uint32_t> words_of(const std::string& list) {
    std::vector<uint32_t> out;
    // An option left out reaches this as an empty text and has to give no words at all, so that a
    // counted list is written with count 0.
    if (list.empty())
        return out;
    // How a number is spelled decides its bits: "1" becomes the word 1, "1.0" becomes 0x3F800000.
    // Base 0 lets strtoll read 0x10 as 16 and a leading zero as octal, and the cast turns -1 into
    // 0xFFFFFFFF. Fields that hold floats therefore need a decimal point or an exponent in the
    // text.
    for (const std::string& word : split(list, ',')) {
        if (whole_number(word))
            out.push_back(uint32_t(std::strtoll(word.c_str(), nullptr, 0)));
        else
            out.push_back(float_bits(parse_number(word)));
    }
    return out;
}

// For fields of fixed size, which are written without a count: one word too many or too few would
// shift everything that follows in the record, so the count is checked here and the error names
// the option.
std::vector<uint32_t> exactly(const std::string& list, size_t n, const char* what) {
    std::vector<uint32_t> out = words_of(list);
    if (out.size() != n)
        throw std::invalid_argument(std::string(what) + " takes " + std::to_string(n) + " values");
    return out;
}

// Points are row vectors multiplied from the left, so the translation sits in row 3 and the axes
// in rows 0 to 2.
struct Matrix {
    float m[4][4];
};

// With row vectors the result applies a first and then b, so a node's world matrix is its local
// matrix times its parent's world matrix, in that order.
Matrix multiply(const Matrix& a, const Matrix& b) {
    // The braces zero every element, which the += below relies on.
    Matrix out{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k)
                out.m[r][c] += a.m[r][k] * b.m[k][c];
        }
    }
    return out;
}

// A node as read, with position and scale relative to the parent and the world matrix already
// worked out. A parent of 0 also stands in nodes that have none, so it is kind, 1 for a node with
// a parent option, that tells whether the parent counts.
struct Node {
    uint32_t name;
    uint16_t kind;
    uint16_t parent;
    float position[3];
    float scale[3];
    Matrix world;
};

// A record whose middle grows after it was begun: the head is written, then the number of parts
// and the parts, then the tail. The count cannot go into the head because later statements still
// add parts.
struct Composite {
    std::string head;
    std::vector<std::string> parts;
    std::string tail;
};

// "box:X,Y,Z", "obj:PATH" or "convex:PATH", a path relative to base.
MeshSource mesh_source(const std::string& value, const std::string& base) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test; the substr
    // below then drops exactly the prefix, 4 characters here and 7 for "convex:".
    if (value.rfind("box:", 0) == 0) {
        std::vector<std::string> sizes = split(value.substr(4), ',');
        if (sizes.size() != 3)
            throw std::invalid_argument("a box source takes 3 sizes");
        return box_mesh(parse_number(sizes[0]), parse_number(sizes[1]), parse_number(sizes[2]));
    }
    if (value.rfind("obj:", 0) == 0) {
        return obj_mesh(read_source_file(value.substr(4), base));
    }
    if (value.rfind("convex:", 0) == 0)
        return convex_mesh(read_source_file(value.substr(7), base));
    throw std::invalid_argument("a mesh source is box:X,Y,Z, obj:PATH or convex:PATH, not '" +
                                value + "'");
}

// The inverse of an affine matrix (rows 0-2 any invertible 3x3, translation in row 3).
Matrix affine_inverse(const Matrix& m) {
    // Works by the adjugate: the determinant comes from expanding along the first row, and each
    // output element is a cofactor, with rows and columns swapped, divided by it.
    const float(*a)[4] = m.m;
    float det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    // A node with a scale of 0 on one axis, its own or a parent's, ends up here: its matrix
    // flattens space and cannot be undone, and the divisions below would give infinities.
    if (det == 0.0f)
        throw std::invalid_argument("a node of the skin has a singular world matrix");
    Matrix out{};
    out.m[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    out.m[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    out.m[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    out.m[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
    out.m[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    out.m[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    out.m[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
    out.m[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    out.m[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    // The inverse translation is the negated old one taken through the inverse 3x3, so those nine
    // elements must be filled in first. A uniform scale of 2 with a translation of 4 along x
    // inverts to a scale of 0.5 and a translation of -2.
    for (int c = 0; c < 3; ++c)
        out.m[3][c] = -(a[3][0] * out.m[0][c] + a[3][1] * out.m[1][c] + a[3][2] * out.m[2][c]);
    out.m[3][3] = 1.0f;
    return out;
}

// Row vector times matrix with an implied fourth coordinate of 1, which is why row 3 is added as
// it stands. Meant for points; a direction must not pick up the translation.
std::array<float, 3> transform_point(const float p[3], const Matrix& m) {
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[size_t(c)] = p[0] * m.m[0][c] + p[1] * m.m[1][c] + p[2] * m.m[2][c] + m.m[3][c];
    return out;
}

// Holds everything read from one unit's text until it is written. The lists are never cleared, so
// one object serves one call of write().
class UnitWriter {
public:
    // base is copied into base_ before it is moved into physics_, which holds because base_ is
    // declared first. The callback keeps a pointer to this object and searches nodes_ each time it
    // is called, so it sees the nodes read up to then and must not outlive the writer.
    explicit UnitWriter(std::string base)
        : base_(base), physics_(std::move(base), [this](uint32_t name, float position[3]) {
              for (const Node& n : nodes_) {
                  if (n.name != name)
                      continue;
                  // Row 3 of the world matrix is the node's place in the unit, with all its
                  // parents applied, rather than the local position from the statement.
                  for (int i = 0; i < 3; ++i)
                      position[i] = n.world.m[3][i];
                  return true;
              }
              return false;
          }) {}
    std::string write(const std::string& text);

private:
    // Takes the statement by reference to change it: for keywords without a name, the first word
    // is moved back among the options.
    void statement(Statement& s);
    // Options of a statement, in order, repeated keys kept.
    static std::vector<std::pair<std::string, std::string>> options(const Statement& s) {
        // Splits at the first '=', so a value may hold further ones. A word without any, like
        // index32, comes out as a key with an empty value, which lets flags and valued options go
        // through the same loop.
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string& word : s.all) {
            size_t equals = word.find('=');
            if (equals == std::string::npos)
                out.emplace_back(word, "");
            else
                out.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
        return out;
    }

    // These writers use order_ as it stands at the moment of the call, so bytes already appended
    // to a record keep the order they were written in.
    void u32(std::string& out, uint32_t v) { put(out, v, order_); }
    void u16(std::string& out, uint16_t v) { put(out, v, order_); }
    void u64(std::string& out, uint64_t v) { put(out, v, order_); }
    // Goes through the integer bits so that a float is swapped for big-endian output just as a
    // word is.
    void f32(std::string& out, float v) { put(out, float_bits(v), order_); }
    // Keeps the low 8 bits and does not depend on the byte order.
    void byte(std::string& out, uint32_t v) { out.push_back(char(v)); }
    void words(std::string& out, const std::vector<uint32_t>& ws) {
        for (uint32_t w : ws)
            u32(out, w);
    }
    // The count is in words, not bytes, and is written even when the list is empty.
    void list(std::string& out, const std::string& text) {
        std::vector<uint32_t> ws = words_of(text);
        u32(out, uint32_t(ws.size()));
        words(out, ws);
    }
    // A count of pairs, then the words two by two.
    void pairs(std::string& out, const std::string& text) {
        std::vector<uint32_t> ws = words_of(text);
        // An odd word would make the count wrong by half a pair: four words are written as count
        // 2, three are refused.
        if (ws.size() % 2 != 0)
            throw std::invalid_argument("'" + text + "' is not a list of pairs");
        u32(out, uint32_t(ws.size() / 2));
        words(out, ws);
    }
    // The length is in bytes, with no terminator and no padding after the data, so what follows a
    // blob may start at any offset.
    void blob(std::string& out, const std::string& bytes) {
        u32(out, uint32_t(bytes.size()));
        out += bytes;
    }
    void string(std::string& out, const std::string& text) { blob(out, text); }
    // A vertex channel record: four words, the per-instance byte and three bytes of padding.
    void channel(std::string& out, const std::vector<uint32_t>& c) {
        // Reads c[0] to c[4], so callers must pass at least five values. The record comes to 20
        // bytes: four words, one byte and three zeros.
        words(out, {c[0], c[1], c[2], c[3]});
        byte(out, c[4]);
        out.append(3, '\0');
    }
    // Each record is appended as it is, without a length of its own, so a record has to carry
    // whatever counts a reader needs to find its end.
    void table(std::string& out, const std::vector<std::string>& records) {
        u32(out, uint32_t(records.size()));
        for (const std::string& r : records)
            out += r;
    }
    // The part count is written between head and parts, when no further statement can add to it.
    void composites(std::string& out, const std::vector<Composite>& records) {
        u32(out, uint32_t(records.size()));
        for (const Composite& r : records) {
            out += r.head;
            u32(out, uint32_t(r.parts.size()));
            for (const std::string& p : r.parts)
                out += p;
            out += r.tail;
        }
    }

    // An actor template shape's cooked data from a cooking text file: a triangle mesh (kind 3),
    // convex mesh (4) or height field (5).
    std::string cooked_shape(uint32_t kind, const std::string& path) const {
        // The path is resolved against base_ like the other source files, and the kind has to
        // agree with the text inside, since it alone picks the cooker.
        std::string text = read_source_file(path, base_);
        if (kind == 3)
            return cook_triangle_mesh(text);
        if (kind == 4)
            return cook_convex_mesh(text);
        if (kind == 5)
            return cook_height_field(text);
        throw std::invalid_argument("only mesh and height-field shapes are cooked");
    }
    void mesh(const Statement& s);
    void node(const Statement& s);
    void vehicle(const Statement& s);
    void wheel(const Statement& s);
    void simple_vehicle(const Statement& s);
    void skinned_mesh(const Statement& s);
    void terrain(const Statement& s);
    // A static actor of that name on the root node, its height field covering the bounds with
    // the map's samples.
    void terrain_height_field(const std::string& name, const RgbaImage& map,
                              const float (&bounds)[6]);
    void layer(const Statement& s);

    // Little-endian until a byte_order statement says otherwise.
    ByteOrder order_ = ByteOrder::little;
    std::vector<std::string> meshes_, skins_, groups_, templates_, cameras_, lights_, lods_,
        joints_, movers_, pairs_, visibility_;
    std::vector<Composite> actors_, terrains_, vehicles_;
    // A node is referred to by its place in this list, by its children, by templates and by skins,
    // so nodes are appended and never reordered or removed.
    std::vector<Node> nodes_;
    // Triangle trees of meshes that asked for one: {mesh index, blob}, in mesh order.
    std::vector<std::pair<uint32_t, std::string>> trees_;
    // Single blocks rather than lists: a statement that sets one replaces what an earlier one had
    // set.
    std::string simple_animation_, script_data_, flow_data_, flow_instance_, mesh_extra_,
        discarded_, physics_data_, extra_, state_machine_;
    uint8_t has_bones_ = 0;
    // Kept as indices because the record inside templates_ can move as the list grows, and because
    // the number it needs depends on how many meshes there will be in the end.
    std::vector<std::pair<size_t, size_t>> skin_refs_; // template record, skin index
    uint64_t default_material_ = 0;
    std::string base_; // where a mesh source's file names start
    // Has to stay declared after base_, since members are initialised in that order and the
    // constructor moves its argument away here.
    UnitPhysicsWriter physics_;
};

void UnitWriter::node(const Statement& s) {
    // Without options: no parent, kind 0, at the origin with a scale of 1.
    Node n{name32(s.name), 0, 0, {0, 0, 0}, {1, 1, 1}, {}};
    bool has_parent = false;
    for (const auto& [key, value] : options(s)) {
        if (key == "parent") {
            // A parent implies kind 1. Options are applied in order, so a kind written after the
            // parent replaces this, while one written before it is overwritten.
            n.parent = uint16_t(std::stoul(value));
            n.kind = 1;
            has_parent = true;
        } else if (key == "kind") {
            n.kind = uint16_t(std::stoul(value));
        } else if (key == "position" || key == "scale") {
            std::vector<std::string> parts = split(value, ',');
            if (parts.size() != 3)
                throw std::invalid_argument(key + " takes 3 values");
            for (int i = 0; i < 3; ++i)
                (key == "position" ? n.position : n.scale)[i] = parse_number(parts[i]);
        } else {
            throw std::invalid_argument("unknown option '" + key + "'");
        }
    }
    // A node has scale and translation but no rotation, so the local matrix is a diagonal with the
    // position in row 3; write() puts out an identity rotation to match.
    Matrix local{};
    for (int i = 0; i < 3; ++i) {
        local.m[i][i] = n.scale[i];
        local.m[3][i] = n.position[i];
    }
    local.m[3][3] = 1;
    // The parent must already have been read, as its world matrix is used right away; an index
    // that is not in the list yet leaves the node's world equal to its local matrix. With a parent
    // at x = 1 and scale 2, a child at x = 3 stands at 3 * 2 + 1 = 7.
    n.world =
        has_parent && n.parent < nodes_.size() ? multiply(local, nodes_[n.parent].world) : local;
    nodes_.push_back(n);
}

// First gathers all options into separate buffers, then fills in what was not given, then writes
// the record. The counts precede the data they describe, which is why channels, batches and
// materials are collected apart before anything goes to the output.
void UnitWriter::mesh(const Statement& s) {
    std::string vertices, indices, channels, batches, materials;
    uint32_t channel_count = 0, batch_count = 0, material_count = 0, stride = 0;
    // -1 marks a count as not given, so that an explicit 0 in the text is kept and not replaced by
    // the derived count.
    int64_t vertex_count = -1, index_count = -1;
    bool wide = false;
    std::vector<uint32_t> stream_words = {0, 0, 0, 0};
    // Seven words: the lowest corner, the highest corner and a radius, the same order
    // skinned_mesh() writes.
    std::vector<uint32_t> bounds(7, 0);
    std::vector<uint32_t> index_values;
    bool has_bounds = false;
    // For the triangle tree: where each vertex keeps its position, and the batches' words.
    int64_t position_offset = -1;
    // Bytes taken by the channels seen so far, which is the offset of the next one.
    uint32_t channel_bytes = 0;
    uint32_t tree_leaf = 0;
    std::vector<std::vector<uint32_t>> batch_words;
    // Finds the position's byte offset by adding up the sizes of the channels before it, so it
    // assumes channels are packed in the order given. The first channel with semantic 0 wins. For
    // a source mesh, position takes 12 bytes, so the normal starts at 12 and the texture
    // coordinate at 24. A type outside the table adds nothing.
    auto note_channel = [&](uint32_t semantic, uint32_t type) {
        static const uint8_t sizes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
        if (semantic == 0 && position_offset < 0)
            position_offset = channel_bytes;
        channel_bytes += type < sizeof sizes ? sizes[type] : 0;
    };
    for (const auto& [key, value] : options(s)) {
        if (key == "tree") {
            tree_leaf = uint32_t(std::stoul(value));
            // 0 has to be refused because tree_leaf being 0 is what marks a mesh without a tree.
            if (tree_leaf == 0)
                throw std::invalid_argument("tree takes the triangles per leaf, at least 1");
        } else if (key == "source") {
            MeshSource source = mesh_source(value, base_);
            for (float f : source.vertices)
                put(vertices, f);
            // Four bytes for each float. A stride option later in the same statement would replace
            // this.
            stride = MeshSource::floats_per_vertex * 4;
            index_values = source.indices;
            // With 65535 vertices the highest index is 65534 and 16 bits do; from 65536 vertices
            // on the indices are written as 32 bits.
            wide = source.vertices.size() / MeshSource::floats_per_vertex > 0xFFFF;
            // Explicit bounds win whichever comes first: given earlier they are kept by this test,
            // given later they overwrite the source's. The floats are copied bit for bit into the
            // words.
            if (!has_bounds)
                for (int i = 0; i < 7; ++i)
                    std::memcpy(&bounds[size_t(i)], &source.bounds[i], 4);
            // Position, normal and texture coordinate, interleaved as the source gives them.
            for (std::array<uint32_t, 2> kind : {std::array<uint32_t, 2>{0, 2}, {1, 2}, {4, 1}}) {
                channel(channels, {kind[0], kind[1], 0, 0, 0});
                note_channel(kind[0], kind[1]);
                ++channel_count;
            }
        } else if (key == "vertices") {
            for (uint32_t w : words_of(value))
                put(vertices, w);
        } else if (key == "vertex_bytes") {
            vertices = from_hex(value);
        } else if (key == "stride") {
            stride = uint32_t(std::stoul(value));
        } else if (key == "vertex_count") {
            vertex_count = std::stoll(value);
        } else if (key == "indices") {
            index_values = words_of(value);
        } else if (key == "index32") {
            wide = true;
        } else if (key == "index_count") {
            index_count = std::stoll(value);
        } else if (key == "channel") {
            // Allows channel=0:2 as well as channel=0,2, since the word list splits at commas
            // alone.
            std::string fields = value;
            std::replace(fields.begin(), fields.end(), ':', ',');
            std::vector<uint32_t> c = words_of(fields);
            // Fields left out become 0, and channel() can count on its five values.
            c.resize(5, 0);
            channel(channels, c);
            note_channel(c[0], c[1]);
            ++channel_count;
        } else if (key == "batch") {
            // A batch is material index, first triangle, triangle count and one more word. The
            // words are kept besides the encoded bytes because the triangle tree needs them later.
            batch_words.push_back(exactly(value, 4, "batch"));
            words(batches, batch_words.back());
            ++batch_count;
        } else if (key == "bounds") {
            bounds = exactly(value, 7, "bounds");
            has_bounds = true;
        } else if (key == "material") {
            string(materials, value);
            ++material_count;
        } else if (key == "words") {
            // These four are written in two places: the first pair ahead of the vertex count and
            // the second pair ahead of the index type.
            stream_words = exactly(value, 4, "words");
        } else {
            throw std::invalid_argument("unknown option '" + key + "'");
        }
    }
    // Vertex and index data are blobs: kept as they are in either byte order.
    for (uint32_t v : index_values) {
        if (wide)
            put(indices, v);
        else
            put(indices, uint16_t(v));
    }
    // Whole vertices in the data; a stride of 0, as in a mesh without vertex data, gives 0 instead
    // of a division by zero.
    if (vertex_count < 0)
        vertex_count = stride ? int64_t(vertices.size() / stride) : 0;
    // A mesh drawn whole with its first material unless it names its batches.
    if (batch_count == 0 && !index_values.empty() && material_count != 0) {
        // Material 0, from triangle 0, all triangles: 36 indices give a batch of 12. A mesh
        // without a material gets no batch.
        words(batches, {0, 0, uint32_t(index_values.size() / 3), 0});
        batch_count = 1;
    }
    if (index_count < 0)
        index_count = int64_t(index_values.size());
    if (tree_leaf != 0) {
        // Room for three floats inside each vertex. The test also rules out a stride of 0, with
        // which the loop below would never move on.
        if (position_offset < 0 || stride < uint32_t(position_offset) + 12)
            throw std::invalid_argument("a tree needs a position channel inside the stride");
        std::vector<float> positions;
        // Stops before a vertex whose position would run past the end of the data.
        for (size_t at = size_t(position_offset); at + 12 <= vertices.size(); at += stride) {
            float p[3];
            std::memcpy(p, vertices.data() + at, 12);
            positions.insert(positions.end(), p, p + 3);
        }
        // A triangle's material is the material index of the batch that draws it.
        std::vector<uint32_t> materials_of(index_values.size() / 3, 0);
        // The sum is done in 64 bits so that a large first triangle plus count cannot wrap, and
        // triangles beyond the index list are ignored. Triangles in no batch keep material 0, and
        // where batches overlap the later one counts.
        for (const std::vector<uint32_t>& b : batch_words)
            for (uint64_t t = b[1]; t < uint64_t(b[1]) + b[2] && t < materials_of.size(); ++t)
                materials_of[size_t(t)] = b[0];
        // The mesh is appended at the end of this method, so the list's present size is the index
        // it will get.
        trees_.emplace_back(uint32_t(meshes_.size()),
                            triangle_tree(positions, index_values, materials_of, tree_leaf));
    }
    std::string out;
    // From here on the order is the format itself: vertex blob and its description, channels,
    // index description and blob, batches, bounds, materials.
    blob(out, vertices);
    words(out, {stream_words[0], stream_words[1], uint32_t(vertex_count), stride});
    u32(out, channel_count);
    out += channels;
    words(out, {stream_words[2], stream_words[3], wide ? 1u : 0u, uint32_t(index_count)});
    blob(out, indices);
    u32(out, batch_count);
    out += batches;
    words(out, bounds);
    u32(out, material_count);
    out += materials;
    meshes_.push_back(out);
}

// A full patch quadtree of the given depth over a height map whose red channel runs from 0 to
// height, the map covering the terrain's x from its first column and y from its first row; each node
// gets the lowest and highest height of the texels its square touches. Children in the order
// (-x, -y), (+x, -y), (+x, +y), (-x, +y); nodes numbered depth first.
std::vector<uint32_t> height_map_patches(const RgbaImage& map, uint32_t depth, float height) {
    // A map of one column or row has no extent between texels. The terrain's height field relies
    // on this test too, as it divides by the width and height less one.
    if (map.width < 2 || map.height < 2)
        throw std::invalid_argument("a height map needs 2 x 2 texels or more");
    // Each level has four times the patches of the one above; a depth of 8 already makes 87381
    // nodes.
    if (depth > 8)
        throw std::invalid_argument("a height-map patch tree takes a depth of at most 8");
    struct Patch {
        float z_min, z_max;
        uint32_t children[4];
    };
    std::vector<Patch> nodes;
    // Four bytes for each pixel, the first being red; 0 gives height 0 and 255 the full height.
    auto texel = [&](uint32_t x, uint32_t y) {
        return float(map.pixels[(size_t(y) * map.width + x) * 4]) / 255.0f * height;
    };
    // u0..u1 and v0..v1 in [0, 1]; returns the node's index.
    auto build = [&](auto& self, float u0, float v0, float u1, float v1, uint32_t level) -> uint32_t {
        // The node takes its place before its children are built, which gives the depth-first
        // numbering and puts the root at index 0.
        uint32_t index = uint32_t(nodes.size());
        // The all-ones first child stays in place for nodes at the deepest level; for the others
        // the children replace it.
        nodes.push_back({0, 0, {0xFFFFFFFFu, 0, 0, 0}});
        // Rounding down at the low edge and up at the high edge makes a square include texels it
        // covers in part, and neighbours share their border. In a map 4 texels wide, the halves
        // meet at column 1.5, so the left one reads columns 0 to 2 and the right one 1 to 3.
        uint32_t x0 = uint32_t(std::floor(u0 * float(map.width - 1)));
        uint32_t x1 = uint32_t(std::ceil(u1 * float(map.width - 1)));
        uint32_t y0 = uint32_t(std::floor(v0 * float(map.height - 1)));
        uint32_t y1 = uint32_t(std::ceil(v1 * float(map.height - 1)));
        float low = texel(x0, y0), high = low;
        for (uint32_t y = y0; y <= y1; ++y) {
            for (uint32_t x = x0; x <= x1; ++x) {
                low = std::min(low, texel(x, y));
                high = std::max(high, texel(x, y));
            }
        }
        // Always addressed by index: building the children grows the vector and can move it, which
        // would leave a reference to this node dangling.
        nodes[index].z_min = low;
        nodes[index].z_max = high;
        if (level == depth)
            return index;
        float um = (u0 + u1) / 2, vm = (v0 + v1) / 2;
        const float quadrants[4][4] = {
            {u0, v0, um, vm}, {um, v0, u1, vm}, {um, vm, u1, v1}, {u0, vm, um, v1}};
        // Collected locally and stored once all four subtrees are done, for the same reason.
        uint32_t children[4];
        for (int k = 0; k < 4; ++k)
            children[k] = self(self, quadrants[k][0], quadrants[k][1], quadrants[k][2],
                               quadrants[k][3], level + 1);
        std::copy(children, children + 4, nodes[index].children);
        return index;
    };
    build(build, 0.0f, 0.0f, 1.0f, 1.0f, 0);
    std::vector<uint32_t> out;
    // Six words for each node, two float heights and four child indices; terrain() divides by 6 to
    // get the patch count back.
    for (const Patch& node : nodes) {
        out.push_back(float_bits(node.z_min));
        out.push_back(float_bits(node.z_max));
        out.insert(out.end(), node.children, node.children + 4);
    }
    return out;
}

// Bones of one skin at most: the sample's skinning shader holds this many matrices.
constexpr uint32_t max_skin_bones = 32;

// Adds three records that belong together: a mesh built from boxes along the limbs, the skin that
// binds it to its bones, and a template that joins both to a node. The nodes must stand in their
// bind pose when the statement is read, as their world matrices are used here.
void UnitWriter::skinned_mesh(const Statement& s) {
    // Compares hashes, since nodes do not keep their text; the first node of that name is taken.
    auto node_named = [&](const std::string& name) {
        uint32_t id = name32(name);
        for (uint32_t i = 0; i < nodes_.size(); ++i)
            if (nodes_[i].name == id)
                return i;
        throw std::invalid_argument("no node '" + name + "'");
    };
    std::vector<uint32_t> bone_nodes;
    for (const std::string& name : split(s.option("bones"), ','))
        bone_nodes.push_back(node_named(name));
    if (bone_nodes.empty() || bone_nodes.size() > max_skin_bones)
        throw std::invalid_argument("a skinned mesh takes 1 to " + std::to_string(max_skin_bones) +
                                    " bones");
    // Goes from a node's index to its place in the bones list, which is what the vertices store;
    // -1 when the node is not a bone of this skin.
    auto bone_of = [&](uint32_t node) -> int {
        for (size_t b = 0; b < bone_nodes.size(); ++b)
            if (bone_nodes[b] == node)
                return int(b);
        return -1;
    };
    uint32_t mesh_node = uint32_t(std::stoul(s.option("node", "0")));
    if (mesh_node >= nodes_.size())
        throw std::invalid_argument("the skinned mesh's node is not there");
    // Node places are known in the unit's space while vertices are written relative to the mesh's
    // node, so each limb end goes through this matrix.
    Matrix to_mesh = affine_inverse(nodes_[mesh_node].world);

    // Each limb is a box from its bone's node toward another node; the corners at the bone's end
    // share their weight with the parent bone, so the joint bends instead of folding.
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    // The corners start inside out, so that the first vertex sets both of them. The radius is
    // measured from the mesh's own origin, not from the middle of the box.
    float low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f}, radius = 0.0f;
    for (const auto& [key, value] : options(s)) {
        if (key != "limb")
            continue;
        std::vector<std::string> parts = split(value, ':');
        if (parts.size() != 3)
            throw std::invalid_argument("a limb is FROM:TO:WIDTH");
        uint32_t from = node_named(parts[0]), to = node_named(parts[1]);
        int bone = bone_of(from);
        if (bone < 0)
            throw std::invalid_argument("a limb starts at a bone: '" + parts[0] + "' is none");
        // Weight is shared with a parent when the node has one and that parent is itself in the
        // bones list; otherwise the limb hangs on its own bone alone.
        int parent = nodes_[from].kind == 1 ? bone_of(nodes_[from].parent) : -1;
        float width = parse_number(parts[2]);
        // Row 3 of a world matrix is the node's place, so it can be passed as a point.
        std::array<float, 3> a = transform_point(nodes_[from].world.m[3], to_mesh);
        std::array<float, 3> b = transform_point(nodes_[to].world.m[3], to_mesh);
        float d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (length == 0.0f)
            throw std::invalid_argument("a limb from a node to itself");
        for (float& c : d)
            c /= length;
        // Any direction not parallel to the limb will do to build a frame around it. When the limb
        // is within about 8 degrees of the z axis, x takes over, as the cross product with z would
        // be close to zero there.
        float up[3] = {0, 0, 1};
        if (std::fabs(d[2]) > 0.99f)
            up[0] = 1, up[2] = 0;
        // u is d cross up, brought to unit length below, so it is perpendicular to the limb.
        float u[3] = {d[1] * up[2] - d[2] * up[1], d[2] * up[0] - d[0] * up[2],
                      d[0] * up[1] - d[1] * up[0]};
        float ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (float& c : u)
            c /= ul;
        // d cross u, already of unit length because both are unit vectors at right angles. u, v
        // and d form a right-handed frame, so the box is turned and not mirrored, and its
        // triangles keep their winding.
        float v[3] = {d[1] * u[2] - d[2] * u[1], d[2] * u[0] - d[0] * u[2],
                      d[0] * u[1] - d[1] * u[0]};
        MeshSource box = box_mesh(width, width, length);
        // 16 floats for each vertex: position 3, normal 3, texture coordinate 2, bone indices 4,
        // weights 4. This is the first vertex of the new box, to be added to its indices.
        uint32_t first = uint32_t(vertices.size() / 16);
        for (size_t i = 0; i + MeshSource::floats_per_vertex <= box.vertices.size();
             i += MeshSource::floats_per_vertex) {
            const float* p = &box.vertices[i];
            // The box along z from the limb's start: x across u, y across v, z along d.
            float z = p[2] + length * 0.5f;
            float position[3], normal[3];
            for (int c = 0; c < 3; ++c) {
                position[c] = a[size_t(c)] + p[0] * u[c] + p[1] * v[c] + z * d[c];
                normal[c] = p[3] * u[c] + p[4] * v[c] + p[5] * d[c];
                low[c] = std::min(low[c], position[c]);
                high[c] = std::max(high[c], position[c]);
            }
            radius = std::max(radius, std::sqrt(position[0] * position[0] +
                                                position[1] * position[1] +
                                                position[2] * position[2]));
            // True for corners in the half nearer the limb's start when there is a parent to share
            // with. Those get 0.5 and 0.5, the others 1 and 0, so the weights add up to 1 either
            // way.
            bool shared = z < length * 0.5f && parent >= 0;
            float bones[4] = {float(bone), float(shared ? parent : 0), 0, 0};
            float weights[4] = {shared ? 0.5f : 1.0f, shared ? 0.5f : 0.0f, 0, 0};
            // The order of these inserts has to match the channel layout declared further down.
            vertices.insert(vertices.end(), position, position + 3);
            vertices.insert(vertices.end(), normal, normal + 3);
            vertices.insert(vertices.end(), p + 6, p + 8);
            vertices.insert(vertices.end(), bones, bones + 4);
            vertices.insert(vertices.end(), weights, weights + 4);
        }
        // The box numbers its vertices from 0, so they are moved up past those of the limbs before
        // it.
        for (uint32_t index : box.indices)
            indices.push_back(first + index);
    }
    if (indices.empty())
        throw std::invalid_argument("a skinned mesh needs a limb");

    std::string vertex_bytes, index_bytes, channels, out;
    for (float f : vertices)
        put(vertex_bytes, f);
    // The same limit as for plain meshes: more than 65535 vertices take 32-bit indices.
    bool wide = vertices.size() / 16 > 0xFFFF;
    for (uint32_t index : indices) {
        if (wide)
            put(index_bytes, index);
        else
            put(index_bytes, uint16_t(index));
    }
    // Position, normal, texture coordinate, then four bone indices and their four weights, all
    // as floats.
    const uint32_t layout[][2] = {{0, 2}, {1, 2}, {4, 1}, {6, 3}, {7, 3}};
    for (const auto& c : layout)
        channel(channels, {c[0], c[1], 0, 0, 0});
    blob(out, vertex_bytes);
    // A stride of 64 bytes is the 16 floats of a vertex; it has to change along with the layout.
    words(out, {0, 0, uint32_t(vertices.size() / 16), 64});
    u32(out, 5);
    out += channels;
    words(out, {0, 0, wide ? 1u : 0u, uint32_t(indices.size())});
    blob(out, index_bytes);
    std::string material = s.option("material");
    // Without a material the mesh gets neither a batch nor a material entry, and both counts are
    // written as 0.
    u32(out, material.empty() ? 0 : 1);
    if (!material.empty())
        words(out, {0, 0, uint32_t(indices.size() / 3), 0});
    for (int c = 0; c < 3; ++c)
        f32(out, low[c]);
    for (int c = 0; c < 3; ++c)
        f32(out, high[c]);
    f32(out, radius);
    u32(out, material.empty() ? 0 : 1);
    if (!material.empty())
        string(out, material);
    meshes_.push_back(out);

    // The skin: inverse bind matrices that take the mesh into each bone's frame as the nodes
    // stand now, each bone's node, and one bone set of every bone for the one batch.
    std::string skin;
    u32(skin, uint32_t(bone_nodes.size()));
    for (uint32_t node : bone_nodes) {
        // Takes a vertex from mesh space to the unit and from there into the bone's frame. At the
        // bind pose, multiplying by the bone's world matrix gives the vertex back where it was
        // modelled.
        Matrix inverse_bind = multiply(nodes_[mesh_node].world, affine_inverse(nodes_[node].world));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                f32(skin, inverse_bind.m[r][c]);
    }
    u32(skin, uint32_t(bone_nodes.size()));
    words(skin, bone_nodes);
    // One bone set that lists 0, 1, 2 and so on, so a bone index in a vertex means the same place
    // in the bones list.
    u32(skin, 1);
    u32(skin, uint32_t(bone_nodes.size()));
    for (uint32_t b = 0; b < bone_nodes.size(); ++b)
        u32(skin, b);
    skins_.push_back(skin);

    std::string record;
    // The mesh was appended above, so the list's size is its number counted from 1. The 0 after it
    // holds the place of the skin's number, which write() fills in.
    words(record, {name32(s.name), mesh_node, uint32_t(meshes_.size()), 0,
                   uint32_t(std::stoul(s.option("flags", "0")))});
    // Must come before the push_back below, while the size of templates_ is still the index this
    // record will get.
    skin_refs_.emplace_back(templates_.size(), skins_.size() - 1);
    templates_.push_back(record);
}

namespace {

// The shortest text that reads back as the very same float: a fixed count of decimals would lose
// a height field's height scale, a few hundred-thousandths, by percents. Always with a decimal
// point or an exponent: the word lists read a whole number as a u32, not a float. A value
// computed from finite inputs can still overflow: the field it was made for is named, rather
// than written as text the reader refuses.
std::string decimal(float v, const char* field) {
    if (!std::isfinite(v))
        throw std::invalid_argument(std::string(field) + " is out of range");
    char text[32];
    // to_chars writes no terminator, so the string is built from the start of the buffer to the
    // end pointer it returns.
    std::string out(text, std::to_chars(text, text + sizeof text, v).ptr);
    // 1500 comes out of to_chars as "1500" and leaves as "1500.0"; a value with an exponent passes
    // unchanged.
    if (out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

// Joins the values with commas into one option: {0, 0, 1.5} gives "0.0,0.0,1.5". The field name is
// shared by all of them in an error.
std::string decimals(const char* field, std::initializer_list<float> values) {
    std::string out;
    for (float v : values)
        out += (out.empty() ? "" : ",") + decimal(v, field);
    return out;
}

} // namespace

// The engine's terrain reads these from the extra data: the map's red channel, 0 to 255, as
// heights of 16 bits from 0 to the full scale.
std::string terrain_heights(const RgbaImage& map) {
    std::string out;
    // Written byte by byte, low byte first, whatever byte order the rest of the unit is in.
    auto u32_le = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out += char(value >> (8 * i));
    };
    u32_le(terrain_heights_tag);
    u32_le(map.width);
    u32_le(map.height);
    for (size_t texel = 0; texel < size_t(map.width) * map.height; ++texel) {
        // Rounded to the nearest step instead of cut off, then stored low byte first like the
        // header.
        long h = std::lround(float(map.pixels[texel * 4]) * terrain_height_sample_max / 255.0f);
        out += char(h & 0xFF);
        out += char(h >> 8);
    }
    return out;
}

// The options are gathered first and the height map is read afterwards, because it needs bounds
// and depth, which may stand anywhere in the statement.
void UnitWriter::terrain(const Statement& s) {
    std::vector<uint32_t> head = {0, 0, 0}, bounds(6, 0);
    uint32_t flags = 0, material = 0, depth = 0;
    std::string patches, extra, height_map, height_field;
    uint32_t patch_count = 0;
    bool has_extra = false;
    for (const auto& [key, value] : options(s)) {
        if (key == "words")
            head = exactly(value, 3, "words");
        else if (key == "flags")
            flags = uint32_t(std::stoul(value));
        else if (key == "bounds")
            bounds = exactly(value, 6, "bounds");
        else if (key == "patch")
            words(patches, exactly(value, 6, "patch")), ++patch_count;
        else if (key == "height_map")
            height_map = value;
        else if (key == "depth")
            depth = uint32_t(std::stoul(value));
        else if (key == "material")
            material = name32(value);
        else if (key == "extra")
            extra = from_hex(value), has_extra = true;
        else if (key == "height_field")
            height_field = value;
        else
            throw std::invalid_argument("unknown option '" + key + "'");
    }
    if (!height_field.empty() && height_map.empty())
        throw std::invalid_argument("a terrain's height field takes its height map's size");
    if (!height_map.empty()) {
        if (patch_count != 0)
            throw std::invalid_argument("a terrain takes patches or a height map, not both");
        if (has_extra)
            throw std::invalid_argument("a terrain's height map fills its extra data");
        float corners[6];
        // The bounds are words that hold float bits, so they are copied back as floats. They have
        // to be written with a decimal point in the text: a plain 10 would be stored as the
        // integer and read here as a tiny number.
        std::memcpy(corners, bounds.data(), sizeof corners);
        RgbaImage map = decode_png(read_source_file(height_map, base_), height_map);
        // The map's full red stands for the terrain's z extent, so patch heights run from 0 to
        // that difference. This call also checks the map's size, on which the height field below
        // depends.
        std::vector<uint32_t> tree = height_map_patches(map, depth, corners[5] - corners[2]);
        words(patches, tree);
        patch_count = uint32_t(tree.size() / 6);
        extra = terrain_heights(map);
        if (!height_field.empty())
            terrain_height_field(height_field, map, corners);
    }
    Composite t;
    // The first two words go ahead of the bounds and the third after them, next to the flags and
    // the patch count.
    words(t.head, {head[0], head[1]});
    words(t.head, bounds);
    words(t.head, {head[2], flags, patch_count});
    t.head += patches;
    u32(t.head, material);
    // The extra data goes into the tail because the layers, read by later statements, are written
    // between it and the material.
    blob(t.tail, extra);
    terrains_.push_back(t);
}

void UnitWriter::terrain_height_field(const std::string& name, const RgbaImage& map,
                                      const float (&bounds)[6]) {
    if (nodes_.empty())
        throw std::invalid_argument("a terrain's height field stands on the unit's root node");
    // Generated lines take the same way as written ones, so they get the same parsing and checks
    // and reach physics_ through statement().
    auto run = [&](const std::string& line) {
        Statement generated = parse_statement(line);
        statement(generated);
    };
    // A node keeps the hash of its name and not the text, so the root is given as '#' and eight
    // hex digits; with the terminator that is 10 of the 16 characters.
    char root[16];
    std::snprintf(root, sizeof root, "#%08x", nodes_[0].name);
    // Flat as made: the terrain gives the field its heights when a unit is spawned. A field's
    // rows run along its x, its heights along y and its columns along z; the rotation turns
    // those to the terrain's y, z and x, so that rows follow the map's rows.
    run("physics_mesh " + name + " kind=height_field flat=" + std::to_string(map.width) + "," +
        std::to_string(map.height));
    // The position is spelled out because a physics_actor without one takes the node's.
    run("physics_actor " + name + " kind=static node=" + root + " position=0,0,0");
    // The sizes are steps between samples, and n samples span n - 1 steps: 5 columns over 8 units
    // lie 2 apart. The height step is the z extent over the largest sample value.
    run("physics_shape height_field mesh=" + name + " size=" +
        decimals("the height field's size from the terrain's bounds",
                 {(bounds[5] - bounds[2]) / float(terrain_height_sample_max),
                  (bounds[4] - bounds[1]) / float(map.height - 1),
                  (bounds[3] - bounds[0]) / float(map.width - 1)}) +
        " position=" + decimals("the terrain's bounds", {bounds[0], bounds[1], 0.0f}) +
        " rotation=0.5,0.5,0.5,0.5");
}

// Joins the terrain read last. The record has a fixed part of 304 bytes, a property count and then
// the properties.
void UnitWriter::layer(const Statement& s) {
    if (terrains_.empty())
        throw std::invalid_argument("a layer belongs to a terrain");
    uint64_t texture = 0;
    uint32_t word = 0, kind = 0;
    std::array<uint32_t, 4> materials = {0, 0, 0, 0};
    std::string properties;
    uint32_t property_count = 0;
    struct Slot {
        uint64_t unit;
        uint32_t mesh;
        uint32_t density;
    };
    // Zeroed, since all 16 slots are written whether the text names them or not.
    Slot slots[4][4] = {};
    for (const auto& [key, value] : options(s)) {
        if (key == "texture") {
            texture = id_of(value);
        } else if (key == "word") {
            word = uint32_t(std::stoul(value));
        } else if (key == "kind") {
            kind = uint32_t(std::stoul(value));
        } else if (key == "materials") {
            std::vector<std::string> names = split(value, ',');
            if (names.size() != 4)
                throw std::invalid_argument("materials takes 4 names");
            for (int i = 0; i < 4; ++i)
                materials[i] = name32(names[i]);
        } else if (key == "slot") {
            // SUB_LAYER:SLOT:UNIT:MESH:DENSITY
            std::vector<std::string> parts = split(value, ':');
            if (parts.size() != 5)
                throw std::invalid_argument("slot takes SUB_LAYER:SLOT:UNIT:MESH:DENSITY");
            uint32_t k = uint32_t(std::stoul(parts[0])), j = uint32_t(std::stoul(parts[1]));
            if (k > 3 || j > 3)
                throw std::invalid_argument("a slot's sub-layer and index run from 0 to 3");
            // An empty unit or mesh field gives 0. The density goes through parse_number, so a
            // whole number is read as a float here too.
            slots[k][j] = {parts[2].empty() ? 0 : id_of(parts[2]), name32(parts[3]),
                           float_bits(parse_number(parts[4]))};
        } else if (key == "property") {
            size_t colon = value.find(':');
            u32(properties, name32(value.substr(0, colon)));
            // A property is NAME:A,B,C,D. Without a colon the empty text gives no words and is
            // refused by the count.
            words(properties, exactly(colon == std::string::npos ? "" : value.substr(colon + 1), 4,
                                      "property"));
            ++property_count;
        } else {
            throw std::invalid_argument("unknown option '" + key + "'");
        }
    }
    std::string out;
    u64(out, texture);
    words(out, {word, kind});
    for (uint32_t k = 0; k < 4; ++k) {
        // For each sub-layer, the material and a zero word, then its four slots of 16 bytes each.
        words(out, {materials[k], 0});
        for (const Slot& slot : slots[k]) {
            u64(out, slot.unit);
            words(out, {slot.mesh, slot.density});
        }
    }
    u32(out, property_count);
    out += properties;
    terrains_.back().parts.push_back(out);
}

// Options by the description's field names; numbers left out are 0 (auto_gears 1).
void UnitWriter::vehicle(const Statement& s) {
    std::string out;
    auto option = [&](const char* key, const std::string& otherwise = "0") {
        return s.option(key, otherwise);
    };
    s.allow({"flag",
             "value",
             "actor",
             "type",
             "tank_model",
             "chassis_node",
             "attached",
             "chassis_position",
             "mass",
             "cm_offset",
             "engine",
             "diff_type",
             "splits",
             "auto_gears",
             "gears",
             "final_ratio",
             "switch_time",
             "clutch_strength",
             "ackermann_accuracy",
             "rise",
             "fall",
             "steer"});
    // The record carries no field names, so the order of the writes from here on is the format and
    // must not change.
    byte(out, uint32_t(std::stoul(option("flag"))));
    words(out, {uint32_t(std::stoul(option("value"))), name32(s.option("actor")),
                name32(s.option("type")), name32(s.option("tank_model")),
                name32(s.option("chassis_node"))});
    pairs(out, s.option("attached"));
    words(out, exactly(option("chassis_position", "0.0,0.0,0.0"), 3, "chassis_position"));
    // Single numbers like this one go through parse_number and may be written as 1500. The lists
    // next to it go through words_of, where a float needs its decimal point.
    f32(out, parse_number(option("mass")));
    words(out, exactly(option("cm_offset", "0.0,0.0,0.0"), 3, "cm_offset"));
    // inertia factor, its z factor, peak torque, max omega and the three damping rates
    words(out, exactly(option("engine", "0.0,0.0,0.0,0.0,0.0,0.0,0.0"), 7, "engine"));
    u32(out, uint32_t(std::stoul(option("diff_type"))));
    words(out, exactly(option("splits", "0.0,0.0,0.0,0.0,0.0,0.0"), 6, "splits"));
    byte(out, uint32_t(std::stoul(option("auto_gears", "1"))));
    f32(out, parse_number(option("final_ratio")));
    f32(out, parse_number(option("switch_time")));
    // Preceded by its count, since the number of gears varies, unlike the fixed lists around it.
    list(out, s.option("gears"));
    f32(out, parse_number(option("clutch_strength")));
    f32(out, parse_number(option("ackermann_accuracy")));
    std::string nine = "0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0";
    words(out, exactly(option("rise", nine), 9, "rise"));
    words(out, exactly(option("fall", nine), 9, "fall"));
    pairs(out, s.option("steer"));
    // Begins the composite with no wheels; each wheel statement that follows adds a part to it.
    vehicles_.push_back({out, {}, ""});
}

// Joins the vehicle read last, in the order of the statements, which is also the order the wheels
// are written in.
void UnitWriter::wheel(const Statement& s) {
    if (vehicles_.empty())
        throw std::invalid_argument("a wheel belongs to a vehicle");
    s.allow({"node", "attached", "position", "mass", "radius_scale", "centre_adjust", "torques",
             "tire_type", "stiffness", "tire_force_offset", "friction", "suspension", "direction",
             "force_offset"});
    std::string out;
    std::string zero3 = "0.0,0.0,0.0";
    u32(out, name32(s.option("node")));
    pairs(out, s.option("attached"));
    words(out, exactly(s.option("position", zero3), 3, "position"));
    f32(out, parse_number(s.option("mass", "0")));
    f32(out, parse_number(s.option("radius_scale", "1")));
    words(out, exactly(s.option("centre_adjust", zero3), 3, "centre_adjust"));
    words(out, exactly(s.option("torques", "0.0,0.0,0.0,0.0"), 4, "torques"));
    u32(out, name32(s.option("tire_type")));
    words(out, exactly(s.option("stiffness", zero3), 3, "stiffness"));
    words(out, exactly(s.option("tire_force_offset", zero3), 3, "tire_force_offset"));
    // The one field here of free length besides the attached pairs, so it is written with its
    // count.
    list(out, s.option("friction"));
    words(out, exactly(s.option("suspension", "0.0,0.0,0.0,0.0,0.0"), 5, "suspension"));
    words(out, exactly(s.option("direction", zero3), 3, "direction"));
    words(out, exactly(s.option("force_offset", zero3), 3, "force_offset"));
    vehicles_.back().parts.push_back(out);
}

// Written as the node, actor, shape, vehicle and wheel statements a description would spell out.
// The numbers are those of a middle-sized car; springs and dampers follow the mass each wheel
// carries, so a heavier or lighter body still stands on its wheels.
void UnitWriter::simple_vehicle(const Statement& s) {
    s.allow({"type", "tank_model", "size", "wheels", "wheel_size", "height", "mass",
             "actor_template", "chassis_shape", "wheel_shape", "material", "tire_type", "create"});
    if (s.name.empty())
        throw std::invalid_argument("a simple vehicle names its actor");
    std::string type = s.option("type", "wheeled");
    if (type != "wheeled" && type != "tank")
        throw std::invalid_argument("a simple vehicle is wheeled or tank, not '" + type + "'");
    bool tank = type == "tank";
    std::vector<std::string> size = split(s.option("size", "2.0,4.0,0.5"), ',');
    std::vector<std::string> wheel_size = split(s.option("wheel_size", "0.35,0.3"), ',');
    if (size.size() != 3 || wheel_size.size() != 2)
        throw std::invalid_argument("size takes 3 values and wheel_size 2");
    float x = parse_number(size[0]), y = parse_number(size[1]), z = parse_number(size[2]);
    float radius = parse_number(wheel_size[0]), width = parse_number(wheel_size[1]);
    uint32_t wheels = uint32_t(std::stoul(s.option("wheels", tank ? "6" : "4")));
    // Wheels come in left and right pairs. At least two pairs are needed for a front and a rear,
    // which also keeps the divisor wheels / 2 - 1 from being 0 below.
    if (wheels % 2 != 0 || wheels < 4 || wheels > 20)
        throw std::invalid_argument("a simple vehicle has an even number of 4 to 20 wheels");
    float mass = s.number("mass", 1500.0f);
    // The wheel centres sit this far below the chassis' centre; the body starts with its wheels
    // a little above the ground so it settles onto its springs.
    float drop = z * 0.5f + 0.15f;
    float height = s.number("height", radius + drop + 0.1f);
    std::string material = s.option("material");
    auto run = [&](const std::string& line) {
        Statement generated = parse_statement(line);
        statement(generated);
    };

    // Taken before the node is added: it is the index the chassis is about to get, and the wheels
    // name it as their parent.
    uint32_t chassis = uint32_t(nodes_.size());
    run("node chassis " + (nodes_.empty() ? std::string() : "parent=0 ") +
        "position=" + decimals("the simple vehicle's height", {0, 0, height}));
    // Pairs left (-x) and right from the front pair, the rear pair, then the middle ones from
    // front to back: the order a four-wheel drive takes its driven wheels in.
    std::vector<std::array<float, 3>> offsets;
    // Puts the end wheels flush with the body's front and rear and the wheels' outer faces flush
    // with its sides.
    float front = y * 0.5f - radius, side = x * 0.5f - width * 0.5f;
    for (uint32_t pair = 0; pair < wheels / 2; ++pair) {
        // Middle pairs divide the stretch between front and rear evenly. With eight wheels and
        // front at 1.65, pairs 2 and 3 stand at 0.55 and -0.55; with six, the one middle pair
        // stands at 0.
        float along = pair == 0   ? front
                      : pair == 1 ? -front
                                  : front - 2.0f * front * float(pair - 1) / float(wheels / 2 - 1);
        offsets.push_back({-side, along, -drop});
        offsets.push_back({side, along, -drop});
    }
    // Relative to the chassis, their parent, so the height is not added here.
    for (uint32_t i = 0; i < wheels; ++i)
        run("node wheel_" + std::to_string(i) + " parent=" + std::to_string(chassis) +
            " position=" +
            decimals("a wheel's place from the simple vehicle's sizes",
                     {offsets[i][0], offsets[i][1], offsets[i][2]}));

    auto shape = [&](const std::string& shape_template, const std::array<float, 3>& at,
                     const std::string& node, float hx, float hy, float hz) {
        const char* sizes = "the simple vehicle's sizes";
        // Takes half sizes. The cooked bytes are then passed as hex because they have to travel
        // inside a line of text, and the node's hash as a decimal number, which word() reads back
        // whole.
        std::string cooked = cook_convex_mesh("box " + decimal(hx, sizes) + " " +
                                              decimal(hy, sizes) + " " + decimal(hz, sizes) + "\n");
        run("shape kind=4" + (material.empty() ? std::string() : " material=" + material) +
            (shape_template.empty() ? std::string() : " template=" + shape_template) +
            " position=" + decimals("a shape's place", {at[0], at[1], at[2]}) +
            " cooked=" + to_hex(cooked) + " further=" + std::to_string(name32(node)));
    };
    // Comes before the shapes, which join the last actor read.
    run("actor " + s.name + " template=" + s.option("actor_template", "vehicle") +
        " node=chassis mass=" + decimal(mass, "the simple vehicle's mass"));
    // The chassis is the actor's first shape and wheel i follows as shape i + 1.
    shape(s.option("chassis_shape"), {0, 0, 0}, "chassis", x * 0.5f, y * 0.5f, z * 0.5f);
    for (uint32_t i = 0; i < wheels; ++i)
        shape(s.option("wheel_shape"), offsets[i], "wheel_" + std::to_string(i), width * 0.5f,
              radius, radius);

    // Comes before the wheel statements for the same reason as the actor before its shapes. The
    // values in each list follow the order vehicle() writes them in, and the create option is
    // passed on as the flag.
    run("vehicle flag=" + s.option("create", "0") + " actor=" + s.name + " type=" + type +
        " tank_model=" + s.option("tank_model", "special") + " chassis_node=chassis" +
        " chassis_position=" + decimals("the simple vehicle's height", {0, 0, height}) +
        " mass=" + decimal(mass, "the simple vehicle's mass") +
        " engine=" + decimals("engine", {1.0f / 12.0f, 1.0f, 500.0f, 600.0f, 0.15f, 2.0f, 0.35f}) +
        " splits=" + decimals("splits", {0.45f, 0.5f, 0.5f, 1.3f, 1.3f, 1.3f}) +
        " auto_gears=1 final_ratio=4.0 switch_time=0.5" +
        " gears=" + decimals("gears", {-4.0f, 0.0f, 4.0f, 2.0f, 1.5f, 1.1f, 1.0f}) +
        " clutch_strength=10.0 ackermann_accuracy=1.0" +
        " rise=" + decimals("rise", {6, 6, 6, 2.5f, 2.5f, 6, 6, 6, 6}) +
        " fall=" + decimals("fall", {10, 10, 10, 5, 5, 10, 10, 10, 10}) +
        " steer=" + decimals("steer", {0.0f, 1.0f, 30.0f, 0.5f}));
    // The share of the mass on each wheel: 1500 over 4 wheels is 375, which gives a spring of
    // 34875 and a damper of 4500 below.
    float sprung = mass / float(wheels);
    for (uint32_t i = 0; i < wheels; ++i) {
        const std::array<float, 3>& at = offsets[i];
        // The front pair has indices 0 and 1: it steers, and the wheels behind it take the
        // handbrake. A tank has neither.
        float steer = !tank && i < 2 ? 0.6f : 0.0f;
        float handbrake = !tank && i >= 2 ? 4000.0f : 0.0f;
        std::string tire = s.option("tire_type");
        // Measured from the same origin as chassis_position, so the chassis height is added, while
        // the wheel's node keeps its offset from the chassis.
        run("wheel node=wheel_" + std::to_string(i) + " position=" +
            decimals("a wheel's place from the simple vehicle's sizes",
                     {at[0], at[1], height + at[2]}) +
            " mass=20.0" + " torques=" + decimals("torques", {1500.0f, handbrake, steer, 0.25f}) +
            (tire.empty() ? std::string() : " tire_type=" + tire) +
            " stiffness=" + decimals("stiffness", {2.0f, 17.0f, 1000.0f}) + " suspension=" +
            decimals("the suspension from the simple vehicle's mass",
                     {0.3f, 0.1f, sprung * 93.0f, sprung * 12.0f, 0.0f}) +
            " direction=" + decimals("direction", {0.0f, 0.0f, -1.0f}));
    }
}

// Sends a statement to the code for its keyword, which appends a record or sets a block. Keywords
// not handled in the first part are offered to physics_, whose true return ends the search, so a
// keyword tested before it never gets there.
void UnitWriter::statement(Statement& s) {
    const std::string& k = s.keyword;
    // These take no name: their first word is an option like the others.
    static const char* const unnamed[] = {"mesh",  "skin",    "shape", "terrain",
                                          "layer", "vehicle", "wheel", "has_bones"};
    // Clearing the name at the end of a match makes the remaining turns of the loop skip.
    for (const char* keyword : unnamed) {
        if (k != keyword || s.name.empty())
            continue;
        // Put in front so that options() still sees the words in the order they were written,
        // which matters where later options override earlier ones.
        s.all.insert(s.all.begin(), s.name);
        size_t equals = s.name.find('=');
        if (equals != std::string::npos && equals != 0)
            s.options.emplace(s.name.substr(0, equals), s.name.substr(equals + 1));
        else
            s.words.insert(s.words.begin(), s.name);
        s.name.clear();
    }
    auto word = [&](const char* key, uint32_t otherwise = 0) {
        return s.has(key) ? words_of(s.option(key)).at(0) : otherwise;
    };
    auto named = [&](const char* key) { return name32(s.option(key)); };
    // Joins the name and all further words, so long hex data may be broken up by spaces.
    auto hex = [&] {
        return from_hex(s.name + (s.all.empty() ? "" : " ") + [&] {
            std::string rest;
            for (const std::string& w : s.all)
                rest += w;
            return rest;
        }());
    };
    if (k == "byte_order") {
        // Takes effect for records encoded from here on, so it belongs at the top of the text. Any
        // word other than "big" means little.
        order_ = s.name == "big" ? ByteOrder::big : ByteOrder::little;
    } else if (k == "node") {
        node(s);
    } else if (k == "mesh") {
        mesh(s);
    } else if (k == "skin") {
        std::string out;
        uint32_t matrices = word("matrices");
        u32(out, matrices);
        for (uint32_t i = 0; i < matrices; ++i) {
            // Elements 0, 5, 10 and 15 lie on the diagonal of a 4x4, so each matrix is an
            // identity.
            for (int e = 0; e < 16; ++e)
                f32(out, e % 5 == 0 ? 1.0f : 0.0f);
        }
        list(out, s.option("indices"));
        std::vector<std::string> lists;
        for (const auto& [key, value] : options(s)) {
            if (key == "list") {
                lists.emplace_back();
                list(lists.back(), value);
            }
        }
        table(out, lists);
        skins_.push_back(out);
    } else if (k == "simple_animation") {
        simple_animation_ = hex();
    } else if (k == "animation_group" || k == "visibility_group") {
        // Both kinds have the same form, a name and a counted list; the keyword picks the option
        // that is read and the list the record joins.
        std::string out;
        u32(out, name32(s.name));
        list(out, s.option(k == "animation_group" ? "nodes" : "meshes"));
        (k == "animation_group" ? groups_ : visibility_).push_back(out);
    } else if (k == "mesh_template") {
        std::string out;
        // The same five words as the template of a skinned mesh, but the skin number is written as
        // given and is not filled in later.
        words(out, {name32(s.name), word("node"), word("mesh"), word("skin"), word("flags")});
        templates_.push_back(out);
    } else if (k == "actor") {
        Composite a;
        // Template and node go in by hash. The events and the create byte form the tail, as they
        // follow the shapes that later statements add.
        words(a.head, {name32(s.name), named("template"), named("node")});
        f32(a.head, s.number("mass", 0));
        words(a.tail, exactly(s.option("events", "0,0,0,0,0,0"), 6, "events"));
        byte(a.tail, word("create", 1));
        actors_.push_back(a);
    } else if (k == "shape") {
        if (actors_.empty())
            throw std::invalid_argument("a shape belongs to an actor");
        std::string out;
        words(out, {word("kind"), named("material"), named("template")});
        std::vector<uint32_t> position =
            exactly(s.option("position", "0.0,0.0,0.0"), 3, "position");
        for (int r = 0; r < 4; ++r) {
            // An identity with the position in row 3. The position's words already hold float
            // bits, so they are written without conversion.
            for (int c = 0; c < 4; ++c)
                u32(out, r == 3 && c < 3 ? position[c] : float_bits(r == c ? 1.0f : 0.0f));
        }
        blob(out, s.has("cook") ? cooked_shape(word("kind"), s.option("cook"))
                                : from_hex(s.option("cooked")));
        u32(out, word("further"));
        std::string params = s.option("params");
        // A height field's last parameter is a byte.
        std::vector<uint32_t> ps = words_of(params);
        // The first five stay words and the sixth shrinks to a byte; with any other number of
        // parameters a height field is written as words like the other kinds.
        if (word("kind") == 5 && ps.size() == 6) {
            words(out, {ps[0], ps[1], ps[2], ps[3], ps[4]});
            byte(out, ps[5]);
        } else {
            words(out, ps);
        }
        actors_.back().parts.push_back(out);
    } else if (k == "camera") {
        std::string out;
        words(out, {name32(s.name), word("node")});
        f32(out, s.number("near", 0.1f));
        f32(out, s.number("far", 1000.0f));
        f32(out, s.number("fov", 1.0f));
        u32(out, word("projection", 1));
        cameras_.push_back(out);
    } else if (k == "light") {
        std::string out;
        words(out, {name32(s.name), word("node")});
        words(out, exactly(s.option("color", "1.0,1.0,1.0"), 3, "color"));
        words(out, exactly(s.option("settings", "1.0,0.0,8.0,2.0,0.0,3.1415,2.0"), 7, "settings"));
        words(out, {word("type"), word("flags"), named("material")});
        lights_.push_back(out);
    } else if (k == "lod") {
        // The steps are built apart because their count has to be written ahead of them.
        std::string out, steps;
        words(out, {name32(s.name), word("node")});
        uint32_t step_count = 0;
        for (const auto& [key, value] : options(s)) {
            if (key != "step")
                continue;
            size_t colon = value.find(':');
            // step=0.5,1.0:3,4 gives two words, then the count 2 and the words 3 and 4. Without a
            // colon the list is empty and its count 0.
            words(steps, exactly(value.substr(0, colon), 2, "step"));
            list(steps, colon == std::string::npos ? "" : value.substr(colon + 1));
            ++step_count;
        }
        u32(out, step_count);
        out += steps;
        words(out, exactly(s.option("bounds", "0,0,0,0,0,0,0"), 7, "bounds"));
        u32(out, word("further"));
        lods_.push_back(out);
    } else if (k == "terrain") {
        terrain(s);
    } else if (k == "layer") {
        layer(s);
    } else if (k == "joint") {
        std::string out;
        u32(out, name32(s.name));
        byte(out, word("create", 1));
        std::vector<std::string> actors = split(s.option("actors", ","), ',');
        // A joint with a single actor gets 0 for the second.
        words(out, {name32(actors.at(0)), name32(actors.size() > 1 ? actors[1] : "")});
        std::string frames = "1.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,1.0";
        // Twelve values are spelled out above and twelve zeros added, which makes the 24 that are
        // asked for.
        for (int i = 0; i < 12; ++i)
            frames += ",0.0";
        words(out, exactly(s.option("frames", frames), 24, "frames"));
        // The default is the largest finite float for both values.
        words(out, exactly(s.option("break", "3.4028235e38,3.4028235e38"), 2, "break"));
        words(out, {word("further"), word("type")});
        // Written without a count, so the text must give as many parameters as the joint's type
        // takes.
        words(out, words_of(s.option("params")));
        joints_.push_back(out);
    } else if (k == "mover") {
        std::string out;
        u32(out, name32(s.name));
        f32(out, s.number("height", 2.0f));
        f32(out, s.number("radius", 0.5f));
        u32(out, named("filter"));
        f32(out, s.number("slope", 0.707f));
        // -1 is stored as 0xFFFFFFFF.
        words(out, exactly(s.option("events", "-1,-1"), 2, "events"));
        movers_.push_back(out);
    } else if (k == "name_pair") {
        if (s.all.size() != 2)
            throw std::invalid_argument("name_pair takes an id and two texts");
        std::string out;
        // Base 0 accepts the id in hex with 0x as well as in decimal. It is written as it is and
        // not hashed.
        u32(out, uint32_t(std::stoul(s.name, nullptr, 0)));
        string(out, s.all[0]);
        string(out, s.all[1]);
        pairs_.push_back(out);
    } else if (k == "has_bones") {
        has_bones_ = 1;
    } else if (k == "state_machine") {
        state_machine_ = s.name;
    } else if (k == "script_data") {
        script_data_ = hex();
    } else if (k == "flow_data") {
        flow_data_ = hex();
    } else if (k == "flow_instance") {
        flow_instance_ = hex();
    } else if (k == "mesh_extra") {
        mesh_extra_ = hex();
    } else if (k == "discarded_physics") {
        discarded_ = hex();
    } else if (k == "physics_data") {
        physics_data_ = hex();
    } else if (k == "extra") {
        extra_ = hex();
    } else if (k == "default_material") {
        // Keeps the full 64-bit id, where the names in other records keep the upper half.
        default_material_ = id_of(s.name);
    } else if (physics_.statement(s)) {
    } else if (k == "vehicle") {
        vehicle(s);
    } else if (k == "wheel") {
        wheel(s);
    } else if (k == "simple_vehicle") {
        simple_vehicle(s);
    } else if (k == "skinned_mesh") {
        skinned_mesh(s);
    } else {
        throw std::invalid_argument("unknown statement '" + k + "'");
    }
}

std::string UnitWriter::write(const std::string& text) {
    // "flow" lines are the flow graph's own text; the rest are the unit's statements. Blank lines
    // keep the line numbers of errors.
    std::string statements, flow;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of(" \t");
        // The space is part of the test, so that flow_data and flow_instance are still read as
        // statements.
        bool is_flow = start != std::string::npos && line.compare(start, 5, "flow ") == 0;
        statements += is_flow ? "\n" : line + "\n";
        if (is_flow)
            flow += line.substr(start + 5) + "\n";
    }
    // Done before the statements run, so a flow_data or flow_instance statement in the same text
    // replaces what the graph gave.
    if (!flow.empty()) {
        FlowGraphBytes graph = flow_graph(flow);
        flow_data_ = graph.data;
        flow_instance_ = graph.defaults;
    }
    for_each_statement(statements, [&](Statement& s, int) { statement(s); });
    // After all statements, as physics statements may stand anywhere. The built block replaces one
    // given as hex by physics_data.
    if (!physics_.empty())
        physics_data_ = physics_.write();
    std::string out;
    u32(out, 0);
    table(out, meshes_);
    table(out, skins_);
    blob(out, simple_animation_);
    table(out, groups_);
    // The one node count for all the arrays below: local transforms, world matrices, kinds with
    // parents, and names, each in the order of nodes_.
    u32(out, uint32_t(nodes_.size()));
    for (const Node& n : nodes_) {
        // Each local transform is 15 floats: an identity rotation, the position and the scale.
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                f32(out, r == c ? 1.0f : 0.0f);
        }
        for (float p : n.position)
            f32(out, p);
        for (float s : n.scale)
            f32(out, s);
    }
    for (const Node& n : nodes_) {
        for (const auto& row : n.world.m) {
            for (float v : row)
                f32(out, v);
        }
    }
    for (const Node& n : nodes_) {
        u16(out, n.kind);
        u16(out, n.parent);
    }
    for (const Node& n : nodes_)
        u32(out, n.name);
    // A skinned mesh's template names its skin by its place among all objects, which follow
    // every mesh: known only now.
    for (const auto& [record, skin] : skin_refs_) {
        std::string ref;
        // Objects are numbered from 1, meshes first: with 2 meshes the first skin is number 3.
        // This has to run before the templates are written below.
        u32(ref, uint32_t(meshes_.size() + skin + 1));
        // Name, node and mesh take the first 12 bytes, so the skin's word is bytes 12 to 15; the
        // record's length does not change.
        templates_[record].replace(12, 4, ref);
    }
    table(out, templates_);
    composites(out, actors_);
    table(out, cameras_);
    table(out, lights_);
    table(out, lods_);
    {
        u32(out, uint32_t(terrains_.size()));
        for (const Composite& t : terrains_) {
            out += t.head;
            u32(out, uint32_t(t.parts.size()));
            for (const std::string& layer : t.parts)
                out += layer;
            out += t.tail;
        }
    }
    table(out, joints_);
    table(out, movers_);
    table(out, pairs_);
    byte(out, has_bones_);
    string(out, state_machine_);
    blob(out, script_data_);
    table(out, visibility_);
    blob(out, flow_data_);
    blob(out, flow_instance_);
    if (!trees_.empty()) {
        if (!mesh_extra_.empty())
            throw std::invalid_argument("mesh_extra and mesh trees cannot be given together");
        // A count, {mesh index, offset} pairs, then the trees, each 4-byte aligned.
        std::string head, blocks;
        // Offsets count from the start of this block, past the count and the 8-byte pairs. With
        // two trees the first starts at 20 and the second at 20 plus the first one's size. Nothing
        // is padded in between, so the alignment rests on each tree being a whole number of words
        // long.
        uint32_t start = 4 + 8 * uint32_t(trees_.size());
        put(head, uint32_t(trees_.size()));
        for (const auto& [mesh, tree] : trees_) {
            put(head, mesh);
            put(head, start + uint32_t(blocks.size()));
            blocks += tree;
        }
        mesh_extra_ = head + blocks;
    }
    blob(out, mesh_extra_);
    blob(out, discarded_);
    blob(out, physics_data_);
    u64(out, default_material_);
    blob(out, extra_);
    u32(out, uint32_t(vehicles_.size()));
    // The same form as composites() gives: head, wheel count, wheels; the tail is empty for
    // vehicles.
    for (const Composite& v : vehicles_) {
        out += v.head;
        u32(out, uint32_t(v.parts.size()));
        for (const std::string& w : v.parts)
            out += w;
    }
    return out;
}

} // namespace

// Makes a new writer for each call, so nothing read from one unit carries over into the next.
std::string unit_resource(const std::string& text, const std::string& base) {
    return UnitWriter(base).write(text);
}

} // namespace korvalin::data_writer
