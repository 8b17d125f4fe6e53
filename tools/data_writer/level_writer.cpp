/*
 * Turns a level's text into one binary block: a fixed header, the unit records right behind it,
 * then tables the header points to by byte offset. LevelWriter works in two passes. write reads
 * the text line by line, and statement encodes most records straight into byte strings with a
 * count beside them, while lines inside a section are gathered and handed to the unit, flow or
 * navigation writer. Once the whole text is read, assemble lays the collected strings out and
 * fills in the offsets, so statements for different tables may be mixed freely. What refers back,
 * such as override and unit_data, must follow its unit.
 */
#include "tools/data_writer/level_writer.h"

#include "foundation/math/matrix.h"
#include "tools/data_writer/flow_writer.h"
#include "tools/data_writer/navigation_writer.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/scatter_writer.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/story_writer.h"
#include "tools/data_writer/unit_writer.h"

#include <array>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// Room reserved for the header words. The named offsets end at 132, so the bytes from 136 on stay
// zero.
constexpr uint32_t header_bytes = 152;
// The sum of what assemble puts for one unit: three 64-bit ids (24), position, rotation and scale
// (12 + 16 + 12), override count and offset (8). It must change together with that code.
constexpr uint32_t unit_record_bytes = 72;

using Floats = std::vector<float>;

// Reads a comma-separated list of exactly n numbers; n = 0 accepts any count, including none. An
// empty list with n = 3 throws, so callers test for the option first or pass a default list.
Floats floats(const std::string& list, size_t n, const char* what) {
    Floats out;
    if (!list.empty()) {
        for (const std::string& word : split(list, ','))
            out.push_back(number(word));
    }
    if (n != 0 && out.size() != n)
        throw std::invalid_argument(std::string(what) + " takes " + std::to_string(n) + " values");
    return out;
}

// Position, rotation and scale of a placed record.
struct Placement {
    Floats position{0, 0, 0};
    Floats rotation{0, 0, 0, 1};
    Floats scale{1, 1, 1};

    // Options that are absent keep the defaults above. The lengths are enforced here, which is
    // what lets pose index the lists without checks.
    explicit Placement(const Statement& s) {
        if (s.has("position"))
            position = floats(s.option("position"), 3, "position");
        if (s.has("rotation"))
            rotation = floats(s.option("rotation"), 4, "rotation");
        if (s.has("scale"))
            scale = floats(s.option("scale"), 3, "scale");
    }

    // Rotation and translation as a row-major matrix with the translation in row 3.
    Matrix4x4 pose() const {
        // Scale is left out of the matrix. The statements that write a pose (box, volume,
        // sound_scape_source) do not allow a scale option, so nothing given in the text is
        // dropped.
        Matrix3x3 r =
            Matrix3x3::from_quaternion({rotation[0], rotation[1], rotation[2], rotation[3]});
        Matrix4x4 m{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m.m[i][j] = r.m[i][j];
            m.m[3][i] = position[i];
        }
        m.m[3][3] = 1;
        return m;
    }
};

void put_floats(std::string& out, const Floats& values) {
    for (float v : values)
        put_f32(out, v);
}

void put_matrix(std::string& out, const Matrix4x4& m) {
    for (const auto& row : m.m) {
        for (float v : row)
            put_f32(out, v);
    }
}

// Overwrites four bytes in place. The range at to at + 4 must already exist, and the value must be
// exactly 32 bits wide, or the bytes behind it would shift and earlier offsets would go wrong.
void put_u32_at(std::string& out, size_t at, uint32_t value) {
    std::string bytes;
    put(bytes, value);
    out.replace(at, 4, bytes);
}

// Keeps the order and any duplicates of the list; an empty list gives no ids rather than the id of
// an empty name.
std::vector<uint32_t> set_ids(const std::string& list) {
    std::vector<uint32_t> ids;
    if (!list.empty()) {
        for (const std::string& name : split(list, ','))
            ids.push_back(id32_of(name));
    }
    return ids;
}

