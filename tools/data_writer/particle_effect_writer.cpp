/*
 * Turns a line-by-line text description of a particle effect into the bytes of its compiled form.
 * write_particle_effect first reads the statements into Component and Visualizer values, then
 * writes a header, the variables and one block per component. Each spawn, update or render line is
 * encoded as soon as it is read, by raw words or through an operation table, so the channels,
 * variables and elements it names must stand earlier in the text. The component's own options are
 * resolved only while its block is written, so they may name channels declared after it. Malformed
 * input ends in an exception, and no partial result is returned.
 */
#include "tools/data_writer/particle_effect_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"
#include "tools/data_writer/vector_field_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Written for an absent channel, and also for an absent vertex offset or effect variable, because
// 0 is a valid offset and a valid index.
constexpr uint32_t no_channel = 0xFFFFFFFFu;
// Bytes per vertex element, indexed by the format number of an element statement. The eighteen
// entries are why that statement passes 17 as its limit. Adding a format means changing both.
constexpr uint32_t format_sizes[] = {4, 8, 12, 16, 4, 2, 4, 6, 8, 4, 8, 12, 16, 4, 2, 4, 6, 8};
// The position in this list is the number written for the semantic, so TEXCOORD is written as 4.
// Reordering the entries would change the output.
constexpr const char* semantics[] = {"POSITION", "NORMAL", "TANGENT",      "BINORMAL",
                                     "TEXCOORD", "COLOR",  "BLENDINDICES", "BLENDWEIGHTS"};
// Fixed record sizes of the three visualizer kinds, and where their output size lies.
constexpr uint32_t record_sizes[] = {232, 252, 248};
// The fixed part of a component block: the 49 words component_bytes_of puts before the programs,
// 49 * 4 = 196. The program offsets start from this value, so a field added there must be counted
// here too.
constexpr uint32_t component_bytes = 196;

// A statement's words as plain words and KEY=VALUE options.
struct Words {
    std::vector<std::string> plain;
    std::map<std::string, std::string> options;

