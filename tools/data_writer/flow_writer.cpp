/*
 * Turns the text of a flow graph into its binary form and the default bytes of its instance data.
 * Statements are handled in the order written: nodes collect their data words, while variables and
 * state slots take room in the instance data at once, so their offsets are final as soon as they
 * are given out. Strings and lists that nodes refer to gather in a separate byte area whose place
 * is unknown until the end. finish() then computes the place of each section, writes them in that
 * same order and shifts the references into the byte area.
 */
#include "tools/data_writer/flow_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// The size of the thirteen words that finish() writes first; the node table starts right after
// them, so a word added there must be counted here.
constexpr uint32_t header_size = 52;
// Variables and slots start after this many zero bytes, and their offsets count from the start of
// the instance data, these bytes included.
constexpr uint32_t instance_header_size = 24;
constexpr uint32_t subflow_type = 40;

// A node before layout. Its dependencies are node indices; its data holds the words that follow
// the type and the dependency offset in the output.
struct Node {
    uint32_t type = 0;
    std::vector<uint32_t> dependencies;
    std::vector<uint32_t> data;
    // The words at these positions are relative to the start of the tables until finish() adds the
    // place of the tables to them.
    std::vector<size_t> table_words; // data words that hold an offset into the tables' bytes
};

// Node kinds by name, as graphs are written.
uint32_t node_type(const std::string& text) {
    // Types 6 and 40 have no name here and can be written only as numbers. The subflow statement
    // makes type 40 itself.
    static const std::pair<const char*, uint32_t> names[] = {{"event", 0},
                                                             {"nothing", 1},
                                                             {"spawn_unit", 2},
                                                             {"data", 3},
                                                             {"teleport", 4},
                                                             {"unit_callback", 5},
                                                             {"unit_event", 7},
                                                             {"simple_animation", 8},
                                                             {"state_machine_event", 9},
                                                             {"unit", 10},
                                                             {"particle_effect", 11},
                                                             {"actor_event", 12},
                                                             {"contact_event", 13},
                                                             {"actor_contact_event", 14},
                                                             {"mover_event", 15},
                                                             {"lua_call", 16},
                                                             {"script", 17},
                                                             {"lua_code", 18},
                                                             {"once", 19},
                                                             {"gate", 20},
                                                             {"deferred_unspawn", 21},
                                                             {"play_sound", 22},
                                                             {"send_unit_event", 23},
                                                             {"subflow_output", 24},
                                                             {"flip_flop", 25},
                                                             {"random_output", 26},
                                                             {"node_transform", 27},
                                                             {"visibility", 28},
                                                             {"spawn_unit_at", 29},
                                                             {"animation_control", 30},
                                                             {"accumulator", 31},
                                                             {"compare_floats", 32},
                                                             {"level_effect", 33},
                                                             {"sound_event", 34},
                                                             {"copy", 35},
                                                             {"collision_switch", 36},
                                                             {"compare_values", 37},
                                                             {"all_levels_event", 38},
                                                             {"sound_parameter", 39},
                                                             {"sound_parameter_bits", 41},
                                                             {"link", 42},
                                                             {"random_float", 43},
                                                             {"push", 44},
                                                             {"sequence", 45},
                                                             {"level_sound_scape", 46},
                                                             {"level_story", 47},
                                                             {"name_to_id", 48},
                                                             {"relay", 49}};
    for (const auto& [name, type] : names) {
        if (text == name)
            return type;
    }
    // Any other text must be a whole number, at most 49, the highest type in the list.
    return uint32_t(whole(text, 49));
}

// One entry of the variable table: the 32-bit id of the name, the offset in the instance data and
// the value type.
struct Variable {
    uint32_t id = 0;
    uint32_t offset = 0;
    uint32_t type = 0;
};

// Packs a target into one word, the pin in the upper half and the node index in the lower. "5"
// gives 0x00000005 (pin 0), "2:5" gives 0x00020005 and "out:5" gives 0xFFFF0005.
uint32_t target(const std::string& text) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() == 1)
        return uint32_t(whole(parts[0], 0xFFFF));
    if (parts.size() != 2)
        throw std::invalid_argument("a target is NODE or PIN:NODE, not '" + text + "'");
    uint32_t pin = parts[0] == "out" ? 0xFFFF : uint32_t(whole(parts[0], 0xFFFF));
    return pin << 16 | uint32_t(whole(parts[1], 0xFFFF));
}

