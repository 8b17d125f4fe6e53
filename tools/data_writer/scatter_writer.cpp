/*
 * Builds a scatter block from brush and instance statements: a brush count, a table of fixed-size
 * brush records, then the instances of all brushes. Parsing gathers bytes per brush, because the
 * offsets in the table depend on the final number of brushes. Counts and offsets are worked out
 * from the data unless the text states its own, which replaces just the written number.
 */
#include "tools/data_writer/scatter_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// The default also sets the required length: a position needs three values and a rotation four,
// because their defaults have that many.
std::vector<float> floats(const Statement& s, const char* key, std::vector<float> otherwise) {
    if (!s.has(key))
        return otherwise;
    std::vector<float> out;
    for (const std::string& word : split(s.option(key), ','))
        out.push_back(number(word));
    if (out.size() != otherwise.size())
        throw std::invalid_argument(std::string(key) + " takes " +
                                    std::to_string(otherwise.size()) + " values");
    return out;
}

struct Brush {
    std::string settings;
    std::string instances;
    uint32_t instance_count = 0;
    std::optional<uint32_t> stated_count, stated_offset;
};

// A word outside the table is read as a number, so methods without a name can be written too. The
// casts keep its 32 bits: 0xFFFFFFFF becomes -1.
int32_t fade_method(const std::string& word) {
    static const char* const names[] = {"pop", "slide_z", "scale"};
    for (int32_t i = 0; i < 3; ++i) {
        if (word == names[i])
            return i;
    }
    return int32_t(uint32_t(whole(word, 0xFFFFFFFFu)));
}

std::string brush_settings(Statement& s) {
    bool preheat = s.flag("preheat");
    bool fixed_density = s.flag("fixed_density");
    // count and offset are read by scatter_block, but must be allowed here, where the options of a
    // brush are checked.
    s.allow({"spawn_distance", "unspawn_distance", "fade", "fade_range", "fade_from", "fade_to",
             "pool_size", "count", "offset"});
    s.no_more_words();
    // Refusing "=" keeps an option written in the unit's place from being hashed as a unit name.
    if (s.name.empty() || s.name.find('=') != std::string::npos)
        throw std::invalid_argument("a brush is UNIT [options]");
    float spawn = s.number("spawn_distance", 0);
    int32_t method = fade_method(s.option("fade", "pop"));
    // Defaults depend on the method: slide_z runs from -2 to 0, scale from 0 to 1, and the others
    // have 0 at both ends.
    float from = method == 1 ? -2.0f : 0.0f;
    float to = method == 2 ? 1.0f : 0.0f;
    int64_t pool = -1;
    if (s.has("pool_size")) {
        // -1 is matched as text because whole() reads unsigned numbers; the limit keeps other
        // sizes positive as int32_t.
        std::string size = s.option("pool_size");
        pool = size == "-1" ? -1 : int64_t(whole(size, 0x7FFFFFFF));
    }
    std::string out;
    put(out, id_of(s.name));
    put_f32(out, spawn);
    put_f32(out, s.number("unspawn_distance", spawn));
    put(out, uint32_t(method));
    put_f32(out, s.number("fade_range", 5.0f));
    put_f32(out, s.number("fade_from", from));
    put_f32(out, s.number("fade_to", to));
    put(out, uint32_t(int32_t(pool)));
    out.push_back(char(preheat ? 1 : 0));
    // Stored inverted: the byte is 0 when fixed_density is given. Two zero bytes then fill the
    // group of four.
    out.push_back(char(fixed_density ? 0 : 1));
    out.append(2, '\0');
    return out;
}

} // namespace

std::string scatter_block(const std::string& text) {
    std::vector<Brush> brushes;
    std::optional<uint32_t> stated_brushes;
    for_each_statement(text, [&](Statement& s, int) {
        if (s.keyword == "brush") {
            Brush brush;
            if (s.has("count"))
                brush.stated_count = uint32_t(whole(s.option("count"), 0xFFFFFFFFu));
            if (s.has("offset"))
                brush.stated_offset = uint32_t(whole(s.option("offset"), 0xFFFFFFFFu));
            brush.settings = brush_settings(s);
            brushes.push_back(brush);
        } else if (s.keyword == "instance") {
            s.allow({"position", "rotation"});
            s.no_more_words();
            if (brushes.empty())
                throw std::invalid_argument("an instance needs a brush before it");
            // Instances join the latest brush, so their place in the text decides their owner.
            // Each takes 32 bytes: position, the statement's number, rotation.
            Brush& brush = brushes.back();
            for (float v : floats(s, "position", {0, 0, 0}))
                put_f32(brush.instances, v);
            put(brush.instances, uint32_t(whole(s.name, 0xFFFFFFFFu)));
            for (float v : floats(s, "rotation", {0, 0, 0, 1}))
                put_f32(brush.instances, v);
            ++brush.instance_count;
        } else if (s.keyword == "brush_count") {
            stated_brushes = uint32_t(whole(s.name, 0xFFFFFFFFu));
        } else {
            throw std::invalid_argument("unknown scatter statement " + s.keyword);
        }
    });
    std::string block;
    put(block, stated_brushes.value_or(uint32_t(brushes.size())));
    // Offsets count from the start of the block. The 48 is the settings plus count and offset, so
    // it must change with brush_settings. With two brushes, the first having three instances, the
    // offsets are 100 and 196.
    uint32_t offset = 4 + 48 * uint32_t(brushes.size());
    for (const Brush& brush : brushes) {
        block += brush.settings;
        put(block, brush.stated_count.value_or(brush.instance_count));
        put(block, brush.stated_offset.value_or(offset));
        offset += uint32_t(brush.instances.size());
    }
    // Must follow the same brush order as the table, or the computed offsets would point at
    // another brush's instances.
    for (const Brush& brush : brushes)
        block += brush.instances;
    return block;
}

} // namespace korvalin::data_writer
