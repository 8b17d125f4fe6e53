/*
 * Turns the text form of a state machine into the bytes of its resource in two passes. The first
 * reads the text line by line into lists (bones, variables, weight tables, targets, constraints,
 * actor sets) and into layers that hold states; the second fills in missing speed programs and
 * writes it all in a fixed field order. Bones, tables, targets, constraints, variables and actor
 * sets become indices while a line is read, so each must be declared above its use. State names
 * are looked up only while writing, so a transition may point at a state further down its layer.
 */
#include "tools/data_writer/state_machine_writer.h"

#include "tools/data_writer/expression_assembler.h"
#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Written as an index where there is nothing to point at: no mask, no actor set, no initial state.
// For a speed program it only means "not given yet", since finish() replaces it before anything is
// written.
constexpr uint32_t none = 0xFFFFFFFFu;

// target stays a name until bytes() looks it up, since that state may be declared later. event and
// marker are ids already, with marker 0 when the text names none.
struct Transition {
    uint32_t event;
    std::string target;
    float time;
    uint32_t mode;
    uint32_t marker;
};

struct Timed {
    float time;
    uint32_t event;
    uint32_t kind;
};

// words holds all programs of the state end to end; speed and weight_starts are positions in it,
// counted in words, not bytes. cumulative is filled for kind clip (0) only and runs parallel to
// clips.
struct State {
    std::string name;
    uint64_t id = 0;
    uint32_t kind = 1;
    std::vector<uint64_t> clips;
    std::vector<float> cumulative;
    uint32_t random = 0;
    uint8_t loop = 0;
    uint32_t blend = 0;
    std::vector<Transition> transitions;
    std::vector<Timed> timed;
    uint32_t end_event = 0;
    float end_lead = 0.0f;
    std::vector<uint32_t> words;
    std::vector<uint32_t> weight_starts;
    uint32_t speed = none;
    uint32_t root = 0;
    uint32_t mask = none;
    std::vector<uint32_t> constraints;
    uint32_t time_variable = 0;
    uint32_t suppression = 0;
    uint32_t actors = none;
};

struct Layer {
    std::vector<State> states;
    std::string initial;
};

struct ActorLists {
    std::vector<uint32_t> dynamic;
    std::vector<uint32_t> kinematic;
};

// The result is the word's position in names, so the order of each list passed in is the numbering
// of the resource and must not change. The number itself is accepted too: among the four root
// modes both "delta_position" and "2" give 2, while "4" is refused.
uint32_t choice(const std::string& word, std::initializer_list<const char*> names,
                const char* what) {
    uint32_t index = 0;
    for (const char* name : names) {
        if (word == name)
            return index;
        ++index;
    }
    if (!word.empty() && std::all_of(word.begin(), word.end(), ::isdigit))
        return uint32_t(whole(word, names.size() - 1));
    throw std::invalid_argument(std::string("unknown ") + what + " '" + word + "'");
}

// The first match wins, so an entry declared again under the same name is still written but cannot
// be reached by that name.
uint32_t index_of(const std::vector<std::string>& names, const std::string& name,
                  const char* what) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return uint32_t(i);
    throw std::invalid_argument(std::string("no ") + what + " '" + name + "'");
}

// An empty text has to give no items; split() alone would return one empty part, which callers
// would take for a name.
std::vector<std::string> list(const std::string& text) {
    return text.empty() ? std::vector<std::string>{} : split(text, ',');
}

// Joins again what parse_statement() took apart, because an expression has no name: in "speed a *
// 2" the name is "a" and all holds "*" and "2". It reads all, not words, so that parts with "=" in
// them keep their place.
std::string rest_of(const Statement& s) {
    std::string text = s.name;
    for (const std::string& word : s.all)
        text += " " + word;
    return text;
}

class Writer {
public:
    std::string write(const std::string& text) {
        for_each_statement(text, [&](Statement& s, int) { statement(s); });
        // Waits for the last line, because a speed statement may come anywhere after its state.
        // bytes() then finds a real start in every state's speed.
        for (Layer& layer : layers_)
            for (State& state : layer.states)
                finish(state);
        return bytes();
    }

private:
    // The state that speed, weight, transition and timed lines belong to: the last one of the last
    // layer. A new layer line therefore ends the previous state, and such lines are refused until
    // the new layer has a state. Use the reference within one statement only, as adding a state to
    // the layer can move the others.
    State& current_state(const std::string& keyword) {
        if (layers_.empty() || layers_.back().states.empty())
            throw std::invalid_argument(keyword + " before any state");
        return layers_.back().states.back();
    }