// The spelling decides the kind: "1" becomes the integer 1, but "1.0" becomes the float bits
// 0x3F800000. A minus sign is not a digit, so "-1" is a float too.
std::vector<uint32_t> words(const std::string& text) {
    std::vector<uint32_t> out;
    if (text.empty())
        return out;
    for (const std::string& word : split(text, ',')) {
        if (word.find_first_not_of("0123456789") == std::string::npos || word.rfind("0x", 0) == 0)
            out.push_back(uint32_t(whole(word, 0xFFFFFFFFu)));
        else
            out.push_back(float_bits(number(word)));
    }
    return out;
}

// Text as node words write it: "_" stands for a blank and %XX for the byte of two hexadecimal
// digits, so that a text can hold what separates words and options (%2C a comma, %5F an
// underscore, %25 a percent sign, %0A a new line).
std::string text_of(const std::string& written) {
    std::string out;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '_') {
            out += ' ';
        } else if (written[i] == '%') {
            // Both digits must lie inside the text; a "%" with fewer than two characters after it
            // is refused before they are read.
            if (i + 2 >= written.size() || !std::isxdigit(uint8_t(written[i + 1])) ||
                !std::isxdigit(uint8_t(written[i + 2])))
                throw std::invalid_argument("'%' in a text is followed by two hexadecimal digits");
            out += char(std::stoi(written.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += written[i];
        }
    }
    return out;
}

// A type's number is its position in this list. value_size() and the cases in value_bytes() rely
// on the same order, so a type cannot be moved here alone.
uint32_t value_type(const std::string& text) {
    static const char* names[] = {"nil",     "unit",       "object",  "object_alt",
                                  "vector3", "number",     "boolean", "string",
                                  "id",      "quaternion", "integer", "raw_pointer"};
    for (uint32_t i = 0; i < std::size(names); ++i) {
        if (text == names[i])
            return i;
    }
    return uint32_t(whole(text, 11));
}

// Bytes a value takes, indexed by type. The 0 for nil makes a nil variable fail in statement().
// The 4 for a string is not used for a string variable, whose room comes from its text or its room
// option. The index is not checked here; value_type() keeps it at 11 or below.
uint32_t value_size(uint32_t type) {
    static const uint32_t sizes[] = {0, 4, 8, 8, 12, 4, 4, 4, 8, 16, 4, 8};
    return sizes[type];
}

// The default of a value as the instance data holds it.
std::string value_bytes(uint32_t type, const std::string& text, uint32_t room) {
    std::string out;
    if (type == 7) {
        out = text;
        out.resize(room, '\0');
        return out;
    }
    if (!text.empty()) {
        // Vector3, quaternion and number take floats separated by commas; an id is hashed or read
        // by id_of() into eight bytes. The remaining types take one 32-bit whole number, which the
        // zeros below widen to eight bytes where the type is that large.
        switch (type) {
        case 4:
        case 9:
        case 5:
            for (const std::string& word : split(text, ','))
                put_f32(out, number(word));
            break;
        case 6:
            put(out, uint32_t(text == "true" ? 1 : text == "false" ? 0 : whole(text, 1)));
            break;
        case 8:
            put(out, uint64_t(id_of(text)));
            break;
        default:
            put(out, uint32_t(whole(text, 0xFFFFFFFFu)));
        }
    }
    // Catches too many components: "1,2,3,4" for a vector3 makes 16 bytes where 12 are allowed.
    if (out.size() > room)
        throw std::invalid_argument("the default '" + text + "' does not fit its type");
    out.resize(room, '\0');
    return out;
}

