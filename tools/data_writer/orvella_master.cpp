/*
 * Compiles a text of buses, curves, bindings, nodes, events and environments into one block of six
 * sections. MasterParser first reads the statements into lists, keeping most references as names,
 * and only write() turns those names into list positions, so a statement may refer to something
 * declared further down. Each list keeps the order of the text, because positions in it are the
 * indices written; events and environments are sorted by id instead. An action belongs to the
 * event declared last before it. Offsets inside a section count from that section or from a part
 * of it, and only the header's count from the start of the block.
 */
#include "tools/data_writer/orvella_master.h"

#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// Written where an index, a condition set or an instance limit is absent. Zero cannot serve, since
// it is a valid position.
constexpr uint32_t none = 0xFFFFFFFFu;
constexpr float largest_float = 3.4028235e38f;

// One point of a curve, 8 bytes when written; the offsets in curve_section and binding_section
// count on that size.
struct Key {
    float position;
    float value;
};

// "P:V" pairs.
Key parse_key(const std::string& text) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 2)
        throw std::invalid_argument("'" + text + "' is not POSITION:VALUE");
    return {parse_number(parts[0]), parse_number(parts[1])};
}

// Refuses an empty list, so a curve or binding that reaches the writer has a key.
std::vector<Key> parse_keys(const std::vector<std::string>& texts) {
    if (texts.empty())
        throw std::invalid_argument("a curve needs at least one key");
    std::vector<Key> keys;
    for (const std::string& text : texts)
        keys.push_back(parse_key(text));
    return keys;
}

void put_keys(std::string& bytes, const std::vector<Key>& keys) {
    for (const Key& key : keys) {
        put_f32(bytes, key.position);
        put_f32(bytes, key.value);
    }
}

// Both ends are required: "0.8,1" is accepted, a lone "1" is not.
std::pair<float, float> parse_range(const std::string& text) {
    std::vector<std::string> parts = split(text, ',');
    if (parts.size() != 2)
        throw std::invalid_argument("'" + text + "' is not MIN,MAX");
    return {parse_number(parts[0]), parse_number(parts[1])};
}

// The name is hashed at once, but the parent stays text until the whole input is read, as it may
// be declared later. The line is kept for the error if it never is.
struct Bus {
    uint32_t name;
    std::string parent;
    float volume, pitch, reverb;
    int line;
};

struct Curve {
    std::string name;
    std::vector<Key> keys;
};

// next names another binding, forming a chain that binding_section follows. name and parameter
// stay text: the parameter is compared with "distance" there before it is hashed.
struct Binding {
    std::string name;
    std::string parameter;
    uint32_t target;
    float range;
    std::vector<Key> keys;
    std::string next;
    int line;
};

struct Condition {
    uint32_t parameter;
    uint32_t op;
    // The bits of a float, or the id of a quoted name; the written condition does not say which.
    uint32_t value_bits;
};

// One choice of a switch node. groups is filled only when conditional is true; otherwise the case
// is written with none in place of a set.
struct Case {
    std::string node;
    bool conditional;
    std::vector<std::vector<Condition>> groups;
};

// One type serves all node kinds, and kind decides which fields are filled and which layout
// node_bytes writes: 0 sound, 1 random, 2 silence, 3 switch, 4 sustain.
struct Node {
    uint32_t kind;
    std::string name;
    int line;
    // Sound nodes.
    uint64_t sound = 0;
    std::string bus, curve, binding;
    bool loop = false;
    std::pair<float, float> volume{1, 1}, pitch{1, 1};
    float reverb = 0, range = 50, spread = 0, directional = 1, centre = 0;
    // Random nodes: children with weights; switch nodes: cases; sustain nodes: the named nodes.
    uint32_t mode = 0;
    std::vector<std::pair<std::string, float>> children;
    std::vector<Case> cases;
    std::string start, loop_node, end;
    // In the order of the names listed in sustain(), which is also the order written.
    float times[10] = {};
    // Silence.
    float duration = 0;
};

// Written as five 32-bit fields, 20 bytes; event_section steps its offsets by that size.
struct Action {
    uint32_t kind;
    float delay;
    std::string node;
    uint32_t fourth; // follow flag, or the fade time's bits
    uint32_t stop_with_source;
};

struct Event {
    uint32_t name;
    uint32_t instances;
    uint32_t steal;
    float distance;
    std::vector<Action> actions;
    int line;
};

