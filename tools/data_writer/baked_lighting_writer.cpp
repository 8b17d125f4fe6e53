/*
 * Lays out units of vertex colour streams as binary. Statements first fill a list of units, each
 * stream joining the latest one, and bytes are written once the text is read, since counts come
 * before what they count. Padding depends on how much has been written so far, so resizing a field
 * can shift everything after it.
 */
#include "tools/data_writer/baked_lighting_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

struct Stream {
    uint32_t mesh;
    std::vector<uint32_t> colours;
};

struct BakedUnitText {
    uint64_t level_id;
    std::vector<Stream> streams;
};

// Alignment is measured from the start of out, and a string already aligned is left as it is.
void pad_to(std::string& out, size_t alignment) {
    while (out.size() % alignment != 0)
        out.push_back('\0');
}

} // namespace

std::string write_baked_lighting(const std::string& text) {
    std::vector<BakedUnitText> units;
    for_each_statement(text, [&](Statement& s, int) {
        if (s.keyword == "unit") {
            s.allow({});
            s.no_more_words();
            units.push_back({whole(s.name, UINT64_MAX), {}});
        } else if (s.keyword == "stream") {
            s.allow({"repeat"});
            if (units.empty())
                throw std::invalid_argument("a stream before any unit");
            Stream stream{uint32_t(whole(s.name, UINT32_MAX)), {}};
            std::vector<uint32_t> colours;
            for (const std::string& word : s.words)
                colours.push_back(uint32_t(whole("0x" + word, UINT32_MAX)));
            uint64_t repeat = s.has("repeat") ? whole(s.option("repeat"), 1u << 24) : 1;
            // The list is repeated as a whole: colours a b with a repeat of 3 give a b a b a b.
            for (uint64_t i = 0; i < repeat; ++i)
                stream.colours.insert(stream.colours.end(), colours.begin(), colours.end());
            units.back().streams.push_back(stream);
        } else {
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        }
    });
    std::string out(8, '\0');
    put(out, uint32_t(units.size()));
    for (const BakedUnitText& unit : units) {
        pad_to(out, 8);
        put(out, unit.level_id);
        put(out, uint32_t(unit.streams.size()));
        put(out, uint32_t(0));
        for (const Stream& stream : unit.streams) {
            pad_to(out, 4);
            put(out, stream.mesh);
            // In the first unit the unit count ends at 12, so the unit starts at 16 and its first
            // mesh at 32. That ends at 36 and is padded to 40, where the twelve words begin.
            pad_to(out, 8);
            // A vertex stream (kind 5) made once (mode 0) from the data after it (source kind 1).
            for (uint32_t word : {5u, 0xFFFFFFFFu, 0u, 0u, uint32_t(stream.colours.size()), 4u, 1u,
                                  0u, 0u, 0u, 0u, 0u})
                put(out, word);
            for (uint32_t colour : stream.colours)
                put(out, colour);
        }
    }
    return out;
}

} // namespace korvalin::data_writer