// Collects the statements of one graph. A variable must be declared above the nodes that name it,
// since names are looked up while the node is read. Node indices in targets and dependencies are
// plain numbers in the order of the node and subflow statements, and may point forward.
class FlowWriter {
public:
    void statement(Statement& s) {
        if (s.keyword == "node") {
            s.no_more_words();
            s.allow({"deps", "words", "list", "send", "listen", "in", "out", "inputs", "args",
                     "outputs", "events", "block"});
            Node node;
            node.type = node_type(s.name);
            add_body(node, s);
        } else if (s.keyword == "subflow") {
            s.allow({"words", "list", "send", "listen", "in", "out"});
            s.no_more_words();
            Node node;
            node.type = subflow_type;
            uint64_t name = id_of(s.name);
            // The first six words of a sub-flow node: the low and high half of its name's id,
            // three zeros, and the offset of a 4-byte slot in the instance data that starts with
            // the bytes 1, 0, 0, 0.
            node.data = {uint32_t(name),
                         uint32_t(name >> 32),
                         0,
                         0,
                         0,
                         allocate(4, std::string("\1\0\0\0", 4))};
            // Stands for the four empty tables that add_bindings() would write, a count and an
            // offset for each. These offsets are not recorded in table_words, so they stay 0 in
            // the output.
            if (!s.has("words") && !has_bindings(s))
                node.data.insert(node.data.end(), 8, 0);
            // Taken before add_body() appends the node, so the current count is the index this
            // node will get.
            subflows_.push_back(uint32_t(nodes_.size()));
            add_body(node, s);
        } else if (s.keyword == "event") {
            if (s.words.empty())
                throw std::invalid_argument("an event names at least one target");
            // One entry for each target; an event with three targets gives three entries with the
            // same id.
            for (const std::string& word : s.words)
                events_.push_back({id32_of(s.name), target(word)});
        } else if (s.keyword == "variable") {
            s.allow({"room"});
            if (s.words.empty() || s.words.size() > 2)
                throw std::invalid_argument("a variable is NAME TYPE [DEFAULT]");
            uint32_t type = value_type(s.words[0]);
            std::string text = s.words.size() == 2 ? s.words[1] : "";
            // A string without a room option gets its length plus one byte, so "abc" takes 4 bytes
            // and ends with a zero. Other types have a fixed size.
            uint32_t room = type == 7 ? uint32_t(s.has("room") ? whole(s.option("room"), 1 << 20)
                                                               : text.size() + 1)
                                      : value_size(type);
            // Refuses nil, whose size is 0, and a string given a room of 0.
            if (room == 0)
                throw std::invalid_argument("a variable of this type holds nothing");
            // Values of eight bytes or more start at a multiple of 8, which includes the 12 bytes
            // of a vector3; strings and smaller values start at a multiple of 4.
            uint32_t align = room >= 8 && type != 7 ? 8 : 4;
            variables_.push_back(
                {id32_of(s.name), allocate(align, value_bytes(type, text, room)), type});
            // names_, sizes_ and variables_ grow together and share one index, on which
            // offset_of() and size_of() depend.
            names_.push_back(s.name);
            sizes_.push_back(room);
        } else if (s.keyword == "output_list") {
            // A later output_list statement replaces an earlier one.
            output_list_.clear();
            for (const std::string& word : s.all)
                output_list_.push_back(target(word));
            // The first target is parsed as the statement's name, so it is put back in front to
            // keep the written order.
            if (!s.name.empty())
                output_list_.insert(output_list_.begin(), target(s.name));
            has_output_list_ = true;
        } else {
            throw std::invalid_argument("unknown statement '" + s.keyword + "'");
        }
    }