// The fields are encoded while parsing, 13 of 4 bytes each, since nothing in them refers to
// another statement.
struct EnvironmentRecord {
    uint32_t name;
    std::string bytes; // 52
};

// Splits at the first operator of the table that occurs after a parameter name. "speed>=3" fails
// on the first three, matches ">=" at 5 and gives the id of speed, code 5 and the bits of 3.0,
// 0x40400000. A value in single quotes becomes the id of the text between them.
Condition parse_condition(const std::string& text) {
    // Two-character operators come first: with "<" ahead of "<=", "a<=1" would be split into a,
    // "<" and "=1". The codes below run parallel to this table, so a change to one needs the same
    // in the other.
    static const char* operators[] = {"==", "!=", "<=", ">=", "<", ">"};
    static const uint32_t codes[] = {0, 1, 3, 5, 2, 4};
    for (size_t i = 0; i < 6; ++i) {
        size_t at = text.find(operators[i]);
        if (at == std::string::npos || at == 0)
            continue;
        std::string value = text.substr(at + std::strlen(operators[i]));
        // The length test keeps a single quote mark from counting as both the opening and the
        // closing one.
        uint32_t bits = value.size() >= 2 && value.front() == '\'' && value.back() == '\''
                            ? id32_of(value.substr(1, value.size() - 2))
                            : float_bits(parse_number(value));
        return {id32_of(text.substr(0, at)), codes[i], bits};
    }
    throw std::invalid_argument("'" + text + "' is not PARAMETER OPERATOR VALUE");
}

// Holds everything read so far. statement() must have seen the whole text before write() is
// called, because only then are the maps complete that names are looked up in.
class MasterParser {
public:
    void statement(Statement& s, int line) {
        // Set before the handler runs, since handlers copy it into their records for errors that
        // surface only in write().
        line_ = line;
        static const std::map<std::string, void (MasterParser::*)(Statement&)> handlers = {
            {"bus", &MasterParser::bus},
            {"curve", &MasterParser::curve},
            {"binding", &MasterParser::binding},
            {"sound", &MasterParser::sound},
            {"random", &MasterParser::random},
            {"silence", &MasterParser::silence},
            {"switch", &MasterParser::switch_node},
            {"sustain", &MasterParser::sustain},
            {"event", &MasterParser::event},
            {"action", &MasterParser::action},
            {"environment", &MasterParser::environment}};
        auto handler = handlers.find(s.keyword);
        if (handler == handlers.end())
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        if (s.name.empty())
            throw std::invalid_argument(s.keyword + " needs a name");
        (this->*handler->second)(s);
    }

    std::string write() const;

private:
    void bus(Statement& s) {
        s.allow({"parent", "volume", "pitch", "reverb"});
        s.no_more_words();
        // The index is the list's size before the push, so it equals the position the bus gets. A
        // repeated name throws here, before anything is added. curve, binding and add_node follow
        // the same order.
        define(bus_index_, s.name, uint32_t(buses_.size()), "bus");
        buses_.push_back({id32_of(s.name), s.option("parent"), s.number("volume", 0),
                          s.number("pitch", 0), s.number("reverb", 0), line_});
    }

    void curve(Statement& s) {
        s.allow({});
        define(curve_index_, s.name, uint32_t(curves_.size()), "curve");
        // The words after the name are the keys: "0:1 10:0.5" gives two points.
        curves_.push_back({s.name, parse_keys(s.words)});
    }

    void binding(Statement& s) {
        s.allow({"parameter", "target", "keys", "range", "next"});
        s.no_more_words();
        std::string target = s.option("target");
        // Checked as text, because after hashing a misspelt target would be just another id.
        if (target != "volume" && target != "volume_percent" && target != "pitch")
            throw std::invalid_argument("target must be volume, volume_percent or pitch");
        if (!s.has("parameter"))
            throw std::invalid_argument("a binding needs parameter=");
        define(binding_index_, s.name, uint32_t(bindings_.size()), "binding");
        bindings_.push_back({s.name, s.option("parameter"), id32_of(target), s.number("range", 1),
                             parse_keys(split(s.option("keys"), ',')), s.option("next"), line_});
    }