    void statement(Statement& s) {
        const std::string& k = s.keyword;
        if (k == "byte_order") {
            // Only remembered here: no bytes are produced until the whole text is read, so this
            // line may stand anywhere, and a later one replaces it.
            order_ = choice(s.name, {"little", "big"}, "byte order") ? ByteOrder::big
                                                                     : ByteOrder::little;
        } else if (k == "bone") {
            s.no_more_words();
            bones_.push_back(s.name);
        } else if (k == "event") {
            s.no_more_words();
            events_.push_back(id32_of(s.name));
        } else if (k == "variable") {
            if (s.words.size() != 1)
                throw std::invalid_argument("variable NAME DEFAULT");
            variables_.push_back(s.name);
            defaults_.push_back(number(s.words[0]));
        } else if (k == "weights") {
            weights(s);
        } else if (k == "target") {
            if (s.words.size() != 3)
                throw std::invalid_argument("target NAME X Y Z");
            // Positions lie in one flat list, three numbers per target, so target i starts at 3 *
            // i. The word count check above keeps both lists in step.
            target_names_.push_back(s.name);
            for (const std::string& word : s.words)
                target_positions_.push_back(number(word));
        } else if (k == "constraint") {
            constraint(s);
        } else if (k == "actors") {
            s.allow({"dynamic", "kinematic"});
            s.no_more_words();
            ActorLists lists;
            for (const std::string& name : list(s.option("dynamic")))
                lists.dynamic.push_back(id32_of(name));
            for (const std::string& name : list(s.option("kinematic")))
                lists.kinematic.push_back(id32_of(name));
            actor_set_names_.push_back(s.name);
            actor_sets_.push_back(lists);
        } else if (k == "layer") {
            // The name slot holds the first word: an option here.
            Statement own = parse_statement("layer - " + rest_of(s));
            // "layer initial=idle" is parsed again as "layer - initial=idle": the dash fills the
            // name slot and initial lands among the options.
            own.allow({"initial"});
            layers_.push_back({{}, own.option("initial")});
        } else if (k == "state") {
            state(s);
        } else if (k == "speed") {
            State& state = current_state(k);
            if (state.speed != none)
                throw std::invalid_argument("a second speed program");
            state.speed = append_program(state, rest_of(s));
        } else if (k == "weight") {
            State& state = current_state(k);
            // Each weight line adds one start, so the order of the lines ties the programs to the
            // clips.
            state.weight_starts.push_back(append_program(state, rest_of(s)));
        } else if (k == "transition") {
            s.allow({"time", "mode", "marker"});
            if (s.words.size() != 1)
                throw std::invalid_argument("transition EVENT TARGET");
            current_state(k).transitions.push_back(
                {id32_of(s.name), s.words[0], s.number("time", 0.0f),
                 choice(s.option("mode", "immediate"),
                        {"immediate", "at_end", "sync_nearest", "next_marker", "keep_phase",
                         "keep_phase_end"},
                        "transition mode"),
                 s.has("marker") ? id32_of(s.option("marker")) : 0});
        } else if (k == "timed") {
            s.allow({"kind"});
            if (s.words.size() != 1)
                throw std::invalid_argument("timed TIME EVENT");
            current_state(k).timed.push_back(
                {number(s.name), id32_of(s.words[0]),
                 choice(s.option("kind", "emit"), {"emit", "trigger", "exit", "enter"},
                        "timed event kind")});
        } else {
            throw std::invalid_argument("unknown statement '" + k + "'");
        }
    }

    // The table gets one entry per bone known at this point, so the bone lines must come first.
    // With bones hip, spine and arm, "weights upper arm=1 rest=0.5" gives 0.5, 0.5, 1.
    void weights(const Statement& s) {
        std::vector<float> table(bones_.size(), s.number("rest", 0.0f));
        for (const auto& [key, value] : s.options) {
            if (key == "rest")
                continue;
            table[index_of(bones_, key, "bone")] = number(value);
        }
        s.no_more_words();
        table_names_.push_back(s.name);
        tables_.push_back(table);
    }

    // The record is kept as the words to be written: kind, table index, target index and, for aim,
    // the reference bone. A position constraint thus takes 12 bytes and an aim constraint 16;
    // constraint_table() works out its offsets from these lengths.
    void constraint(Statement& s) {
        s.allow({"weights", "target", "reference"});
        if (s.words.size() != 1)
            throw std::invalid_argument("constraint NAME position|aim ...");
        uint32_t kind = choice(s.words[0], {"position", "aim"}, "constraint kind");
        std::vector<uint32_t> record{kind, index_of(table_names_, s.option("weights"), "weights"),
                                     index_of(target_names_, s.option("target"), "target")};
        if (kind == 1)
            record.push_back(index_of(bones_, s.option("reference"), "bone"));
        else if (s.has("reference"))
            throw std::invalid_argument("a position constraint has no reference bone");
        constraint_names_.push_back(s.name);
        constraints_.push_back(record);
    }