    // Lays out the graph in two passes: the first only adds up sizes to find where each section
    // starts, the second writes the sections. Both must go through the same sections in the same
    // order, or the offsets point at the wrong bytes.
    FlowGraphBytes finish() {
        // Brings the entries of one event together by id. The sort is stable, so targets of the
        // same event keep the order in which they were written.
        std::stable_sort(events_.begin(), events_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // A copy is sorted, since variables_ must keep its declaration order to match names_ and
        // sizes_.
        std::vector<Variable> variables = variables_;
        std::stable_sort(variables.begin(), variables.end(),
                         [](const Variable& a, const Variable& b) { return a.id < b.id; });
        std::string defaults = instance_;
        defaults.resize((defaults.size() + 3) & ~size_t(3), '\0');

        uint32_t n = uint32_t(nodes_.size());
        uint32_t node_table = header_size;
        uint32_t at = node_table + 4 * n;
        std::vector<uint32_t> node_offsets;
        std::vector<uint32_t> dependency_offsets;
        // Each node takes 8 bytes for its type and dependency offset, plus 4 for each data word.
        // With a single node of two data words the node table is at 52, the node at 56 and the
        // next section at 72.
        for (const Node& node : nodes_) {
            node_offsets.push_back(at);
            at += 8 + 4 * uint32_t(node.data.size());
        }
        for (const Node& node : nodes_) {
            // Offset 0 marks a node without dependencies, for which no list is written.
            dependency_offsets.push_back(node.dependencies.empty() ? 0 : at);
            if (!node.dependencies.empty())
                at += 4 + 4 * uint32_t(node.dependencies.size());
        }
        uint32_t event_table = at;
        at += 8 * uint32_t(events_.size());
        uint32_t variable_table = at;
        at += 12 * uint32_t(variables.size());
        uint32_t subflow_list = at;
        at += 4 * uint32_t(subflows_.size());
        // Offset 0 means that no output_list statement was given; an empty one still writes a list
        // with the count 0.
        uint32_t output_list = has_output_list_ ? at : 0;
        if (has_output_list_)
            at += 4 + 4 * uint32_t(output_list_.size());
        // Only now is the place of the tables known. Every section before it is made of whole
        // words and add_table() pads its entries, so the tables and the defaults after them start
        // at multiples of 4.
        uint32_t tables = at;
        at += uint32_t(tables_.size());
        uint32_t defaults_offset = at;

        std::string out;
        for (uint32_t word :
             {0u, node_table, uint32_t(events_.size()), event_table, uint32_t(variables.size()),
              variable_table, output_list, n, 0u, uint32_t(subflows_.size()), subflow_list,
              defaults_offset, uint32_t(defaults.size())})
            put(out, word);
        for (uint32_t offset : node_offsets)
            put(out, offset);
        for (uint32_t i = 0; i < n; ++i) {
            put(out, nodes_[i].type);
            put(out, dependency_offsets[i]);
            // Works on a copy, so the node's own words stay relative. A word holding 8 becomes 208
            // if the tables start at 200.
            std::vector<uint32_t> data = nodes_[i].data;
            for (size_t word : nodes_[i].table_words)
                data[word] += tables;
            for (uint32_t word : data)
                put(out, word);
        }
        for (const Node& node : nodes_) {
            if (node.dependencies.empty())
                continue;
            put(out, uint32_t(node.dependencies.size()));
            for (uint32_t index : node.dependencies)
                put(out, index);
        }
        for (const auto& [id, to] : events_) {
            put(out, id);
            put(out, to);
        }
        for (const Variable& v : variables) {
            put(out, v.id);
            put(out, v.offset);
            put(out, v.type);
        }
        for (uint32_t index : subflows_)
            put(out, index);
        if (has_output_list_) {
            put(out, uint32_t(output_list_.size()));
            for (uint32_t to : output_list_)
                put(out, to);
        }
        out += tables_;
        out += defaults;
        // The defaults are returned on their own as well as at the end of the graph's bytes.
        return {out, defaults};
    }

    // The offset from the start of the instance data. If a name is declared twice, the first
    // declaration is found.
    uint32_t offset_of(const std::string& name) const {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name)
                return variables_[i].offset;
        }
        throw std::invalid_argument("no variable '" + name + "'");
    }