    // Appends a node and returns it for the caller to fill. The reference points into nodes_, so
    // it holds only until the next add_node, which may move the list. Nodes of all kinds share one
    // set of names: a silence cannot reuse the name of a sound node.
    Node& add_node(const Statement& s, uint32_t kind) {
        define(node_index_, s.name, uint32_t(nodes_.size()), "node");
        nodes_.push_back({});
        Node& node = nodes_.back();
        node.kind = kind;
        node.name = s.name;
        node.line = line_;
        return node;
    }

    void sound(Statement& s) {
        s.allow({"sound", "bus", "curve", "volume", "pitch", "reverb", "range", "spread",
                 "directional", "centre", "binding"});
        bool loop = s.flag("loop");
        s.no_more_words();
        if (!s.has("sound") || !s.has("bus") || !s.has("curve"))
            throw std::invalid_argument("a sound node needs sound=, bus= and curve=");
        Node& node = add_node(s, 0);
        // Hashed with id_of, as orvella_bank does for its sound names, so the same name gives the
        // same id in both. Whether a bank holds that sound is not checked here.
        node.sound = id_of(s.option("sound"));
        node.bus = s.option("bus");
        node.curve = s.option("curve");
        node.binding = s.option("binding");
        node.loop = loop;
        // Without the option the pair stays 1,1, as for pitch below.
        if (s.has("volume"))
            node.volume = parse_range(s.option("volume"));
        if (s.has("pitch"))
            node.pitch = parse_range(s.option("pitch"));
        node.reverb = s.number("reverb", 0);
        node.range = s.number("range", 50);
        node.spread = s.number("spread", 0);
        node.directional = s.number("directional", 1);
        node.centre = s.number("centre", 0);
    }

    void random(Statement& s) {
        s.allow({"mode"});
        Node& node = add_node(s, 1);
        node.mode = uint32_t(s.number("mode", 0));
        for (const std::string& word : s.words) {
            std::vector<std::string> parts = split(word, ':');
            if (parts.size() != 2)
                throw std::invalid_argument("'" + word + "' is not NODE:WEIGHT");
            // Children stay names until write(), so they may be declared after this node.
            node.children.push_back({parts[0], parse_number(parts[1])});
        }
    }

    void silence(Statement& s) {
        s.allow({});
        if (s.words.size() != 1)
            throw std::invalid_argument("silence takes its length in seconds");
        add_node(s, 2).duration = parse_number(s.words[0]);
    }

    void switch_node(Statement& s) {
        s.no_more_words();
        if (s.all.empty())
            throw std::invalid_argument("a switch node needs cases");
        Node& node = add_node(s, 3);
        // Options keep one value per key, so cases are read from the line's own order.
        for (const std::string& option : s.all) {
            // Splits at the first "=" only, so the operators in a condition survive:
            // "case=walk:speed<=2" gives the key "case" and the value "walk:speed<=2".
            size_t equals = option.find('=');
            std::string key = option.substr(0, equals);
            std::string value = option.substr(equals + 1);
            if (key == "default") {
                // A default keeps its place among the cases; it is not moved to the end.
                node.cases.push_back({value, false, {}});
                continue;
            }
            if (key != "case")
                throw std::invalid_argument("unknown option '" + key + "'");
            size_t colon = value.find(':');
            // A case without a colon has no conditions and is written just as a default is.
            Case c{value.substr(0, colon), colon != std::string::npos, {}};
            if (c.conditional) {
                // "|" separates groups and "," the conditions in one: "speed<2,wet==1|crouch==1"
                // makes a group of two conditions and a group of one.
                for (const std::string& group : split(value.substr(colon + 1), '|')) {
                    c.groups.emplace_back();
                    for (const std::string& condition : split(group, ','))
                        c.groups.back().push_back(parse_condition(condition));
                }
            }
            node.cases.push_back(c);
        }
    }

    void sustain(Statement& s) {
        // The position in this list is the position in node.times and in the written record, so
        // reordering it changes the format.
        static const char* times[] = {"start_threshold", "start_fade_delay", "start_fade",
                                      "loop_fade_in",    "loop_threshold",   "loop_fade_delay",
                                      "loop_fade",       "release_delay",    "release",
                                      "end_fade_in"};
        s.allow({"start", "loop", "end", "start_threshold", "start_fade_delay", "start_fade",
                 "loop_fade_in", "loop_threshold", "loop_fade_delay", "loop_fade", "release_delay",
                 "release", "end_fade_in"});
        s.no_more_words();
        // Only the loop node is required; start and end may be empty and are then written as none.
        if (!s.has("loop"))
            throw std::invalid_argument("a sustain node needs loop=");
        Node& node = add_node(s, 4);
        node.start = s.option("start");
        node.loop_node = s.option("loop");
        node.end = s.option("end");
        for (int i = 0; i < 10; ++i)
            node.times[i] = s.number(times[i], 0);
    }