    void state(Statement& s) {
        s.allow({"kind", "clips", "chances", "random", "blend", "end_event", "end_lead", "root",
                 "mask", "constraints", "time", "suppress", "actors", "id"});
        if (layers_.empty())
            throw std::invalid_argument("a state before any layer");
        State state;
        state.name = s.name;
        // The bare word "loop" has to be taken out before no_more_words(), which would refuse it
        // as left over.
        state.loop = s.flag("loop") ? 1 : 0;
        s.no_more_words();
        for (const std::string& clip : list(s.option("clips")))
            state.clips.push_back(id_of(clip));
        // Naming clips is enough to make a clip state; without them the default is none. An
        // explicit kind overrides both.
        state.kind = choice(s.option("kind", state.clips.empty() ? "none" : "clip"),
                            {"clip", "none", "blend_set", "driven", "physics"}, "state kind");
        std::vector<std::string> chances = list(s.option("chances"));
        if (!chances.empty() && chances.size() != state.clips.size())
            throw std::invalid_argument("one chance per clip");
        float sum = 0.0f;
        // Stores running sums, not the chances themselves: 0.25, 0.25, 0.5 become 0.25, 0.5, 1,
        // and four clips without chances give 0.25, 0.5, 0.75, 1. Other kinds keep their clips but
        // get no sums.
        for (size_t i = 0; i < state.clips.size() && state.kind == 0; ++i) {
            sum += chances.empty() ? 1.0f / float(state.clips.size()) : number(chances[i]);
            state.cumulative.push_back(sum);
        }
        state.random =
            choice(s.option("random", "enter"), {"enter", "loop", "no_repeat"}, "random mode");
        state.blend = choice(s.option("blend", "normal"), {"normal", "offset"}, "blend mode");
        state.end_event = s.has("end_event") ? id32_of(s.option("end_event")) : 0;
        state.end_lead = s.number("end_lead", 0.0f);
        state.root =
            choice(s.option("root", "ignore"),
                   {"ignore", "delta_transform", "delta_position", "delta_rotation"}, "root mode");
        if (s.has("mask"))
            state.mask = index_of(table_names_, s.option("mask"), "weights");
        for (const std::string& name : list(s.option("constraints")))
            state.constraints.push_back(index_of(constraint_names_, name, "constraint"));
        if (s.has("time"))
            state.time_variable = index_of(variables_, s.option("time"), "variable");
        // Each listed number sets one bit of the mask: "1,3" gives 2 + 8 = 10. The limit of 31
        // keeps the shift inside 32 bits.
        for (const std::string& bit : list(s.option("suppress")))
            state.suppression |= 1u << (whole(bit, 31));
        if (s.has("actors"))
            state.actors = index_of(actor_set_names_, s.option("actors"), "actor set");
        // id= replaces only the id that is written; transitions and initial still find the state
        // by its name.
        state.id = s.has("id") ? whole(s.option("id"), UINT64_MAX) : id_of(s.name);
        layers_.back().states.push_back(state);
    }

    // Returns where the new program starts in the state's shared words. If the first weight
    // program takes three words, it starts at 0 and the next program at 3. Only variables declared
    // so far are passed to the assembler.
    uint32_t append_program(State& state, const std::string& text) {
        uint32_t start = uint32_t(state.words.size());
        for (uint32_t word : assemble_expression(text, variables_))
            state.words.push_back(word);
        return start;
    }

    // Gives a state without a speed line a two-word program for the constant 1, placed after its
    // weight programs so that their starts stay valid.
    void finish(State& state) {
        if (state.speed == none) {
            state.speed = uint32_t(state.words.size());
            state.words.push_back(float_bits(1.0f));
            state.words.push_back(0x7FA00000u);
        }
    }

    void u32(std::string& out, uint32_t v) const { put(out, v, order_); }
    void f32(std::string& out, float v) const { put(out, v, order_); }
    // A list is its element count followed by the elements at their own width, so 64-bit clip ids
    // take eight bytes each.
    template <class T> void words(std::string& out, const std::vector<T>& values) const {
        u32(out, uint32_t(values.size()));
        for (T v : values)
            put(out, v, order_);
    }

    // Looks in one layer only, so a transition or initial cannot name a state of another layer. Of
    // two states with the same name the first is found.
    uint32_t state_index(const Layer& layer, const std::string& name) const {
        for (size_t i = 0; i < layer.states.size(); ++i)
            if (layer.states[i].name == name)
                return uint32_t(i);
        throw std::invalid_argument("no state '" + name + "' in its layer");
    }