private:
    static bool has_bindings(const Statement& s) {
        return s.has("send") || s.has("listen") || s.has("in") || s.has("out");
    }

    // A word of a node's data: a number (a whole one as u32, else an f32), $VARIABLE for its
    // instance offset, "-" for not connected, state or state:VALUE for a fresh 4-byte state slot
    // (VALUE its starting word), block:N for a fresh zeroed slot of N bytes, text:TEXT for the
    // offset of the NUL-terminated TEXT in the graph's bytes ("_" stands for a blank); the forms
    // that give several words are in the header.
    void add_word(Node& node, const std::string& word) {
        // Only a lone "-" means not connected; "-1" passes all the prefixes and ends as a float in
        // words().
        if (word == "-") {
            node.data.push_back(0xFFFFFFFFu);
        } else if (word[0] == '$') {
            node.data.push_back(offset_of(word.substr(1)));
        } else if (word == "state" || word.rfind("state:", 0) == 0) {
            std::string start;
            put(start, uint32_t(word == "state" ? 0 : whole(word.substr(6), 0xFFFFFFFFu)));
            node.data.push_back(allocate(4, start));
        } else if (word.rfind("block:", 0) == 0) {
            // The slot starts at a multiple of 8 in the instance data and may be at most 1 MiB.
            node.data.push_back(allocate(8, std::string(whole(word.substr(6), 1 << 20), '\0')));
        } else if (word.rfind("text:", 0) == 0) {
            add_text(node, word.substr(5));
        } else if (word.rfind("id:", 0) == 0) {
            uint64_t id = id_of(word.substr(3));
            // A 64-bit id takes two data words, the low half first, as in a sub-flow node.
            node.data.push_back(uint32_t(id));
            node.data.push_back(uint32_t(id >> 32));
        } else if (word.rfind("id32:", 0) == 0) {
            node.data.push_back(id32_of(word.substr(5)));
        } else if (word.rfind("pose:", 0) == 0) {
            std::vector<std::string> at = split(word.substr(5), '/');
            if (at.size() != 3)
                throw std::invalid_argument("a pose is pose:X/Y/Z, not '" + word + "'");
            // Sixteen floats: three rows of the identity, then the position and a 1. "pose:1/2/3"
            // ends with 1, 2, 3, 1.
            for (int row = 0; row < 3; ++row) {
                for (int column = 0; column < 4; ++column)
                    node.data.push_back(float_bits(row == column ? 1.0f : 0.0f));
            }
            for (const std::string& coordinate : at)
                node.data.push_back(float_bits(number(coordinate)));
            node.data.push_back(float_bits(1.0f));
        } else if (word.rfind("tracks:", 0) == 0) {
            std::string slots;
            std::vector<std::string> tracks = items(word.substr(7), '/');
            for (const std::string& track : tracks)
                put(slots, uint32_t(whole(track, 0xFFFFFFFFu)));
            // Gives the count and the instance offset of one 4-byte slot for each track, filled
            // with the number written. "tracks:5/7" gives 2 and the offset of eight bytes holding
            // 5 and 7; with no tracks both words are 0.
            node.data.push_back(uint32_t(tracks.size()));
            node.data.push_back(slots.empty() ? 0 : allocate(4, slots));
        } else {
            std::vector<uint32_t> given = words(word);
            node.data.insert(node.data.end(), given.begin(), given.end());
        }
    }

    // A word holding the offset of the NUL-terminated text among the graph's bytes.
    void add_text(Node& node, const std::string& written) {
        // The position is noted before the word is appended, so that it names this very word.
        node.table_words.push_back(node.data.size());
        node.data.push_back(add_table(text_of(written) + std::string(1, '\0')));
    }

    // A script node's words: its argument block (block=N bytes, 16 by default), its function
    // slots, then its inputs, arguments, outputs and events as tables:
    //   inputs=global:NAME,table:TABLE.NAME,code:TEXT,...
    //   args=NAME:TYPE:VARIABLE,...     (VARIABLE "-" for nil)
    //   outputs=KEY:TYPE:VARIABLE,...
    //   events=NAME,...                 (one list= per event follows)
    void add_script_node(Node& node, const Statement& s) {
        uint32_t block = uint32_t(whole(s.option("block", "16"), 1 << 20));
        // A block of 0 still takes one byte, so the slots after it do not get the same offset.
        node.data.push_back(allocate(8, std::string(block ? block : 1, '\0')));
        std::vector<std::string> inputs = items(s.option("inputs"));
        std::string slots;
        std::string descriptors;
        for (const std::string& input : inputs) {
            // Not resolved yet, at a version no resource type has.
            put(slots, uint32_t(0xFFFFFFFEu));
            put(slots, uint32_t(0xFFFFFFFFu));
            // Only the first colon separates the kind, so code may contain more of them. A comma
            // would end the item and is written %2C. Names are decoded like texts, so an
            // underscore in one is written %5F.
            size_t colon = input.find(':');
            std::string kind = input.substr(0, colon);
            std::string text = colon == std::string::npos ? "" : text_of(input.substr(colon + 1));
            if (kind == "global") {
                // A descriptor is a kind byte (0 global, 1 table, 2 code) followed by
                // NUL-terminated text; a table entry has two texts.
                descriptors += '\0' + text + '\0';
            } else if (kind == "table" && text.find('.') != std::string::npos) {
                // Split at the first dot: "table:a.b.c" looks up "b.c" in "a".
                size_t dot = text.find('.');
                descriptors += '\1' + text.substr(0, dot) + '\0' + text.substr(dot + 1) + '\0';
            } else if (kind == "code") {
                descriptors += '\2' + text + '\0';
            } else {
                throw std::invalid_argument("a script input is global:NAME, table:TABLE.NAME or "
                                            "code:TEXT, not '" +
                                            input + "'");
            }
        }
        node.data.push_back(allocate(4, slots));
        // Records the position of the offset word between the two appends; finish() would
        // otherwise leave it relative.
        auto table = [&](uint32_t count, const std::string& bytes) {
            node.data.push_back(count);
            node.table_words.push_back(node.data.size());
            node.data.push_back(add_table(bytes));
        };
        table(uint32_t(inputs.size()), descriptors);
        std::string arguments;
        std::vector<std::string> args = items(s.option("args"));
        for (const std::string& arg : args) {
            std::vector<std::string> parts = typed_item(arg);
            put(arguments, value_type(parts[1]));
            put(arguments, parts[2] == "-" ? 0xFFFFFFFFu : offset_of(parts[2]));
            arguments += parts[0] + '\0';
            // The name has no fixed length, so each record is padded for the next to start on a
            // word. "hp:number:-" takes 12 bytes: type 5, 0xFFFFFFFF, then "hp" with two zeros.
            arguments.resize((arguments.size() + 3) & ~size_t(3), '\0');
        }
        table(uint32_t(args.size()), arguments);
        std::string outputs;
        std::vector<std::string> outs = items(s.option("outputs"));
        for (const std::string& out : outs) {
            std::vector<std::string> parts = typed_item(out);
            put(outputs, value_type(parts[1]));
            put(outputs, parts[2] == "-" ? 0xFFFFFFFFu : offset_of(parts[2]));
            // An output is known by the 32-bit id of its key, not its text, which makes each
            // record three words.
            put(outputs, id32_of(parts[0]));
        }
        table(uint32_t(outs.size()), outputs);
        std::string events;
        std::vector<std::string> names = items(s.option("events"));
        for (const std::string& name : names)
            put(events, id32_of(name));
        table(uint32_t(names.size()), events);
    }

    // Empty pieces are dropped, so a missing option gives no items and a stray comma does no harm.
    static std::vector<std::string> items(const std::string& text, char separator = ',') {
        std::vector<std::string> out;
        for (const std::string& item : split(text, separator)) {
            if (!item.empty())
                out.push_back(item);
        }
        return out;
    }

    static std::vector<std::string> typed_item(const std::string& text) {
        std::vector<std::string> parts = split(text, ':');
        if (parts.size() != 3)
            throw std::invalid_argument("expected NAME:TYPE:VARIABLE, not '" + text + "'");
        return parts;
    }

    // Bytes appended to the graph's tables, word-aligned; the offset among them.
    uint32_t add_table(const std::string& bytes) {
        uint32_t offset = uint32_t(tables_.size());
        tables_ += bytes;
        tables_.resize((tables_.size() + 3) & ~size_t(3), '\0');
        return offset;
    }

    // The binding block of a unit or sub-flow node: send=EVENT,... (the ids of the events it
    // sends), listen=PIN,..., in=INNER:OUTER,... and out=INNER:OUTER,... (an inner graph's
    // variable name and this graph's variable, sized as this graph's).
    void add_bindings(Node& node, const Statement& s) {
        auto table = [&](const std::string& bytes, uint32_t count) {
            node.data.push_back(count);
            node.table_words.push_back(node.data.size());
            node.data.push_back(add_table(bytes));
        };
        std::string sends;
        uint32_t n_send = 0;
        for (const std::string& name : split(s.option("send"), ',')) {
            if (name.empty())
                continue;
            put(sends, id32_of(name));
            ++n_send;
        }
        table(sends, n_send);
        std::string pins;
        uint32_t n_listen = 0;
        for (const std::string& pin : split(s.option("listen"), ',')) {
            if (pin.empty())
                continue;
            put(pins, uint32_t(whole(pin, 0xFFFF)));
            ++n_listen;
        }
        table(pins, n_listen);
        for (const char* key : {"in", "out"}) {
            std::string bindings;
            uint32_t count = 0;
            for (const std::string& pair : split(s.option(key), ',')) {
                if (pair.empty())
                    continue;
                std::vector<std::string> names = split(pair, ':');
                if (names.size() != 2)
                    throw std::invalid_argument("a binding is INNER:OUTER, not '" + pair + "'");
                // Three words for each binding: the id of the inner name, then the offset and the
                // size of the outer variable, which must already be declared.
                put(bindings, id32_of(names[0]));
                put(bindings, offset_of(names[1]));
                put(bindings, size_of(names[1]));
                ++count;
            }
            table(bindings, count);
        }
    }

    uint32_t size_of(const std::string& name) const {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name)
                return sizes_[i];
        }
        throw std::invalid_argument("no variable '" + name + "'");
    }

    // The order of these steps fixes the order of the data words: the given words, the bindings,
    // the script tables and last the target lists. Dependencies are kept apart from the data.
    void add_body(Node& node, Statement& s) {
        if (s.has("deps")) {
            for (const std::string& word : split(s.option("deps"), ','))
                node.dependencies.push_back(uint32_t(whole(word, 0xFFFF)));
        }
        if (s.has("words")) {
            for (const std::string& word : split(s.option("words"), ','))
                add_word(node, word);
        }
        if (has_bindings(s))
            add_bindings(node, s);
        // A script node with a words option has its words written by hand, so the tables are not
        // built for it.
        if (node.type == 17 && !s.has("words"))
            add_script_node(node, s);
        // Every list= option in the order written (options keep only the last value).
        for (const std::string& word : s.all) {
            if (word.rfind("list=", 0) != 0)
                continue;
            std::vector<uint32_t> list;
            std::string targets = word.substr(5);
            if (!targets.empty()) {
                for (const std::string& part : split(targets, ','))
                    list.push_back(target(part));
            }
            // Each list is its count followed by its targets; "list=" with nothing after it gives
            // the single word 0, which keeps the place of an output without targets.
            node.data.push_back(uint32_t(list.size()));
            node.data.insert(node.data.end(), list.begin(), list.end());
        }
        nodes_.push_back(node);
    }

    // Room in the instance data after its header, with its default bytes.
    uint32_t allocate(uint32_t align, const std::string& bytes) {
        instance_.resize((instance_.size() + align - 1) / align * align, '\0');
        uint32_t offset = uint32_t(instance_.size());
        instance_ += bytes;
        return offset;
    }

    std::vector<Node> nodes_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
    std::vector<Variable> variables_;
    std::vector<std::string> names_;
    std::vector<uint32_t> sizes_;
    std::vector<uint32_t> subflows_;
    std::string tables_;
    std::vector<uint32_t> output_list_;
    bool has_output_list_ = false;
    // Starts with the zeroed header, so even a graph without variables has 24 bytes of defaults.
    std::string instance_ = std::string(instance_header_size, '\0');
};

// Reads all statements without laying out the graph; an exception from a bad statement ends the
// reading.
FlowWriter read_flow(const std::string& text) {
    FlowWriter writer;
    for_each_statement(text, [&](Statement& s, int) { writer.statement(s); });
    return writer;
}

} // namespace

FlowGraphBytes flow_graph(const std::string& text) {
    return read_flow(text).finish();
}

// Offsets are final once the statements are read, so finish() is not needed. The result matches
// the graph only if the same text is given to both functions.
uint32_t flow_variable_offset(const std::string& text, const std::string& name) {
    return read_flow(text).offset_of(name);
}

} // namespace korvalin::data_writer