    void event(Statement& s) {
        s.allow({"instances", "steal", "distance"});
        s.no_more_words();
        static const std::map<std::string, uint32_t> steals = {
            {"oldest", 0}, {"farthest", 1}, {"none", 2}};
        auto steal = steals.find(s.option("steal", "none"));
        if (steal == steals.end())
            throw std::invalid_argument("steal must be oldest, farthest or none");
        // Events are not entered in a name map; named_section finds repeated ones by their id.
        // Without instances= the limit is none, and without distance= it is the largest finite
        // float.
        events_.push_back({id32_of(s.name),
                           s.has("instances") ? uint32_t(s.number("instances", 0)) : none,
                           steal->second,
                           s.number("distance", largest_float),
                           {},
                           line_});
    }

    void action(Statement& s) {
        static const std::map<std::string, uint32_t> kinds = {
            {"play", 0}, {"stop", 1}, {"release", 2}, {"pause", 3}, {"resume", 4}};
        if (events_.empty())
            throw std::invalid_argument("an action needs an event before it");
        // The name word is the action's kind; its node follows.
        auto kind = kinds.find(s.name);
        if (kind == kinds.end())
            throw std::invalid_argument("unknown action '" + s.name + "'");
        bool play = kind->second == 0;
        // Kinds 3 and 4, pause and resume, take a fade.
        bool fades = kind->second >= 3;
        if (play)
            s.allow({"delay"});
        else if (fades)
            s.allow({"delay", "fade"});
        else
            s.allow({"delay"});
        // The flag is asked for only on play. On another kind the word stays on the line, so
        // "action stop engine follow" has two words left and fails the count below.
        uint32_t follow = play && s.flag("follow");
        uint32_t stop_with_source = play && s.flag("stop_with_source");
        if (s.words.size() != 1)
            throw std::invalid_argument("an action names one node");
        // One field with two uses: a pause with fade=0.5 stores the float's bits, 0x3F000000,
        // while a play stores 0 or 1.
        uint32_t fourth = fades ? float_bits(s.number("fade", 0)) : follow;
        events_.back().actions.push_back(
            {kind->second, s.number("delay", 0), s.words[0], fourth, stop_with_source});
    }

    void environment(Statement& s) {
        // Names and defaults run parallel, and their order is the order of the written fields. The
        // integer test in the loop goes by position, so a field moved here must be moved there
        // too.
        static const char* fields[] = {
            "wet_dry_mix", "room",           "room_hf",     "room_rolloff_factor",
            "decay_time",  "decay_hf_ratio", "reflections", "reflections_delay",
            "reverb",      "reverb_delay",   "diffusion",   "density",
            "hf_reference"};
        // The default room, field by field; Room, RoomHF, Reflections and Reverb are integers.
        static const float defaults[] = {100,   -10000, 0,     0,   1,   0.5, -10000,
                                         0.02f, -10000, 0.04f, 100, 100, 5000};
        s.allow({"wet_dry_mix", "room", "room_hf", "room_rolloff_factor", "decay_time",
                 "decay_hf_ratio", "reflections", "reflections_delay", "reverb", "reverb_delay",
                 "diffusion", "density", "hf_reference"});
        s.no_more_words();
        std::string bytes;
        for (int i = 0; i < 13; ++i) {
            float value = s.number(fields[i], defaults[i]);
            // The cast goes through int32_t because converting a negative float straight to an
            // unsigned type is undefined. -10000 is written as 0xFFFFD8F0, and a fraction is
            // dropped toward zero.
            if (i == 1 || i == 2 || i == 6 || i == 8)
                put<uint32_t>(bytes, uint32_t(int32_t(value)));
            else
                put_f32(bytes, value);
        }
        environments_.push_back({id32_of(s.name), bytes});
    }

    static void define(std::map<std::string, uint32_t>& names, const std::string& name,
                       uint32_t index, const char* what) {
        // emplace leaves an existing entry alone and reports false, so the first definition is
        // still in the map when this throws.
        if (!names.emplace(name, index).second)
            throw std::invalid_argument(std::string(what) + " '" + name + "' is defined twice");
    }