// One data entry: depth, keys, kind, value.
std::string data_entry(const Statement& s) {
    std::string out;
    // The empty entry is a lone depth of 0, with neither kind nor value behind it, so a reader has
    // to stop at the depth.
    if (s.name == "-") {
        if (!s.all.empty())
            throw std::invalid_argument("an empty data entry takes nothing more");
        put(out, uint32_t(0));
        return out;
    }
    if (s.words.empty())
        throw std::invalid_argument("a data entry is KEYS KIND VALUE");
    // A dotted name becomes a path: "outer.inner.key" writes depth 3 and then three ids, outermost
    // first.
    std::vector<std::string> keys = split(s.name, '.');
    put(out, uint32_t(keys.size()));
    for (const std::string& key : keys)
        put(out, id32_of(key));
    const std::string& kind = s.words[0];
    std::string value;
    // The value was split at blanks, so it is joined again with single ones; a run of several
    // blanks in the text comes out as one.
    for (size_t i = 1; i < s.words.size(); ++i)
        value += (i > 1 ? " " : "") + s.words[i];
    if (kind == "bool") {
        put(out, uint32_t(1));
        put(out, uint32_t(value == "true" || value == "1"));
    } else if (kind == "float") {
        put(out, uint32_t(2));
        put_f32(out, number(value));
    } else if (kind == "string") {
        put(out, uint32_t(3));
        // The length counts the terminating zero but not the padding. With a one-key entry, "abcd"
        // writes length 5; the entry then has 16 + 5 = 21 bytes and is padded to 24, so that the
        // next entry starts on a 4-byte boundary.
        put(out, uint32_t(value.size() + 1));
        out += value;
        out.push_back('\0');
        out.resize((out.size() + 3) & ~size_t(3), '\0');
    } else {
        throw std::invalid_argument("a data entry's kind is bool, float or string");
    }
    return out;
}

// A count followed by the entries back to back. Entries differ in length and no offsets are kept,
// so they can only be read in sequence.
std::string entry_list(const std::vector<std::string>& entries) {
    std::string out;
    put(out, uint32_t(entries.size()));
    for (const std::string& e : entries)
        out += e;
    return out;
}

// A unit held until assemble. Its fixed record needs offsets that are not known while the text is
// read, so overrides, data and sets wait here; overrides are already encoded, data holds one
// encoded entry per string.
struct Unit {
    uint64_t id = 0;
    uint64_t unit = 0;
    uint64_t material = 0;
    Floats position, rotation, scale;
    std::vector<uint32_t> sets;
    std::string overrides;
    uint32_t override_count = 0;
    std::vector<std::string> data;
};

// An encoded record and its object sets. They are kept apart because the sets go to a table of
// their own, matched to the records by index.
struct SetsOf {
    std::string record;
    std::vector<uint32_t> sets;
};

// Collects the records of one text. Nothing resets the fields, so a second write on the same
// object would add to the first one's tables; use a new writer for each text.
class LevelWriter {
public:
    std::string write(const std::string& text);

private:
    void statement(Statement& s);
    void sound_scape_source(Statement& s);
    std::string assemble();
    // The unit that override and unit_data lines belong to. The reference is valid only until the
    // next unit is added, since units_ may then move its elements.
    Unit& last_unit() {
        if (units_.empty())
            throw std::invalid_argument("no unit before this line");
        return units_.back();
    }

    // Appends a table on an 8-byte boundary; its offset.
    uint32_t append(const std::string& bytes) {
        // Offsets count from the start of the block. The header must be in place before the first
        // append; as it fills the start, no table can get offset 0, which leaves 0 free to mean
        // "no table".
        block_.resize((block_.size() + 7) & ~size_t(7), '\0');
        uint32_t at = uint32_t(block_.size());
        block_ += bytes;
        return at;
    }
    // {count, offset} per object, each offset naming its ids.
    uint32_t set_lists(const std::vector<std::vector<uint32_t>>& lists) {
        // The id lists are appended first and the table last, because the table holds their
        // offsets. For the lists {a, b} and {} it reads {2, offset of a}, {0, 0}. The order of
        // lists must be that of the objects' records, and an empty list of objects gives offset 0.
        std::string table;
        for (const std::vector<uint32_t>& ids : lists) {
            uint32_t offset = 0;
            if (!ids.empty()) {
                std::string words;
                for (uint32_t id : ids)
                    put(words, id);
                offset = append(words);
            }
            put(table, uint32_t(ids.size()));
            put(table, offset);
        }
        return lists.empty() ? 0 : append(table);
    }
    // The word is a byte offset such as level_flow, not an index. It is only valid after assemble
    // has reserved the header.
    void header(uint32_t word, uint32_t value) { put_u32_at(block_, word, value); }

