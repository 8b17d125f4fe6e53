/*
 * Turns the text of a world's decal types into one binary block. Everything is read into local
 * variables first and written afterwards, so version, count and byte_order act on the whole output
 * wherever they stand in the text. The block is the version, the count, a record of five words per
 * type, and last the 64-bit id of the materials resource.
 */
#include "tools/data_writer/surface_properties_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

struct DecalType {
    uint32_t id;
    uint32_t material;
    uint32_t budget;
    float sustain;
    float release;
};

} // namespace

std::string write_surface_properties(const std::string& text) {
    std::vector<DecalType> types;
    uint64_t materials = 0;
    uint32_t version = 1;
    // Kept apart from a plain number so that a written "count 0" differs from no count at all.
    std::optional<uint32_t> count;
    ByteOrder order = ByteOrder::little;
    for_each_statement(text, [&](Statement& s, int) {
        if (s.keyword == "materials") {
            s.allow({});
            materials = id_of(s.name);
        } else if (s.keyword == "decal") {
            s.allow({"material", "budget", "sustain", "release"});
            if (!s.has("material"))
                throw std::invalid_argument("a decal names its material");
            // whole refuses values above UINT32_MAX, so the cast loses nothing.
            types.push_back({id32_of(s.name), id32_of(s.option("material")),
                             uint32_t(whole(s.option("budget", "4800"), UINT32_MAX)),
                             s.number("sustain", 10.0f), s.number("release", 1.0f)});
        } else if (s.keyword == "version") {
            s.allow({});
            version = uint32_t(whole(s.name, UINT32_MAX));
        } else if (s.keyword == "count") {
            s.allow({});
            count = uint32_t(whole(s.name, UINT32_MAX));
        } else if (s.keyword == "byte_order") {
            s.allow({});
            if (s.name != "little" && s.name != "big")
                throw std::invalid_argument("byte_order is little or big");
            order = s.name == "big" ? ByteOrder::big : ByteOrder::little;
        } else {
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        }
    });
    std::string out;
    put(out, version, order);
    // With two decals and "count 5" this word is 5 while two records follow.
    put(out, count.value_or(uint32_t(types.size())), order);
    for (const DecalType& t : types) {
        put(out, t.id, order);
        put(out, t.material, order);
        put(out, t.budget, order);
        put(out, t.sustain, order);
        put(out, t.release, order);
    }
    put(out, materials, order);
    return out;
}

} // namespace korvalin::data_writer