    // The index of a name, or std::invalid_argument naming the line that used it.
    static uint32_t index_of(const std::map<std::string, uint32_t>& names, const std::string& name,
                             const char* what, int line) {
        // Called while writing, when no statement is being read any more; that is why the message
        // carries the line stored with the record.
        auto found = names.find(name);
        if (found == names.end())
            throw std::invalid_argument("line " + std::to_string(line) + ": unknown " + what +
                                        " '" + name + "'");
        return found->second;
    }

    uint32_t node_or_none(const std::string& name, int line) const {
        return name.empty() ? none : index_of(node_index_, name, "node", line);
    }

    std::string bus_section() const;
    std::string curve_section() const;
    std::string node_section() const;
    std::string node_bytes(const Node& node) const;
    std::string event_section() const;
    std::string environment_section() const;
    std::string binding_section() const;

    std::vector<Bus> buses_;
    std::vector<Curve> curves_;
    std::vector<Binding> bindings_;
    std::vector<Node> nodes_;
    std::vector<Event> events_;
    std::vector<EnvironmentRecord> environments_;
    // From name to position in the list of the same kind. Entries are never removed and the lists
    // never reordered, so the positions stay right.
    std::map<std::string, uint32_t> bus_index_, curve_index_, binding_index_, node_index_;
    int line_ = 0; // of the statement being read
};

// A count, then 20 bytes a bus. The parent is written as a position in this same list, or none.
std::string MasterParser::bus_section() const {
    std::string bytes;
    put<uint32_t>(bytes, uint32_t(buses_.size()));
    for (const Bus& bus : buses_) {
        put<uint32_t>(bytes, bus.name);
        put_f32(bytes, bus.volume);
        put_f32(bytes, bus.pitch);
        put_f32(bytes, bus.reverb);
        put<uint32_t>(
            bytes, bus.parent.empty() ? none : index_of(bus_index_, bus.parent, "bus", bus.line));
    }
    return bytes;
}

std::string MasterParser::curve_section() const {
    std::string bytes;
    put<uint32_t>(bytes, uint32_t(curves_.size()));
    // Keys start after the count and the 8-byte heads. Two curves of 3 and 2 keys have theirs at
    // 20 and 44, counted from the start of the section.
    uint32_t keys_at = 4 + 8 * uint32_t(curves_.size());
    for (const Curve& curve : curves_) {
        put<uint32_t>(bytes, uint32_t(curve.keys.size()));
        put<uint32_t>(bytes, keys_at);
        keys_at += 8 * uint32_t(curve.keys.size());
    }
    // A second pass in the same order, since the offsets above assume the keys follow one another
    // as the heads do.
    for (const Curve& curve : curves_)
        put_keys(bytes, curve.keys);
    return bytes;
}

