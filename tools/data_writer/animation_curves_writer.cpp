/*
 * Turns text into a binary curve resource in two passes. The callback given to for_each_statement
 * checks the statements and gathers parameters with their keys in memory. Bytes are written only
 * afterwards, because an entry holds the offset of its own keys, which depends on the number of
 * parameters and on the keys before it. Both output loops must visit the parameters in the same
 * order, or the offsets point at the wrong keys.
 */
#include "tools/data_writer/animation_curves_writer.h"

#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

constexpr uint32_t curves_tag = 0x399D3DD3u;

struct Parameter {
    uint32_t curve, name;
    std::vector<int8_t> types;
    // Sum over types, so each entry of times owns this many consecutive entries of values.
    uint32_t floats = 0;
    std::vector<float> times;
    std::vector<float> values;
};

// Returns the type's index in the table, which is the byte written to the output, so the table's
// order is part of the format. It also adds the type's size to floats: vector3 then float leaves 4
// there.
int8_t type_of(const std::string& word, uint32_t& floats) {
    static const struct {
        const char* name;
        uint32_t floats;
    } types[] = {{"float", 1},   {"vector2", 2}, {"vector3", 3},
                 {"vector4", 4}, {"matrix", 16}, {"quaternion", 4}};
    for (int8_t i = 0; i < 6; ++i) {
        if (word == types[i].name) {
            floats += types[i].floats;
            return i;
        }
    }
    throw std::invalid_argument("unknown value type '" + word + "'");
}

} // namespace

std::string write_animation_curves(const std::string& text) {
    std::vector<Parameter> parameters;
    bool have_curve = false;
    uint32_t curve = 0;
    for_each_statement(text, [&](Statement& s, int) {
        s.allow({});
        if (s.keyword == "curve") {
            s.no_more_words();
            curve = id32_of(s.name);
            have_curve = true;
        } else if (s.keyword == "parameter") {
            if (!have_curve)
                throw std::invalid_argument("a parameter before any curve");
            if (s.words.empty() || s.words.size() > 4)
                throw std::invalid_argument("a parameter takes 1 to 4 value types");
            Parameter p{curve, id32_of(s.name), {}, 0, {}, {}};
            for (const std::string& word : s.words)
                p.types.push_back(type_of(word, p.floats));
            parameters.push_back(p);
        } else if (s.keyword == "key") {
            if (parameters.empty())
                throw std::invalid_argument("a key before any parameter");
            Parameter& p = parameters.back();
            if (s.words.size() != p.floats)
                throw std::invalid_argument("a key of this parameter takes " +
                                            std::to_string(p.floats) + " numbers");
            float time = number(s.name);
            // Equal times pass; only a step backwards is refused.
            if (!p.times.empty() && time < p.times.back())
                throw std::invalid_argument("keys must come in time order");
            p.times.push_back(time);
            for (const std::string& word : s.words)
                p.values.push_back(number(word));
        } else {
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        }
    });
    std::string out;
    put(out, curves_tag);
    put(out, uint32_t(parameters.size()));
    // Offsets count from the start of the output. With two parameters the first keys start at 8 +
    // 64 = 72; if that parameter is one float with 3 keys, the second's start at 72 + 3 * 8 = 96.
    uint32_t offset = uint32_t(8 + 32 * parameters.size());
    for (const Parameter& p : parameters) {
        if (p.times.empty())
            throw std::invalid_argument("a parameter without keys");
        uint32_t stride = 4 + 4 * p.floats;
        for (uint32_t word : {p.curve, p.name, 0u, offset, uint32_t(p.times.size()), stride,
                              uint32_t(p.types.size())})
            put(out, word);
        // Unused slots are 0, which is also float's index, so a reader needs the type count
        // written just before to tell them apart.
        for (size_t i = 0; i < 4; ++i)
            out.push_back(char(i < p.types.size() ? p.types[i] : 0));
        offset += stride * uint32_t(p.times.size());
    }
    for (const Parameter& p : parameters) {
        for (size_t k = 0; k < p.times.size(); ++k) {
            put_f32(out, p.times[k]);
            for (uint32_t f = 0; f < p.floats; ++f)
                put_f32(out, p.values[k * p.floats + f]);
        }
    }
    return out;
}

} // namespace korvalin::data_writer