    // The order of these calls is the layout of the resource: fields carry no tags, so one moved,
    // added or dropped shifts all that follows.
    std::string bytes() const {
        std::string out;
        u32(out, uint32_t(layers_.size()));
        for (const Layer& layer : layers_) {
            u32(out, uint32_t(layer.states.size()));
            for (const State& s : layer.states) {
                put(out, s.id, order_);
                u32(out, s.kind);
                words(out, s.clips);
                words(out, s.cumulative);
                u32(out, s.random);
                out.push_back(char(s.loop));
                u32(out, s.blend);
                u32(out, uint32_t(s.transitions.size()));
                for (const Transition& t : s.transitions) {
                    u32(out, t.event);
                    u32(out, state_index(layer, t.target));
                    f32(out, t.time);
                    u32(out, t.mode);
                    u32(out, t.marker);
                }
                std::vector<Timed> timed = s.timed;
                // The sort is stable so that events at the same time keep their order in the text:
                // 0.5 A, 0.2 B, 0.5 C are written as B, A, C.
                std::stable_sort(timed.begin(), timed.end(),
                                 [](const Timed& a, const Timed& b) { return a.time < b.time; });
                u32(out, uint32_t(timed.size()));
                for (const Timed& t : timed) {
                    f32(out, t.time);
                    u32(out, t.event);
                    u32(out, t.kind);
                }
                u32(out, s.end_event);
                f32(out, s.end_lead);
                words(out, s.words);
                words(out, s.weight_starts);
                u32(out, s.speed);
                u32(out, s.root);
                u32(out, s.mask);
                words(out, s.constraints);
                u32(out, s.time_variable);
                u32(out, s.suppression);
                u32(out, s.actors);
            }
            u32(out, layer.initial.empty() ? none : state_index(layer, layer.initial));
        }
        // Sorted by id with duplicates dropped, so an event may be declared twice. Only event
        // lines feed this list; events named by transitions or timed lines are not added.
        std::vector<uint32_t> events = events_;
        std::sort(events.begin(), events.end());
        events.erase(std::unique(events.begin(), events.end()), events.end());
        words(out, events);
        // Unlike the events, these stay in declaration order, because a state's time_variable is a
        // position in this list and the defaults written next run parallel to it.
        std::vector<uint32_t> names;
        for (const std::string& name : variables_)
            names.push_back(id32_of(name));
        words(out, names);
        words(out, defaults_);
        u32(out, uint32_t(tables_.size()));
        for (const std::vector<float>& table : tables_)
            words(out, table);
        names.clear();
        for (const std::string& name : target_names_)
            names.push_back(id32_of(name));
        words(out, names);
        // Counts targets, not numbers: three floats follow for each.
        u32(out, uint32_t(target_names_.size()));
        for (float v : target_positions_)
            f32(out, v);
        std::string table = constraint_table();
        // The table goes in as a block with its size in bytes in front; without constraints that
        // size is 0 and nothing follows.
        u32(out, uint32_t(table.size()));
        out += table;
        u32(out, uint32_t(actor_sets_.size()));
        for (const ActorLists& set : actor_sets_) {
            words(out, set.dynamic);
            words(out, set.kinematic);
        }
        return out;
    }

    // Always little-endian: the table is bytes that no archive swaps.
    std::string constraint_table() const {
        if (constraints_.empty())
            return {};
        std::string table;
        put(table, uint32_t(constraints_.size()));
        // Offsets count from the start of the table, past the count and the offset list itself.
        // For a position and an aim constraint they are 4 + 8 = 12 and 12 + 12 = 24, and the table
        // ends at 40.
        uint32_t offset = 4 + 4 * uint32_t(constraints_.size());
        for (const std::vector<uint32_t>& record : constraints_) {
            put(table, offset);
            offset += 4 * uint32_t(record.size());
        }
        for (const std::vector<uint32_t>& record : constraints_)
            for (uint32_t word : record)
                put(table, word);
        return table;
    }

    ByteOrder order_ = ByteOrder::little;
    // An entry's position in these lists is the index written, so entries are only ever appended,
    // and a name list grows together with its data list. bones_ is not written itself: it sizes
    // the weight tables and numbers the reference bones.
    std::vector<std::string> bones_;
    std::vector<uint32_t> events_;
    std::vector<std::string> variables_;
    std::vector<float> defaults_;
    std::vector<std::string> table_names_;
    std::vector<std::vector<float>> tables_;
    std::vector<std::string> target_names_;
    std::vector<float> target_positions_;
    std::vector<std::string> constraint_names_;
    std::vector<std::vector<uint32_t>> constraints_;
    std::vector<std::string> actor_set_names_;
    std::vector<ActorLists> actor_sets_;
    std::vector<Layer> layers_;
};

} // namespace

std::string write_state_machine(const std::string& text) {
    return Writer().write(text);
}

} // namespace korvalin::data_writer