// The body of one node: its kind, a zero, then the fields of that kind. Names are resolved here
// and an unknown one throws with the node's line. Offsets within the body do not depend on where
// node_section places it.
std::string MasterParser::node_bytes(const Node& node) const {
    std::string bytes;
    put<uint32_t>(bytes, node.kind);
    put<uint32_t>(bytes, 0);
    switch (node.kind) {
    case 0:
        put<uint32_t>(bytes, node.loop);
        // Fills up 16 bytes, so that the 64-bit sound id starts at byte 16 of the body.
        put<uint32_t>(bytes, 0);
        put<uint64_t>(bytes, node.sound);
        put_f32(bytes, node.volume.first);
        put_f32(bytes, node.volume.second);
        put_f32(bytes, node.pitch.first);
        put_f32(bytes, node.pitch.second);
        put_f32(bytes, node.reverb);
        put<uint32_t>(bytes, index_of(curve_index_, node.curve, "curve", node.line));
        put_f32(bytes, node.range);
        put_f32(bytes, node.spread);
        put_f32(bytes, node.directional);
        put_f32(bytes, node.centre);
        put<uint32_t>(bytes, index_of(bus_index_, node.bus, "bus", node.line));
        put<uint32_t>(bytes, node.binding.empty()
                                 ? none
                                 : index_of(binding_index_, node.binding, "binding", node.line));
        break;
    case 1: {
        // Weights are written as given, together with their sum: "a:1 b:3" writes 1 and 3 and a
        // sum of 4.
        float sum = 0;
        for (const auto& child : node.children)
            sum += child.second;
        put<uint32_t>(bytes, uint32_t(node.children.size()));
        put<uint32_t>(bytes, node.mode);
        put_f32(bytes, sum);
        put<uint32_t>(bytes, none);
        for (const auto& [child, weight] : node.children) {
            put<uint32_t>(bytes, index_of(node_index_, child, "node", node.line));
            put_f32(bytes, weight);
        }
        break;
    }
    case 2:
        put_f32(bytes, node.duration);
        break;
    case 3: {
        put<uint32_t>(bytes, uint32_t(node.cases.size()));
        // Condition sets are collected apart because the table of cases comes first and needs
        // their offsets. sets gets one entry a case, in step with node.cases, and the offsets
        // count from the start of area, not of the body.
        std::string area;
        std::vector<uint32_t> sets;
        for (const Case& c : node.cases) {
            if (!c.conditional) {
                sets.push_back(none);
                continue;
            }
            // The set's group offsets are known once the set itself is laid out.
            uint32_t set = uint32_t(area.size());
            sets.push_back(set);
            put<uint32_t>(area, uint32_t(c.groups.size()));
            // Groups follow the set's count and its list of offsets. For a first set with groups
            // of 2 and 1 conditions they lie at 12 and 12 + 4 + 32 = 48, and the next set starts
            // at 68.
            uint32_t group_at = set + 4 + 4 * uint32_t(c.groups.size());
            for (const auto& group : c.groups) {
                put<uint32_t>(area, group_at);
                // A group takes 4 bytes for its count and 16 for each condition, as the loop below
                // writes them.
                group_at += 4 + 16 * uint32_t(group.size());
            }
            for (const auto& group : c.groups) {
                put<uint32_t>(area, uint32_t(group.size()));
                for (const Condition& condition : group) {
                    put<uint32_t>(area, condition.parameter);
                    put<uint32_t>(area, condition.op);
                    put<uint32_t>(area, 0);
                    put<uint32_t>(area, condition.value_bits);
                }
            }
        }
        // Written only now that the offset of each set is known; area goes right after this table.
        for (size_t i = 0; i < node.cases.size(); ++i) {
            put<uint32_t>(bytes, index_of(node_index_, node.cases[i].node, "node", node.line));
            put<uint32_t>(bytes, sets[i]);
        }
        bytes += area;
        break;
    }
    case 4:
        put<uint32_t>(bytes, node_or_none(node.start, node.line));
        put<uint32_t>(bytes, index_of(node_index_, node.loop_node, "node", node.line));
        put<uint32_t>(bytes, node_or_none(node.end, node.line));
        for (float time : node.times)
            put_f32(bytes, time);
        break;
    }
    return bytes;
}

std::string MasterParser::node_section() const {
    std::string bytes;
    put<uint32_t>(bytes, uint32_t(nodes_.size()));
    // Bodies differ in size by kind, so they are made before the offset table. With two nodes the
    // first lies at 12; if it is a silence of 12 bytes, the second lies at 24.
    std::vector<std::string> bodies;
    for (const Node& node : nodes_)
        bodies.push_back(node_bytes(node));
    uint32_t at = 4 + 4 * uint32_t(nodes_.size());
    for (const std::string& body : bodies) {
        put<uint32_t>(bytes, at);
        at += uint32_t(body.size());
    }
    for (const std::string& body : bodies)
        bytes += body;
    return bytes;
}

// Records {name, offset} in ascending order of name, then the bodies they point at.
std::string named_section(std::vector<std::pair<uint32_t, std::string>> records) {
    // The sort works on the function's own copy and brings equal ids together, so comparing
    // neighbours finds them all. That catches a name declared twice as well as two names that hash
    // alike.
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < records.size(); ++i) {
        if (records[i].first == records[i - 1].first)
            throw std::invalid_argument("two names with the same id");
    }
    std::string bytes;
    put<uint32_t>(bytes, uint32_t(records.size()));
    // Bodies start after the count and the 8-byte records, and are appended below in the sorted
    // order the offsets were worked out in.
    uint32_t at = 4 + 8 * uint32_t(records.size());
    for (const auto& [name, body] : records) {
        put<uint32_t>(bytes, name);
        put<uint32_t>(bytes, at);
        at += uint32_t(body.size());
    }
    for (const auto& record : records)
        bytes += record.second;
    return bytes;
}