    std::string block_;
    uint32_t background_ = 0;
    uint32_t word0_ = 0;
    std::vector<Unit> units_;
    std::vector<std::string> level_data_;
    std::string lights_;
    uint32_t light_count_ = 0;
    std::vector<SetsOf> boxes_, effects_;
    std::string links_;
    uint32_t link_count_ = 0;
    std::string splines_;
    uint32_t spline_count_ = 0;
    std::string volumes_;
    uint32_t volume_count_ = 0;
    std::vector<std::string> object_sets_;
    std::string nested_;
    uint32_t nested_count_ = 0;
    // Name id and bytes of every story in text order. A story made of statements holds an empty
    // string here until write has read the last line.
    std::vector<std::pair<uint32_t, std::string>> stories_;
    // Stories written as channels and events, by their index in stories_.
    std::vector<std::pair<size_t, StoryText>> story_texts_;
    std::string scatter_, sound_scape_, navigation_;
    // The scatter_ statements, as the scatter writer's text (scatter_ holds hex).
    std::string scatter_text_;
    // Sources written as statements, without their count (sound_scape_ holds hex).
    std::string scape_sources_;
    uint32_t scape_source_count_ = 0;
    // Entry index and set ids, from both sets= options and sound_scape_sets lines. The indices are
    // checked in assemble, when the entry count is known.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sound_scape_sets_;
    std::string prototype_;
    std::vector<std::string> volume_geometries_;
    std::string flow_; // marks the flow section; the graph is kept in flow_graph_
    FlowGraphBytes flow_graph_ = flow_graph("");
};

// One 108-byte description: event, pose, shape and extents, range, positioning, distances and
// waits, as the sound scape reads them.
void LevelWriter::sound_scape_source(Statement& s) {
    s.allow({"position", "rotation", "radius", "half", "range", "positioning", "min_distance",
             "max_distance", "min_wait", "max_wait", "sets"});
    s.no_more_words();
    // Without an event the first option would take the name's place, so a name containing "=" is
    // rejected instead of being hashed.
    if (s.name.empty() || s.name.find('=') != std::string::npos)
        throw std::invalid_argument("a sound scape source is EVENT [options]");
    if (s.has("radius") && s.has("half"))
        throw std::invalid_argument("a sound scape source is a sphere (radius=) or a box (half=)");
    static const char* const positionings[] = {"closest_to_listener", "random_in_shape",
                                               "random_around_listener", "not_positioned"};
    std::string positioning = s.option("positioning", positionings[0]);
    // The index in the list is the mode written: random_in_shape gives 1. A word that is not in
    // the list is read as a number, so "7" writes 7, and text that is no whole number is left to
    // whole to refuse.
    uint32_t mode = 0;
    while (mode < 4 && positioning != positionings[mode])
        ++mode;
    if (mode == 4)
        mode = uint32_t(whole(positioning, 0xFFFFFFFFu));
    put(scape_sources_, id32_of(s.name));
    put_matrix(scape_sources_, Placement(s).pose());
    // The shape word is 0 for a sphere and 1 for a box. Both use three floats so that the record
    // keeps its length; a sphere has its radius in the first and zeros in the others.
    put(scape_sources_, uint32_t(s.has("half") ? 1 : 0));
    put_floats(scape_sources_, s.has("half") ? floats(s.option("half"), 3, "half")
                                             : Floats{s.number("radius", 0), 0, 0});
    put_f32(scape_sources_, s.number("range", 10));
    put(scape_sources_, mode);
    put_f32(scape_sources_, s.number("min_distance", 0));
    put_f32(scape_sources_, s.number("max_distance", 10));
    put_f32(scape_sources_, s.number("min_wait", 0));
    put_f32(scape_sources_, s.number("max_wait", 0));
    // The count before the increment is this source's index, the same zero-based number a
    // sound_scape_sets line would use.
    if (s.has("sets"))
        sound_scape_sets_.emplace_back(scape_source_count_, set_ids(s.option("sets")));
    ++scape_source_count_;
}