    // The split is at the first '=', so a value may itself contain '='. A word that starts with
    // '=' stays plain, and of two options with the same key the later one wins.
    explicit Words(const std::vector<std::string>& words) {
        for (const std::string& word : words) {
            size_t equals = word.find('=');
            if (equals == std::string::npos || equals == 0)
                plain.push_back(word);
            else
                options[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    // Rejects an option whose key is not in keys and a plain word that is not in flags. Statements
    // call it right after parsing, so a misspelt option fails there instead of silently leaving a
    // default in place.
    void allow(std::initializer_list<const char*> keys, std::initializer_list<const char*> flags) {
        for (const auto& option : options) {
            if (std::find_if(keys.begin(), keys.end(),
                             [&](const char* key) { return option.first == key; }) == keys.end())
                throw std::invalid_argument("unknown option '" + option.first + "'");
        }
        for (const std::string& word : plain) {
            if (std::find_if(flags.begin(), flags.end(),
                             [&](const char* flag) { return word == flag; }) == flags.end())
                throw std::invalid_argument("unexpected '" + word + "'");
        }
    }
    bool flag(const char* word) const {
        return std::find(plain.begin(), plain.end(), word) != plain.end();
    }
    // The pointer leads into the options map, so it is good only while this Words lives and the
    // entry stays. Null means the option was not given, which callers use to tell absence from an
    // explicit zero.
    const std::string* option(const char* key) const {
        auto found = options.find(key);
        return found == options.end() ? nullptr : &found->second;
    }
    uint32_t whole_option(const char* key, uint32_t otherwise) const {
        const std::string* value = option(key);
        return value ? uint32_t(whole(*value, UINT32_MAX)) : otherwise;
    }
    float number_option(const char* key, float otherwise) const {
        const std::string* value = option(key);
        return value ? number(*value) : otherwise;
    }
    // count numbers separated by commas; zeros when absent.
    std::vector<float> numbers_option(const char* key, size_t count) const {
        std::vector<float> values(count, 0.0f);
        if (const std::string* value = option(key)) {
            std::vector<std::string> parts = split(*value, ',');
            // A list that is too short or too long is an error and is never padded. Only a missing
            // option gives zeros.
            if (parts.size() != count)
                throw std::invalid_argument(std::string(key) + " takes " + std::to_string(count) +
                                            " numbers");
            for (size_t i = 0; i < count; ++i)
                values[i] = number(parts[i]);
        }
        return values;
    }
};

// One instruction stream: the number of instructions and their encoded bytes, which the statements
// extend together.
struct Program {
    uint32_t steps = 0;
    std::string bytes;
};

struct Visualizer {
    // 0 is a billboard, 1 a light and 2 a mesh. The value also indexes record_sizes and is written
    // in front of the record.
    uint32_t kind = 0;
    Words words{{}};
    // Five words per element in output order: semantic, format, semantic index, stream, flags.
    // Code below reads them by position, [0], [1] and [2].
    std::vector<std::array<uint32_t, 5>> elements;
    Program render;
    uint32_t scratch = 0; // what the named RENDER instructions' states take per particle
};

// An UPDATE instruction's state in the working area: its bytes, and for a height grid the grid's
// resolution (the grid follows its pointer).
struct State {
    uint32_t bytes;
    // Taken from the instruction's resolution operand for height_grid_collision and 0 for the
    // other operations that keep state.
    uint32_t grid_n;
};

struct Component {
    Words words{{}};
    // Name and size in bytes, in declaration order. A channel's offset is the sum of the sizes
    // before it, so with sizes 16, 4, 16 the third channel lies at 20.
    std::vector<std::pair<std::string, uint32_t>> channels;
    Program spawn, update;
    // Filled in the order of the named UPDATE instructions, which working_bytes depends on. Raw
    // update words add nothing here.
    std::vector<State> states;
    std::vector<Visualizer> visualizers;
};

// Opcodes by name, with their operands in block order: v a vector channel, f a 4-byte channel, c
// a channel of either size (its element size follows it in the block), o a vector channel or
// none, g a 4-byte channel or none, n a number, w four numbers separated by commas, i a whole
// number that may be negative, u a whole number, k a component index, x an effect variable by
// name or none, X an effect variable by name, b a flag (0 or 1), l two flags separated by a comma
// (the first two bytes of one word), h a name's id or none (0), C a curve, V a vector curve, p ten
// bursts, e a vertex offset (an element of the visualizer or a byte offset), E a vertex offset or
// none, a a 32-bit value (a whole number, or a number with a point as its f32 bits); then what
// follows the fixed operands (points, matrices, an embedded program). state is the bytes an
// UPDATE instruction keeps in the working area.
struct Operation {
    const char* name;
    uint32_t opcode;
    const char* operands;
    uint32_t state = 0;
};

// Lookup goes by name, so the order of entries does not matter, but opcodes are unique only within
// one table: 13 is point_list_position here and height_grid_collision among the update operations.
constexpr Operation spawn_operations[] = {
    {"clear", 0, "c"},
    {"random_float", 1, "fnn"},
    {"cone_velocity", 2, "vnnnnnnn"},
    {"sphere_position", 3, "vnn"},
    {"box_position", 4, "vnnnnnn"},
    {"random_integer", 5, "fiin"},
    {"inherit_velocity", 6, "v"},
    {"copy", 7, "cc"},
    {"box_velocity", 8, "vnnnnnn"},
    {"random_axes", 9, "vvnnnnnn"},
    {"random_direction", 10, "vnnnnnn"},
    {"cylinder_position", 11, "vnnnnnnxxx"},
    {"cylindrical_velocity", 12, "vvnnnnnn"},
    {"point_list_position", 13, "vnnnn"},
    {"skinned_point_position", 14, "vnnnn"},
    {"set_u32", 15, "fu"},
    {"set_vector", 16, "vnnn"},
    {"vector_field", 17, ""},
};

// These three repeat opcodes from the tables and must change with them. instruction and
// write_particle_effect use them to pick out the operations that need special handling.
constexpr uint32_t spawn_vector_field = 17;
constexpr uint32_t update_vector_field = 26;
constexpr uint32_t update_height_grid = 13;

// The fourth field is the state size. An entry with a nonzero one makes the update statement
// record a State, which enlarges the component's working area.
constexpr Operation update_operations[] = {
    {"age", 0, "ff"},
    {"integrate", 1, "vv"},
    {"integrate_over_life", 2, "vvffCbx"},
    {"accelerate", 3, "vnnn"},
    {"animate_frame", 4, "fffuuln"},
    {"add_over_life", 5, "ffffC"},
    {"ground_bounce", 6, "vvnnn"},
    {"emit_over_time", 7, "vfnkvn"},
    {"emit_over_distance", 8, "vvnkvn"},
    {"wind", 9, "vffnwwnnnnC", 8},
    {"wrap_box", 10, "vnnnnnn"},
    {"emit_rate", 11, "nnCk", 12},
    {"emit_bursts", 12, "pk", 8},
    {"height_grid_collision", 13, "vvfnnnnun", 8},
    {"rest_aging", 14, "ffvnnnn"},
    {"debug_lines", 15, "vv"},
    {"follow_emitter", 16, "vooo", 68},
    {"beam", 17, "vvfXX"},
    {"variable_component", 18, "fXu"},
    {"multiply", 19, "ff"},
    {"orbit", 20, "vvffffCb"},
    {"raycast_collision", 21, "vvvfuhn"},
    {"plane_collision", 22, "vvvfgfunnbukn"},
    {"integrate_float", 23, "ff"},
    {"sample_vector_field", 24, "vvh"},
    {"wander", 25, "vvnnn"},
    {"vector_field", 26, ""},
};

constexpr Operation render_operations[] = {
    {"write_vector", 0, "ve"},       {"write_constant_at", 1, "aeu"},
    {"write_constant", 2, "ae"},     {"size_over_life", 3, "fffeCbu"},
    {"frame_pair", 4, "feuuu"},      {"packed_color", 5, "ffCVebg"},
    {"write_float_at", 6, "feu"},    {"velocity_angle", 7, "ve"},
    {"write_floor", 8, "fe"},        {"distance_fade", 9, "vEEnnnn"},
    {"cull_invisible", 10, "EE"},    {"stretch_by_speed", 11, "vennnn"},
    {"velocity_axes", 12, "veenuu"}, {"write_direction", 13, "ve"},
    {"aspect", 14, "eeb"},           {"float_color", 15, "ffCVebg"},
    {"rotate_axes", 16, "eeennn"},
};

// Has to match the table entry above. The render statement uses it to find the instruction whose
// operands name scratch offsets.
constexpr uint32_t render_velocity_axes = 12;

Program program(const std::vector<std::string>& words) {
    if (words.empty())
        throw std::invalid_argument("a program takes its step count");
    Program result;
    // The step count is taken as given, since the raw words are not decoded to count instructions.
    result.steps = uint32_t(whole(words[0], UINT32_MAX));
    std::string digits;
    // The remaining words are joined before decoding, so the hex digits may be broken by spaces at
    // any point, even inside a 32-bit word.
    for (size_t i = 1; i < words.size(); ++i)
        digits += words[i];
    result.bytes = from_hex(digits);
    if (result.bytes.size() % 4 != 0)
        throw std::invalid_argument("a program is whole 32-bit words");
    return result;
}

uint32_t channel_offset(const Component& component, const char* key) {
    const std::string* name = component.words.option(key);
    // A missing option is allowed and gives no_channel, while an option that names an undeclared
    // channel is an error.
    if (!name)
        return no_channel;
    uint32_t offset = 0;
    for (const auto& [channel, size] : component.channels) {
        if (channel == *name)
            return offset;
        offset += size;
    }
    throw std::invalid_argument(std::string(key) + " names no channel '" + *name + "'");
}

// The offset and element size of a channel of the component by name.
std::pair<uint32_t, uint32_t> named_channel(const Component& component, const std::string& name) {
    // Offsets add up as in channel_offset, but here the name comes from an instruction's operand
    // and the size is returned with it so that the caller can check the operand's kind. Of two
    // channels with the same name the first is found.
    uint32_t offset = 0;
    for (const auto& [channel, size] : component.channels) {
        if (channel == name)
            return {offset, size};
        offset += size;
    }
    throw std::invalid_argument("no channel '" + name + "'");
}

std::vector<float> numbers_of(const std::string& word, size_t count, const char* what) {
    std::vector<std::string> parts = split(word, ',');
    if (parts.size() != count)
        throw std::invalid_argument(std::string(what) + " takes " + std::to_string(count) +
                                    " numbers separated by commas");
    std::vector<float> values;
    for (const std::string& part : parts)
        values.push_back(number(part));
    return values;
}

// Ten key times then ten values of width numbers from keys TIME:VALUE (or TIME:X:Y:Z for width
// 3) separated by commas, times ascending; the last key fills the slots after it, which keeps the
// curve at its last value.
void put_curve(std::string& out, const std::string& word, size_t width = 1) {
    const char* form = width == 1 ? "TIME:VALUE" : "TIME:X:Y:Z";
    std::vector<std::string> keys = split(word, ',');
    if (keys.empty() || keys.size() > 10)
        throw std::invalid_argument(std::string("a curve takes one to ten keys ") + form);
    std::vector<float> times, values;
    for (const std::string& key : keys) {
        std::vector<std::string> parts = split(key, ':');
        if (parts.size() != 1 + width)
            throw std::invalid_argument(std::string("a curve key is ") + form + ", not '" + key +
                                        "'");
        times.push_back(number(parts[0]));
        for (size_t i = 1; i <= width; ++i)
            values.push_back(number(parts[i]));
        // Equal neighbouring times pass, so 0:1,0.5:1,0.5:0 is accepted and gives a jump at 0.5.
        if (times.size() > 1 && times.back() < times[times.size() - 2])
            throw std::invalid_argument("curve key times must ascend");
    }
    while (times.size() < 10) {
        times.push_back(times.back());
        values.insert(values.end(), values.end() - width, values.end());
    }
    // The ten times come first as a block and the values follow, not pairs as in the text. That
    // makes 80 bytes for width 1 and 160 for width 3.
    for (float value : times)
        put(out, value);
    for (float value : values)
        put(out, value);
}

// A vertex offset: a byte offset, or the offset of the visualizer's element named by its semantic
// and, after it, its semantic index (COLOR, TEXCOORD1), declared before the instruction.
uint32_t vertex_offset(const Visualizer* visualizer, const std::string& word) {
    // A leading digit marks a plain byte offset. No semantic name starts with a digit, so the two
    // forms cannot be confused.
    if (!word.empty() && std::isdigit(uint8_t(word[0])))
        return uint32_t(whole(word, UINT32_MAX));
    // Splits the name from its index: TEXCOORD1 gives TEXCOORD and 1, and COLOR has no digits and
    // gets index 0.
    size_t digits = word.find_first_of("0123456789");
    std::string name = word.substr(0, digits);
    uint32_t index =
        digits == std::string::npos ? 0 : uint32_t(whole(word.substr(digits), UINT32_MAX));
    auto semantic = std::find(std::begin(semantics), std::end(semantics), name);
    uint32_t offset = 0;
    for (const auto& element : visualizer->elements) {
        if (semantic != std::end(semantics) &&
            element[0] == uint32_t(semantic - std::begin(semantics)) && element[2] == index)
            return offset;
        // Elements are packed in declaration order whatever their stream. With POSITION in format
        // 2 (12 bytes) and COLOR in format 4 (4 bytes) declared first, an element after them lies
        // at 16.
        offset += format_sizes[element[1]];
    }
    throw std::invalid_argument("no element '" + word + "' declared before");
}

// A whole number as it stands, or a number with a point or an exponent as its f32 bits.
uint32_t value_bits(const std::string& word) {
    // The point decides the meaning: 1 is written as the integer 1, but 1.0 as 0x3F800000. The 0x
    // test keeps a hexadecimal word such as 0x1E from being taken for a number with an exponent.
    if (word.find_first_of(".eE") == std::string::npos || word.rfind("0x", 0) == 0)
        return uint32_t(whole(word, UINT32_MAX));
    float value = number(word);
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// Ten bursts {time, count} from TIME:COUNT separated by commas; the slots after them never fire.
void put_bursts(std::string& out, const std::string& word) {
    std::vector<std::string> bursts = split(word, ',');
    if (bursts.size() > 10)
        throw std::invalid_argument("at most ten bursts");
    // Ten slots of 8 bytes are written however many bursts are given, 80 bytes in all. 0:5,1.5:10
    // gives {0, 5}, {1.5, 10} and then eight fillers.
    for (size_t i = 0; i < 10; ++i) {
        if (i >= bursts.size()) {
            put(out, std::numeric_limits<float>::infinity());
            put<uint32_t>(out, 0);
            continue;
        }
        std::vector<std::string> parts = split(bursts[i], ':');
        if (parts.size() != 2)
            throw std::invalid_argument("a burst is TIME:COUNT, not '" + bursts[i] + "'");
        put(out, number(parts[0]));
        put(out, uint32_t(whole(parts[1], UINT32_MAX)));
    }
}

uint32_t flag_of(const std::string& word) {
    return uint32_t(whole(word, 1));
}

// One instruction from its name and operands, looked up in table (kind names it in messages):
// points are words of six numbers (position, normal) for point_list_position, and of eight
// (position, normal, matrix index, node index) then matrices of sixteen for
// skinned_point_position; vector_field takes its channels, then ":" and its program's lines
// separated by ";". A RENDER instruction names vertex fields among the visualizer's elements.
template <size_t N>
std::string instruction(const Operation (&table)[N], const char* kind, const Component& component,
                        const std::vector<std::string>& variables,
                        const std::vector<std::string>& words, const Operation*& found,
                        const Visualizer* visualizer = nullptr) {
    // words must not be empty, because words[0] is read at once; the callers check this first.
    // found is set before any operand is read, and the caller uses it afterwards to account for
    // state.
    const Operation* operation = nullptr;
    for (const Operation& candidate : table) {
        if (words[0] == candidate.name)
            operation = &candidate;
    }
    if (!operation)
        throw std::invalid_argument(std::string("unknown ") + kind + " operation '" + words[0] +
                                    "'");
    found = operation;
    // The table is recognised by its address, because the three tables reuse the same opcode
    // numbers and an opcode alone does not tell which operation is meant.
    const bool spawn = &table[0] == &spawn_operations[0];
    std::string out;
    put(out, operation->opcode);
    // vector_field has an empty operand string, so this branch has to return before the general
    // path, where fixed - 1 would wrap around for zero operands.
    if (!visualizer && operation->opcode == (spawn ? spawn_vector_field : update_vector_field)) {
        // The colon must stand as a word of its own, and so must each ';' after it, since whole
        // words are compared.
        auto colon = std::find(words.begin(), words.end(), ":");
        if (colon == words.end())
            throw std::invalid_argument("vector_field takes its channels, ':' and a program");
        std::vector<uint32_t> offsets;
        for (auto word = words.begin() + 1; word != colon; ++word) {
            auto [offset, size] = named_channel(component, *word);
            if (size != 16)
                throw std::invalid_argument("vector_field channel '" + *word + "' is not a vector");
            offsets.push_back(offset);
        }
        // Rebuilds the program as lines of text for write_vector_field: the words a b ; c become "
        // a b", a line break and " c".
        std::string text;
        for (auto word = colon + 1; word != words.end(); ++word)
            text += *word == ";" ? "\n" : " " + *word;
        std::string blob = write_vector_field(text, uint32_t(offsets.size()));
        // With the opcode, the part before the blob is 76 bytes: the count, sixteen offset slots
        // and the blob's size. Unused slots hold 0, which is also a valid offset, so only the
        // count tells which slots are in use.
        put(out, uint32_t(offsets.size()));
        for (size_t i = 0; i < 16; ++i)
            put(out, i < offsets.size() ? offsets[i] : 0u);
        put(out, uint32_t(blob.size()));
        return out + blob;
    }
    // One letter stands for one word of text, but not for one word of output: n writes 4 bytes, w
    // 16, and C and p 80 each. Byte positions in an instruction must therefore be worked out from
    // its letters.
    size_t fixed = std::strlen(operation->operands);
    if (words.size() < fixed + 1)
        throw std::invalid_argument(std::string(operation->name) + " takes " +
                                    std::to_string(fixed) + " operands");
    uint32_t element_size = 0;
    for (size_t i = 0; i < fixed; ++i) {
        const std::string& word = words[i + 1];
        char field = operation->operands[i];
        // Tested before the channel and vertex branches, so none is never looked up as a name for
        // these three letters. The x and h operands deal with none in their own branches, and h
        // writes 0 for it.
        if ((field == 'o' || field == 'g' || field == 'E') && word == "none") {
            put(out, no_channel);
        } else if (field == 'e' || field == 'E') {
            put(out, vertex_offset(visualizer, word));
        } else if (field == 'a') {
            put(out, value_bits(word));
        } else if (field == 'V') {
            put_curve(out, word, 3);
        } else if (field == 'v' || field == 'f' || field == 'c' || field == 'o' || field == 'g') {
            auto [offset, size] = named_channel(component, word);
            // A vector channel has 16 bytes per particle and a float channel 4. The check catches
            // swapped operands, which would otherwise give a valid offset to data of the wrong
            // kind.
            if (((field == 'v' || field == 'o') && size != 16) ||
                ((field == 'f' || field == 'g') && size != 4))
                throw std::invalid_argument("channel '" + word + "' has elements of " +
                                            std::to_string(size) + " bytes");
            // Only c operands are compared with each other, as in copy, where one element size is
            // written for both channels.
            if (field == 'c' && element_size != 0 && size != element_size)
                throw std::invalid_argument("channels of different sizes");
            element_size = size;
            put(out, offset);
        } else if (field == 'n') {
            put(out, number(word));
        } else if (field == 'w') {
            for (float value : numbers_of(word, 4, "this operand"))
                put(out, value);
        } else if (field == 'i') {
            // Negative numbers are stored in two's complement, so -1 becomes 0xFFFFFFFF.
            put(out, uint32_t(int32_t(std::stol(word))));
        } else if (field == 'u' || field == 'k') {
            put(out, uint32_t(whole(word, UINT32_MAX)));
        } else if (field == 'b') {
            put(out, flag_of(word));
        } else if (field == 'l') {
            std::vector<std::string> flags = split(word, ',');
            if (flags.size() != 2)
                throw std::invalid_argument("two flags separated by a comma, not '" + word + "'");
            put(out, flag_of(flags[0]) | flag_of(flags[1]) << 8);
        } else if (field == 'h') {
            put(out, word == "none" ? 0u : id32_of(word));
        } else if (field == 'C') {
            put_curve(out, word);
        } else if (field == 'p') {
            put_bursts(out, word);
        } else {
            // This found is a local iterator that hides the output parameter of the same name,
            // which was already set above. The number written is the variable's position in
            // declaration order, starting at 0.
            auto found = std::find(variables.begin(), variables.end(), word);
            if ((field == 'X' || word != "none") && found == variables.end())
                throw std::invalid_argument("no variable '" + word + "'");
            put(out, word == "none" ? no_channel : uint32_t(found - variables.begin()));
        }
    }
    // Gives clear and copy their element size after the offsets. A copy between two 16-byte
    // channels is thus opcode, offset, offset, 16.
    if (operation->operands[fixed - 1] == 'c')
        put(out, element_size);
    // Words left over after the fixed operands. Only the two spawn operations that take points
    // accept them.
    std::vector<std::string> rest(words.begin() + 1 + fixed, words.end());
    if (!spawn) {
        if (!rest.empty())
            throw std::invalid_argument(std::string(operation->name) + " takes " +
                                        std::to_string(fixed) + " operands");
        return out;
    }
    // The literal opcodes 13 and 14 are spawn opcodes. Update and render instructions have
    // returned above, so their own 13 and 14 do not reach this test.
    if (operation->opcode == 13) {
        put(out, uint32_t(rest.size()));
        for (const std::string& point : rest)
            for (float value : numbers_of(point, 6, "a point"))
                put(out, value);
    } else if (operation->opcode == 14) {
        std::string points, matrices;
        uint32_t count = 0;
        for (const std::string& word : rest) {
            // The number of values tells the two kinds of word apart: sixteen make a matrix and
            // eight a point.
            if (split(word, ',').size() == 16) {
                for (float value : numbers_of(word, 16, "a matrix"))
                    put(matrices, value);
                continue;
            }
            std::vector<std::string> parts = split(word, ',');
            // A point after the first matrix is refused, because points and matrices are gathered
            // in separate blocks and the text has to follow the same order.
            if (parts.size() != 8 || !matrices.empty())
                throw std::invalid_argument("points of eight numbers come before matrices");
            for (size_t i = 0; i < 6; ++i)
                put(points, number(parts[i]));
            put(points, uint32_t(whole(parts[6], UINT32_MAX)));
            put(points, uint32_t(whole(parts[7], UINT32_MAX)));
            ++count;
        }
        // 40 is the five operand words plus the five words put here, so the offsets count from the
        // word after the opcode, not from the opcode. A point takes 32 bytes and a matrix 64: two
        // points and one matrix give 2, 40, 0, 104, 168.
        const uint32_t header = 40;
        put(out, count);
        put(out, header);
        put<uint32_t>(out, 0);
        put(out, header + uint32_t(points.size()));
        put(out, header + uint32_t(points.size() + matrices.size()));
        out += points + matrices;
    } else if (!rest.empty()) {
        throw std::invalid_argument(std::string(operation->name) + " takes " +
                                    std::to_string(fixed) + " operands");
    }
    return out;
}

void put_elements(std::string& out, const Visualizer& visualizer) {
    put<uint32_t>(out, uint32_t(visualizer.elements.size()));
    // Ten slots are written whatever the count, with zeros in the unused ones. That keeps this
    // part at 204 bytes, which the values in record_sizes include.
    for (size_t i = 0; i < 10; ++i) {
        for (uint32_t word :
             i < visualizer.elements.size() ? visualizer.elements[i] : std::array<uint32_t, 5>{})
            put(out, word);
    }
}

// Builds the fixed fields of one kind, then the five words shared by the three kinds, then the
// render program. The bytes before the program must add up to record_sizes[kind], as the program
// offsets are taken from that table and not measured.
std::string visualizer_record(const Visualizer& visualizer) {
    const Words& words = visualizer.words;
    uint32_t element_bytes = 0;
    for (const auto& element : visualizer.elements)
        element_bytes += format_sizes[element[1]];
    std::string record;
    uint32_t output = element_bytes;
    if (visualizer.kind == 0) {
        const std::string* material = words.option("material");
        put<uint32_t>(record, material ? id32_of(*material) : 0);
        put<uint32_t>(record, words.flag("depth_sort") ? 1 : 0);
        put_elements(record, visualizer);
    } else if (visualizer.kind == 1) {
        put_elements(record, visualizer);
        put(record, words.whole_option("type", 0));
        put(record, words.whole_option("flags", 0));
        for (float value : words.numbers_option("falloff", 3))
            put(record, value);
        for (float value : words.numbers_option("spot", 2))
            put(record, value);
    } else {
        // Checked before the options are dereferenced below, where a missing one would be a null
        // pointer. A billboard may leave out its material and gets 0.
        for (const char* key : {"unit", "mesh", "material"}) {
            if (!words.option(key))
                throw std::invalid_argument(std::string("a mesh takes ") + key + "=");
        }
        put(record, id_of(*words.option("unit")));
        put(record, id32_of(*words.option("mesh")));
        // Fills the word after the 32-bit mesh id, so that the 64-bit material id starts at byte
        // 16, a multiple of 8.
        put<uint32_t>(record, 0);
        put(record, id_of(*words.option("material")));
        put_elements(record, visualizer);
    }
    if (visualizer.kind != 0) {
        // Lights and meshes may ask for more bytes per particle than their elements take, but not
        // fewer. A billboard has no such option and its output is the sum of its elements.
        output = words.whole_option("output", element_bytes);
        if (output < element_bytes)
            throw std::invalid_argument("an output smaller than its elements");
    }
    uint32_t fixed = record_sizes[visualizer.kind];
    put(record, output);
    put(record, visualizer.render.steps);
    // Start and end of the render program, counted from the start of the record, after the kind
    // word. A billboard with 40 bytes of program gets 232 and 272.
    put(record, fixed);
    put(record, fixed + uint32_t(visualizer.render.bytes.size()));
    // An explicit scratch= replaces the computed size, even with a smaller one. Raw render words
    // do not add to the computed size, so a program that keeps state through them has to state it.
    put(record, words.whole_option("scratch", visualizer.scratch));
    return record + visualizer.render.bytes;
}

// The working area the UPDATE instructions' states take, laid out in program order: each state
// after the one before, a height grid at the first 8-byte boundary after its pointer (the grid
// holds a pointer; the working area starts after the 64-byte header and the particle data,
// rounded up to 16 bytes).
uint32_t working_bytes(const Component& component, uint32_t bytes_per_particle) {
    // Computed in 64 bits, because capacity times particle size can exceed 32. A capacity of 100
    // with 36 bytes per particle gives 64 + 3600 = 3664, already a multiple of 16.
    uint64_t working_offset =
        (64 + uint64_t(component.words.whole_option("capacity", 0)) * bytes_per_particle + 15) /
        16 * 16;
    uint64_t at = 0, needed = 0;
    bool grid = false;
    for (const State& state : component.states) {
        // The grid's pointer is all its instruction moves past: a later state would lie in it.
        if (grid)
            throw std::invalid_argument("an update state after height_grid_collision would lie "
                                        "inside its grid");
        uint64_t end = at + state.bytes;
        if (state.grid_n != 0) {
            // Rounds up the position in the whole block, then makes it relative to the working
            // area again. With the offset 3664, an emit_rate state of 12 bytes before it and a
            // resolution of 16, the pointer lies at 12, the grid at 24, and the end is 24 + 24 + 4
            // * 256 = 1072.
            uint64_t grid_at = (working_offset + at + 8 + 7) / 8 * 8 - working_offset;
            end = grid_at + 24 + 4 * uint64_t(state.grid_n) * state.grid_n;
            grid = true;
        }
        needed = std::max(needed, end);
        // Moves on by the state's own bytes only, without the grid, while needed keeps the
        // furthest end reached. A wind followed by an emit_rate puts the second state at 8 and
        // needs 20 bytes.
        at += state.bytes;
    }
    return uint32_t(needed);
}

std::string component_bytes_of(const Component& component) {
    const Words& words = component.words;
    // capacity is the one option a component must have. The check comes before the call to
    // working_bytes, which would otherwise quietly count with 0.
    if (!words.option("capacity"))
        throw std::invalid_argument("a component takes capacity=");
    // The visualizers are built first because the fixed part stores the offset of their end, which
    // needs their total size.
    std::string visualizers;
    for (const Visualizer& visualizer : component.visualizers) {
        put(visualizers, visualizer.kind);
        visualizers += visualizer_record(visualizer);
    }
    // Offsets count from the start of this component's block. With 20 bytes of spawn and 32 bytes
    // of update program the three are 196, 216 and 248.
    uint32_t spawn_at = component_bytes;
    uint32_t update_at = spawn_at + uint32_t(component.spawn.bytes.size());
    uint32_t visualizers_at = update_at + uint32_t(component.update.bytes.size());

    std::string out;
    put(out, words.whole_option("capacity", 0));
    put<uint32_t>(out, uint32_t(component.channels.size()));
    uint32_t bytes_per_particle = 0;
    for (const auto& channel : component.channels)
        bytes_per_particle += channel.second;
    put(out, bytes_per_particle);
    // Sixteen size slots are written, with 0 in the unused ones. This is the reason a component is
    // limited to 16 channels.
    for (size_t i = 0; i < 16; ++i)
        put<uint32_t>(out, i < component.channels.size() ? component.channels[i].second : 0);
    put(out, channel_offset(component, "position"));
    put(out, channel_offset(component, "collision_plane"));
    put(out, channel_offset(component, "collision_distance"));
    std::vector<float> transform = words.numbers_option("transform", 16);
    // numbers_option gives zeros for a missing option, which would collapse every position to a
    // point, so a missing transform becomes the identity instead.
    if (!words.option("transform"))
        transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (float value : transform)
        put(out, value);
    put(out, words.number_option("margin", 0.0f));
    put<uint32_t>(out, words.flag("shadow_caster") ? 1 : 0);
    put(out, words.whole_option("extra", 0));
    put(out, component.spawn.steps);
    put(out, spawn_at);
    put(out, component.update.steps);
    put(out, update_at);
    // working= replaces the computed size. It is needed when raw update words keep state, as these
    // leave no State to count. The default is computed even when the option is given, so its check
    // on the order of states still applies.
    put(out, words.whole_option("working", working_bytes(component, bytes_per_particle)));
    put<uint32_t>(out, uint32_t(component.visualizers.size()));
    put(out, visualizers_at);
    put(out, visualizers_at + uint32_t(visualizers.size()));
    return out + component.spawn.bytes + component.update.bytes + visualizers;
}

} // namespace

std::string write_particle_effect(const std::string& text) {
    Words header{{}};
    std::vector<std::pair<std::string, std::array<float, 3>>> variables;
    std::vector<Component> components;
    // Returns a reference into a vector that the next component statement may move. The handlers
    // fetch it anew for each statement and must not keep it longer.
    auto last_component = [&]() -> Component& {
        if (components.empty())
            throw std::invalid_argument("a statement before the first component");
        return components.back();
    };
    auto last_visualizer = [&]() -> Visualizer& {
        Component& component = last_component();
        if (component.visualizers.empty())
            throw std::invalid_argument("a statement before the component's first visualizer");
        return component.visualizers.back();
    };
    each_statement(text, [&](const std::string& keyword, const std::vector<std::string>& all) {
        if (keyword == "effect") {
            // A second effect statement replaces the first one completely; flags and duration are
            // not merged.
            header = Words(all);
            header.allow({"duration"}, {"seed", "shadow_caster", "visible"});
        } else if (keyword == "variable") {
            if (all.size() != 4)
                throw std::invalid_argument("variable takes a name and three numbers");
            variables.push_back({all[0], {number(all[1]), number(all[2]), number(all[3])}});
        } else if (keyword == "component") {
            Component& component = components.emplace_back();
            component.words = Words(all);
            component.words.allow({"capacity", "margin", "extra", "working", "transform",
                                   "position", "collision_plane", "collision_distance"},
                                  {"shadow_caster"});
        } else if (keyword == "channel") {
            Component& component = last_component();
            if (all.size() != 2 || (all[1] != "4" && all[1] != "16"))
                throw std::invalid_argument("channel takes a name and 4 or 16");
            // Matches the sixteen size slots of the component block. One more channel would count
            // towards the particle size but have no slot.
            if (component.channels.size() == 16)
                throw std::invalid_argument("more than 16 channels");
            component.channels.push_back({all[0], uint32_t(whole(all[1], 16))});
        } else if (keyword == "spawn" || keyword == "update") {
            // Raw words, or one instruction by name; either adds to the program.
            Component& component = last_component();
            bool spawn = keyword == "spawn";
            Program& program_of = spawn ? component.spawn : component.update;
            // A leading digit means raw words with a step count first. No operation name in the
            // tables starts with a digit, so the two forms can be mixed freely within one program.
            if (!all.empty() && !all[0].empty() && std::isdigit(uint8_t(all[0][0]))) {
                Program raw = program(all);
                program_of.steps += raw.steps;
                program_of.bytes += raw.bytes;
                // Leaves only the handler of this statement; reading goes on with the next one.
                return;
            }
            if (all.empty())
                throw std::invalid_argument(keyword + " takes a step count or an operation");
            // Collected at this point in the text, so an instruction can name only the variables
            // declared before it.
            std::vector<std::string> names;
            for (const auto& variable : variables)
                names.push_back(variable.first);
            const Operation* operation;
            std::string bytes =
                spawn ? instruction(spawn_operations, "spawn", component, names, all, operation)
                      : instruction(update_operations, "update", component, names, all, operation);
            // No spawn operation has a state size, so only update instructions get in here, and
            // opcode 13 can only mean the height grid.
            if (operation->state != 0) {
                uint32_t n = 0;
                if (operation->opcode == update_height_grid)
                    std::memcpy(&n, bytes.data() + 4 + 28, 4); // its resolution operand
                component.states.push_back({operation->state, n});
            }
            program_of.steps += 1;
            program_of.bytes += bytes;
        } else if (keyword == "billboard" || keyword == "light" || keyword == "mesh") {
            Visualizer& visualizer = last_component().visualizers.emplace_back();
            visualizer.kind = keyword == "billboard" ? 0 : keyword == "light" ? 1 : 2;
            visualizer.words = Words(all);
            if (visualizer.kind == 0)
                visualizer.words.allow({"material", "scratch"}, {"depth_sort"});
            else if (visualizer.kind == 1)
                visualizer.words.allow({"type", "flags", "falloff", "spot", "output", "scratch"},
                                       {});
            else
                visualizer.words.allow({"unit", "mesh", "material", "output", "scratch"}, {});
        } else if (keyword == "element") {
            Visualizer& visualizer = last_visualizer();
            if (all.size() < 2)
                throw std::invalid_argument("element takes a semantic and a format");
            auto semantic = std::find(std::begin(semantics), std::end(semantics), all[0]);
            if (semantic == std::end(semantics))
                throw std::invalid_argument("unknown semantic '" + all[0] + "'");
            // put_elements writes ten slots, so an eleventh element would be counted but not
            // stored.
            if (visualizer.elements.size() == 10)
                throw std::invalid_argument("more than 10 elements");
            // The first two words are the semantic and the format; only the rest are parsed as
            // options.
            Words words(std::vector<std::string>(all.begin() + 2, all.end()));
            words.allow({"index", "stream", "flags"}, {});
            visualizer.elements.push_back(
                {uint32_t(semantic - std::begin(semantics)), uint32_t(whole(all[1], 17)),
                 words.whole_option("index", 0), words.whole_option("stream", 0),
                 words.whole_option("flags", 0)});
        } else if (keyword == "render") {
            // Raw words, or one instruction by name; either adds to the program.
            Visualizer& visualizer = last_visualizer();
            if (all.empty())
                throw std::invalid_argument("render takes a step count or an operation");
            if (!all[0].empty() && std::isdigit(uint8_t(all[0][0]))) {
                Program raw = program(all);
                visualizer.render.steps += raw.steps;
                visualizer.render.bytes += raw.bytes;
                return;
            }
            const Operation* operation;
            // The variable list is empty because no render operation has an x or X operand. The
            // visualizer is passed so that vertex offsets can be found by element name.
            std::string bytes = instruction(render_operations, "render", last_component(), {}, all,
                                            operation, &visualizer);
            if (operation->opcode == render_velocity_axes) {
                // Its two remembered axes, three floats each, at the state offsets it names.
                for (uint32_t word : {5u, 6u}) {
                    uint32_t at;
                    std::memcpy(&at, bytes.data() + 4 * word, 4);
                    visualizer.scratch = std::max(visualizer.scratch, at + 12);
                }
            }
            visualizer.render.steps += 1;
            visualizer.render.bytes += bytes;
        } else {
            throw std::invalid_argument("unknown statement '" + keyword + "'");
        }
    });

    std::string out;
    // The fixed header is seven words, 28 bytes: this zero, the duration, three flags and the two
    // counts.
    put<uint32_t>(out, 0);
    put(out, header.number_option("duration", 1.0f));
    for (const char* flag : {"seed", "shadow_caster", "visible"})
        put<uint32_t>(out, header.flag(flag) ? 1 : 0);
    put<uint32_t>(out, uint32_t(variables.size()));
    put<uint32_t>(out, uint32_t(components.size()));
    for (const auto& variable : variables)
        put(out, id32_of(variable.first));
    // The ids of the variables come first as one block and their values follow in the same order,
    // 4 and 12 bytes each. With two variables the first component starts at 28 + 8 + 24 = 60.
    for (const auto& variable : variables) {
        for (float value : variable.second)
            put(out, value);
    }
    // Blocks can simply be joined in declaration order, because the offsets inside each count from
    // its own start and need no adjustment.
    for (const Component& component : components)
        out += component_bytes_of(component);
    return out;
}

} // namespace korvalin::data_writer