std::string MasterParser::event_section() const {
    std::vector<std::pair<uint32_t, std::string>> records;
    for (const Event& event : events_) {
        std::string bytes;
        put<uint32_t>(bytes, event.instances);
        put<uint32_t>(bytes, event.steal);
        put_f32(bytes, event.distance);
        put<uint32_t>(bytes, uint32_t(event.actions.size()));
        // Offsets count from the event's own body, so named_section can reorder the bodies without
        // touching them. Two actions lie at 16 + 8 = 24 and at 44.
        uint32_t at = 16 + 4 * uint32_t(event.actions.size());
        for (size_t i = 0; i < event.actions.size(); ++i)
            put<uint32_t>(bytes, at + 20 * uint32_t(i));
        for (const Action& action : event.actions) {
            put<uint32_t>(bytes, action.kind);
            put_f32(bytes, action.delay);
            // Actions keep no line of their own, so an unknown node is reported with the line of
            // the event.
            put<uint32_t>(bytes, index_of(node_index_, action.node, "node", event.line));
            put<uint32_t>(bytes, action.fourth);
            put<uint32_t>(bytes, action.stop_with_source);
        }
        records.push_back({event.name, bytes});
    }
    return named_section(records);
}

std::string MasterParser::environment_section() const {
    std::vector<std::pair<uint32_t, std::string>> records;
    for (const EnvironmentRecord& environment : environments_)
        records.push_back({environment.name, environment.bytes});
    return named_section(records);
}

std::string MasterParser::binding_section() const {
    // A chain needs the "distance" parameter when any link from it on is about distance.
    std::vector<bool> uses_distance(bindings_.size(), false);
    for (size_t i = 0; i < bindings_.size(); ++i) {
        size_t at = i;
        // The step limit ends the walk when bindings lead back to one another. It allows one step
        // more than there are bindings, enough to reach each link of the chain.
        for (size_t steps = 0; steps <= bindings_.size(); ++steps) {
            if (bindings_[at].parameter == "distance") {
                uses_distance[i] = true;
                break;
            }
            if (bindings_[at].next.empty())
                break;
            at = index_of(binding_index_, bindings_[at].next, "binding", bindings_[at].line);
        }
    }
    std::string bytes;
    // Unlike the other sections this one has no count in front, so keys start right after the
    // 28-byte records. With two bindings, the first of 3 keys, they lie at 56 and 80.
    uint32_t keys_at = 28 * uint32_t(bindings_.size());
    for (size_t i = 0; i < bindings_.size(); ++i) {
        const Binding& binding = bindings_[i];
        put<uint32_t>(bytes, binding.next.empty()
                                 ? none
                                 : index_of(binding_index_, binding.next, "binding", binding.line));
        put<uint32_t>(bytes, id32_of(binding.parameter));
        put<uint32_t>(bytes, binding.target);
        put_f32(bytes, binding.range);
        put<uint32_t>(bytes, uint32_t(binding.keys.size()));
        put<uint32_t>(bytes, keys_at);
        put<uint32_t>(bytes, uses_distance[i] ? 1 : 0);
        keys_at += 8 * uint32_t(binding.keys.size());
    }
    for (const Binding& binding : bindings_)
        put_keys(bytes, binding.keys);
    return bytes;
}

// Builds the sections in their fixed order, then puts a header of seven 32-bit words before them:
// a zero and six offsets. Their order in the array is the order of the offsets, so it is part of
// the format.
std::string MasterParser::write() const {
    std::string sections[] = {bus_section(),   curve_section(),       node_section(),
                              event_section(), environment_section(), binding_section()};
    std::string header;
    put<uint32_t>(header, 0);
    // The size of the header. With a single bus, whose section is 24 bytes, the curves start at
    // 52.
    uint32_t at = 28;
    for (const std::string& section : sections) {
        put<uint32_t>(header, at);
        at += uint32_t(section.size());
    }
    std::string data = header;
    for (const std::string& section : sections)
        data += section;
    return data;
}

} // namespace

// Reads the whole text before writing, which is what lets a name be used ahead of its declaration.
// Without any statement the result is still 48 bytes: the header and five zero counts.
std::string orvella_master(const std::string& text) {
    MasterParser parser;
    for_each_statement(text,
                       [&](Statement& statement, int line) { parser.statement(statement, line); });
    return parser.write();
}

} // namespace korvalin::data_writer