// Encodes one statement outside a section. The order of the branches matters from "story" on: a
// story without further words opens a statement story, and the keywords tested after that are
// first offered to the latest such story, whose statement returns whether it took the line. A
// keyword tested earlier never reaches it.
void LevelWriter::statement(Statement& s) {
    const std::string& k = s.keyword;
    if (k == "background") {
        // Compared with the number of units only in assemble, so this line may stand before the
        // units it counts.
        background_ = uint32_t(whole(s.name, 0xFFFFFFFFu));
    } else if (k == "word0") {
        word0_ = uint32_t(whole(s.name, 0xFFFFFFFFu));
    } else if (k == "unit") {
        s.allow({"material", "position", "rotation", "scale", "sets"});
        if (s.words.size() != 1)
            throw std::invalid_argument("a unit is ID UNIT");
        Placement p(s);
        Unit u;
        u.id = whole(s.name, ~uint64_t(0));
        u.unit = id_of(s.words[0]);
        u.material = s.has("material") ? id_of(s.option("material")) : 0;
        u.position = p.position;
        u.rotation = p.rotation;
        u.scale = p.scale;
        u.sets = set_ids(s.option("sets"));
        units_.push_back(u);
    } else if (k == "override") {
        s.allow({"position", "rotation", "scale"});
        s.no_more_words();
        // The 48-byte record is position, node id, rotation, scale and a zero word. The placement
        // is parsed before last_unit is asked for, so a malformed list is reported even when there
        // is no unit.
        Placement p(s);
        Unit& u = last_unit();
        put_floats(u.overrides, p.position);
        put(u.overrides, id32_of(s.name));
        put_floats(u.overrides, p.rotation);
        put_floats(u.overrides, p.scale);
        put(u.overrides, uint32_t(0));
        ++u.override_count;
    } else if (k == "unit_data") {
        last_unit().data.push_back(data_entry(s));
    } else if (k == "data") {
        level_data_.push_back(data_entry(s));
    } else if (k == "light") {
        s.allow({"color", "intensity", "falloff", "spot", "flags", "type", "material"});
        if (s.words.size() != 1)
            throw std::invalid_argument("a light override is UNIT LIGHT");
        // A 60-byte record. The unit is written as a plain number and the material as a 32-bit id,
        // unlike the 64-bit material of a unit; without a material the word is 0.
        put(lights_, uint32_t(whole(s.name, 0xFFFFFFFFu)));
        put(lights_, id32_of(s.words[0]));
        put_floats(lights_,
                   s.has("color") ? floats(s.option("color"), 3, "color") : Floats{1, 1, 1});
        put_f32(lights_, s.number("intensity", 1));
        put_floats(lights_,
                   s.has("falloff") ? floats(s.option("falloff"), 3, "falloff") : Floats{0, 8, 2});
        put_floats(lights_,
                   s.has("spot") ? floats(s.option("spot"), 3, "spot") : Floats{0, 3.1415f, 2});
        put(lights_, uint32_t(whole(s.option("flags", "0"), 0xFFFFFFFFu)));
        put(lights_, uint32_t(whole(s.option("type", "0"), 0xFFFFFFFFu)));
        put(lights_, s.has("material") ? id32_of(s.option("material")) : uint32_t(0));
        ++light_count_;
    } else if (k == "box") {
        s.allow({"position", "rotation", "half", "node", "actor", "shape", "sets"});
        Placement p(s);
        // The record is 88 bytes: the pose (64), half extents (12), node, actor and shape. It is
        // built in a local and added last, so a line that throws leaves no partial box behind.
        SetsOf box;
        put_matrix(box.record, p.pose());
        put_floats(box.record, floats(s.option("half", "1,1,1"), 3, "half"));
        put(box.record, uint32_t(whole(s.option("node", "0"), 0xFFFFFFFFu)));
        put(box.record, id32_of(s.option("actor")));
        put(box.record, id32_of(s.option("shape")));
        box.sets = set_ids(s.option("sets"));
        // The label is not written, but it is required: without it the first option would be taken
        // as the name and be lost.
        if (s.name.empty() || s.name.find('=') != std::string::npos)
            throw std::invalid_argument("a box is LABEL [options]");
        boxes_.push_back(box);
    } else if (k == "link") {
        if (s.words.size() != 1)
            throw std::invalid_argument("a link is UNIT NODE");
        put(links_, uint32_t(whole(s.name, 0xFFFFFFFFu)));
        put(links_, uint32_t(whole(s.words[0], 0xFFFFFFFFu)));
        // A third word of zero completes the 12-byte link record.
        put(links_, uint32_t(0));
        ++link_count_;
    } else if (k == "effect") {
        s.allow({"position", "rotation", "scale", "sets"});
        bool start = s.flag("start");
        s.no_more_words();
        Placement p(s);
        SetsOf effect;
        put(effect.record, id_of(s.name));
        put_floats(effect.record, p.position);
        put_floats(effect.record, p.rotation);
        put_floats(effect.record, p.scale);
        put(effect.record, uint32_t(start));
        // This zero word brings the record to 56 bytes, a multiple of 8, so the 64-bit name at the
        // start of every effect stays aligned within the table.
        put(effect.record, uint32_t(0));
        effect.sets = set_ids(s.option("sets"));
        effects_.push_back(effect);
    } else if (k == "spline") {
        s.allow({"points"});
        // A count of 0 lets the list have any length; the next check makes it whole points. Six
        // numbers write a point count of 2. Splines therefore vary in length and follow each other
        // without offsets.
        Floats points = floats(s.option("points"), 0, "points");
        if (points.size() % 3 != 0)
            throw std::invalid_argument("spline points come in threes");
        put(splines_, id32_of(s.name));
        put(splines_, uint32_t(points.size() / 3));
        put_floats(splines_, points);
        ++spline_count_;
    } else if (k == "volume") {
        s.allow({"position", "rotation", "min", "max", "polygon", "triangle", "total"});
        Placement p(s);
        Floats polygon = floats(s.option("polygon"), 0, "polygon");
        if (polygon.size() % 2 != 0)
            throw std::invalid_argument("polygon vertices come in pairs");
        std::string triangles;
        uint32_t triangle_count = 0;
        float total = 0;
        // The triangle option may be repeated, so all words are walked instead of asking for one
        // value. "triangle=0.5:0,1,2" adds weight 0.5 and the corners 0, 1 and 2, 16 bytes in all.
        for (const std::string& word : s.all) {
            if (word.compare(0, 9, "triangle=") != 0)
                continue;
            std::string value = word.substr(9);
            size_t colon = value.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument("a triangle is WEIGHT:A,B,C");
            float weight = number(value.substr(0, colon));
            std::vector<std::string> corners = split(value.substr(colon + 1), ',');
            if (corners.size() != 3)
                throw std::invalid_argument("a triangle has three corners");
            put_f32(triangles, weight);
            for (const std::string& corner : corners)
                put(triangles, uint32_t(whole(corner, 0xFFFFFFFFu)));
            total += weight;
            ++triangle_count;
        }
        Matrix4x4 pose = p.pose();
        put_matrix(volumes_, pose);
        put_floats(volumes_, floats(s.option("min", "0,0,0"), 3, "min"));
        put_floats(volumes_, floats(s.option("max", "0,0,0"), 3, "max"));
        // The inverse is stored beside the pose, so both directions of the transform are in the
        // record.
        put_matrix(volumes_, Matrix4x4::inverse(pose));
        put(volumes_, id32_of(s.name));
        put_f32(volumes_, s.number("total", total));
        uint32_t vertices = uint32_t(polygon.size() / 2);
        put(volumes_, triangle_count);
        // Offset of the triangles from the start of this volume's record: 172 fixed bytes, then 8
        // for each polygon vertex. A polygon of 4 vertices gives 172 + 32 = 204. Any field added
        // to the fixed part has to be added to 172 as well.
        put(volumes_, 172 + 8 * vertices);
        put(volumes_, vertices);
        put_floats(volumes_, polygon);
        volumes_ += triangles;
        ++volume_count_;
    } else if (k == "object_set") {
        s.no_more_words();
        object_sets_.push_back(s.name);
    } else if (k == "nested") {
        s.allow({"position", "rotation", "scale"});
        if (s.words.size() != 1)
            throw std::invalid_argument("a nested level is ID LEVEL");
        Placement p(s);
        // Two 64-bit ids and a placement make 56 bytes, so the ids stay 8-byte aligned from record
        // to record.
        put(nested_, uint64_t(whole(s.name, ~uint64_t(0))));
        put(nested_, id_of(s.words[0]));
        put_floats(nested_, p.position);
        put_floats(nested_, p.rotation);
        put_floats(nested_, p.scale);
        ++nested_count_;
    } else if (k == "sound_scape_source") {
        sound_scape_source(s);
    } else if (k == "sound_scape_sets") {
        if (s.words.size() != 1)
            throw std::invalid_argument("sound_scape_sets is ENTRY SETS");
        sound_scape_sets_.emplace_back(uint32_t(whole(s.name, 0xFFFFFFFFu)), set_ids(s.words[0]));
    } else if (k == "story" && s.words.empty()) {
        s.allow({"start", "end"});
        // The index is taken before the empty entry is added to stories_, so it names exactly that
        // entry. The placeholder keeps the story's place among hex stories until its bytes are
        // known.
        story_texts_.emplace_back(stories_.size(),
                                  StoryText(s.number("start", 0.0f), s.number("end", 0.0f)));
        stories_.emplace_back(id32_of(s.name), std::string());
    } else if (!story_texts_.empty() && story_texts_.back().second.statement(s)) {
    } else if (k == "story") {
        // Hex may be broken up by blanks; the pieces are joined before decoding.
        std::string hex;
        for (const std::string& word : s.all)
            hex += word;
        stories_.emplace_back(id32_of(s.name), from_hex(hex));
    } else if (k == "scatter_brush" || k == "scatter_instance" || k == "scatter_brush_count") {
        // Cuts the 8 characters of "scatter_", so "scatter_brush_count 3" becomes "brush_count 3".
        // The lines are only gathered here; assemble turns them into the block in one go.
        std::string line = k.substr(8) + " " + s.name;
        for (const std::string& word : s.all)
            line += " " + word;
        scatter_text_ += line + "\n";
    } else if (k == "scatter" || k == "sound_scape" || k == "navigation") {
        // The first piece of hex was parsed as the statement's name, the rest as words. A later
        // line of the same keyword replaces the earlier bytes.
        std::string hex = s.name;
        for (const std::string& word : s.all)
            hex += word;
        (k == "scatter"       ? scatter_
         : k == "sound_scape" ? sound_scape_
                              : navigation_) = from_hex(hex);
    } else {
        throw std::invalid_argument("unknown statement '" + k + "'");
    }
}

// Reads the text, with section pointing at the field the current section will fill, or null
// between sections. Statement stories are finished and the block is assembled only after the last
// line.
std::string LevelWriter::write(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string* section = nullptr;
    std::string section_text;
    int section_start = 0;
    int number = 0;
    auto close_section = [&] {
        try {
            // flow_ serves only as an address to recognise the flow section by, because a flow
            // graph has two parts and does not fit a single string. The remaining targets,
            // prototype and volume geometry, are both unit resources.
            if (section == &flow_)
                flow_graph_ = flow_graph(section_text);
            else if (section == &navigation_)
                navigation_ = navigation_block(section_text);
            else
                *section = unit_resource(section_text);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("in the section from line " +
                                        std::to_string(section_start) + ": " + error.what());
        }
        section = nullptr;
    };
    while (std::getline(in, line)) {
        ++number;
        try {
            Statement s = parse_statement(line);
            // Inside a section the raw line is kept, blank ones included, so that line numbers in
            // the gathered text stay in step. Every line still passes parse_statement, and an
            // "end" followed by a name counts as section text.
            if (section) {
                if (s.keyword == "end" && s.name.empty())
                    close_section();
                else
                    section_text += line + "\n";
                continue;
            }
            if (s.keyword.empty())
                continue;
            if (s.keyword == "prototype" || s.keyword == "volume_geometry" || s.keyword == "flow" ||
                (s.keyword == "navigation" && s.name.empty())) {
                // A navigation line with a name never gets here; it carries hex and goes to
                // statement.
                if (!s.name.empty())
                    throw std::invalid_argument(s.keyword + " takes nothing more");
                if (s.keyword == "prototype") {
                    section = &prototype_;
                } else if (s.keyword == "flow") {
                    section = &flow_;
                } else if (s.keyword == "navigation") {
                    section = &navigation_;
                } else {
                    volume_geometries_.emplace_back();
                    // The pointer into the vector holds because no other geometry can be added
                    // before this section's "end" clears it.
                    section = &volume_geometries_.back();
                }
                section_text.clear();
                section_start = number;
                continue;
            }
            statement(s);
        } catch (const std::invalid_argument& error) {
            // A message that already begins with "line " goes on unchanged, so that it does not
            // get a second number.
            if (std::string(error.what()).compare(0, 5, "line ") == 0)
                throw;
            throw std::invalid_argument("line " + std::to_string(number) + ": " + error.what());
        }
    }
    if (section)
        throw std::invalid_argument("line " + std::to_string(section_start) +
                                    ": the section has no \"end\"");
    // Done after the loop because any later line may still add to the latest statement story.
    for (const auto& [index, story] : story_texts_)
        stories_[index].second = story.bytes();
    return assemble();
}

// Lays out the block. Whatever holds offsets is appended after the things it points to, or patched
// in place as the header and unit records are. Header words that are not set stay 0.
std::string LevelWriter::assemble() {
    const uint32_t n = uint32_t(units_.size());
    if (background_ > n)
        throw std::invalid_argument("more background units than units");
    // The unit records are reserved together with the header so that they follow it directly, at
    // places that can be computed: unit 2 starts at 152 + 2 * 72 = 296.
    block_.assign(header_bytes + unit_record_bytes * n, '\0');
    header(0, word0_);
    header(level_unit_count, n);
    header(level_background_count, background_);

    std::string unit_data_table;
    std::vector<std::vector<uint32_t>> unit_sets;
    for (uint32_t i = 0; i < n; ++i) {
        const Unit& u = units_[i];
        std::string record;
        put(record, u.id);
        put(record, u.unit);
        put(record, u.material);
        put_floats(record, u.position);
        put_floats(record, u.rotation);
        put_floats(record, u.scale);
        put(record, u.override_count);
        // Appending may grow the block, but only at its end, so the reserved record can be
        // replaced afterwards. A unit without overrides gets offset 0.
        put(record, u.override_count ? append(u.overrides) : uint32_t(0));
        block_.replace(header_bytes + unit_record_bytes * i, unit_record_bytes, record);
        // One offset per unit, in unit order, with 0 for a unit that has no data.
        put(unit_data_table, u.data.empty() ? uint32_t(0) : append(entry_list(u.data)));
        unit_sets.push_back(u.sets);
    }
    header(level_unit_data_table, n ? append(unit_data_table) : 0);

    // The count sits in the table itself, directly before the first record, so this table is
    // written even when there are no lights.
    std::string lights;
    put(lights, light_count_);
    header(level_light_overrides, append(lights + lights_));

    // Without a prototype both header words stay 0.
    if (!prototype_.empty()) {
        header(level_prototype_offset, append(prototype_));
        header(level_prototype_size, uint32_t(prototype_.size()));
    }

    header(level_flow, append(flow_graph_.data));
    header(level_flow_instance, append(flow_graph_.defaults));

    std::string boxes, effects;
    std::vector<std::vector<uint32_t>> box_sets, effect_sets;
    for (const SetsOf& box : boxes_) {
        boxes += box.record;
        box_sets.push_back(box.sets);
    }
    for (const SetsOf& effect : effects_) {
        effects += effect.record;
        effect_sets.push_back(effect.sets);
    }
    // Here the count is in the header and not in the table, so an empty table needs no bytes and
    // gets offset 0. The links, effects, splines, volumes and nested levels below follow the same
    // rule.
    header(level_box_count, uint32_t(boxes_.size()));
    header(level_boxes, boxes.empty() ? 0 : append(boxes));
    header(level_link_count, link_count_);
    header(level_links, link_count_ ? append(links_) : 0);
    header(level_navigation, navigation_.empty() ? 0 : append(navigation_));
    // Appended even without entries: the table is then a single count of 0.
    header(level_data, append(entry_list(level_data_)));
    header(level_effect_count, uint32_t(effects_.size()));
    header(level_effects, effects.empty() ? 0 : append(effects));
    header(level_spline_count, spline_count_);
    header(level_splines, spline_count_ ? append(splines_) : 0);
    header(level_volume_count, volume_count_);
    header(level_volumes, volume_count_ ? append(volumes_) : 0);

    std::string geometry_table;
    // The geometries come first, each on its own, then a table of {offset, size} pairs in text
    // order.
    for (const std::string& geometry : volume_geometries_) {
        put(geometry_table, append(geometry));
        put(geometry_table, uint32_t(geometry.size()));
    }
    header(level_volume_geometry_count, uint32_t(volume_geometries_.size()));
    header(level_volume_geometries, geometry_table.empty() ? 0 : append(geometry_table));

    std::string names;
    // The table holds one offset per name in declaration order; each name is stored with a
    // terminating zero.
    for (const std::string& name : object_sets_)
        put(names, append(name + std::string(1, '\0')));
    header(level_object_set_count, uint32_t(object_sets_.size()));
    header(level_object_set_names, names.empty() ? 0 : append(names));

    uint32_t scape_entries = 0;
    // Source lines are put into the same form as hex, count first, so that the steps below need
    // not tell the two apart.
    if (scape_source_count_ != 0) {
        if (!sound_scape_.empty())
            throw std::invalid_argument("a sound scape is either hex or sound_scape_source lines");
        put(sound_scape_, scape_source_count_);
        sound_scape_ += scape_sources_;
    }
    if (!sound_scape_.empty()) {
        if (sound_scape_.size() < 4)
            throw std::invalid_argument("a sound scape starts with its entry count");
        // The entry count is read back from the first four bytes, lowest byte first: 03 00 00 00
        // is 3. It decides how many set lists are written, one per entry.
        scape_entries =
            uint32_t(uint8_t(sound_scape_[0])) | uint32_t(uint8_t(sound_scape_[1])) << 8 |
            uint32_t(uint8_t(sound_scape_[2])) << 16 | uint32_t(uint8_t(sound_scape_[3])) << 24;
    }
    std::vector<std::vector<uint32_t>> scape_sets(scape_entries);
    for (const auto& [entry, sets] : sound_scape_sets_) {
        if (entry >= scape_entries)
            throw std::invalid_argument("sound_scape_sets names an entry the sound scape lacks");
        // Assigned, not added: if several lines name the same entry, the last one in the text
        // holds.
        scape_sets[entry] = sets;
    }
    // The lists are in the order of the records written above, which is the only link between an
    // object and its sets.
    header(level_unit_sets, set_lists(unit_sets));
    header(level_effect_sets, set_lists(effect_sets));
    header(level_box_sets, set_lists(box_sets));
    header(level_sound_scape_sets, set_lists(scape_sets));

    header(level_nested_count, nested_count_);
    header(level_nested, nested_count_ ? append(nested_) : 0);
    if (!scatter_text_.empty()) {
        if (!scatter_.empty())
            throw std::invalid_argument("a scatter block is either hex or scatter_ lines");
        scatter_ = scatter_block(scatter_text_);
    }
    header(level_scatter, scatter_.empty() ? 0 : append(scatter_));
    header(level_sound_scape, sound_scape_.empty() ? 0 : append(sound_scape_));

    if (!stories_.empty()) {
        std::string table, data;
        put(table, uint32_t(stories_.size()));
        for (const auto& [name, bytes] : stories_) {
            put(table, name);
            // Relative to the first story's bytes, which start 4 + 8 * count into the table, and
            // not to the block. Padding keeps stories on 4-byte boundaries: after a first story of
            // 10 bytes the second has offset 12.
            put(table, uint32_t(data.size()));
            data += bytes;
            data.resize((data.size() + 3) & ~size_t(3), '\0');
        }
        header(level_stories, append(table + data));
    }
    // Rounds the block's own size up to a multiple of 8, for example 1001 to 1008.
    block_.resize((block_.size() + 7) & ~size_t(7), '\0');
    return block_;
}

} // namespace

// Uses a fresh writer for each call, so no records carry over from one text to the next.
std::string level_resource(const std::string& text) {
    LevelWriter writer;
    return writer.write(text);
}

} // namespace korvalin::data_writer
