/*
 * Turns a text program into a binary blob, one statement at a time. Each statement appends 32-bit
 * words to a single Writer, which also gathers the highest register seen and the place of every
 * named value. Operands are resolved as they are read, so a variable must be declared above its
 * first use. The header holds totals, so the blob is put together only after the last statement:
 * four header words, the code, then the slot table.
 */
#include "tools/data_writer/vector_field_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

struct Operation {
    const char* name;
    uint32_t opcode;
    uint32_t operands;
};

// The operand form is added to these base opcodes, so two-operand entries need four free values
// and one-operand entries two: add covers 0 to 3, normalize 28 and 29. The operand count leaves
// out the destination.
constexpr Operation operations[] = {
    {"add", 0, 2},
    {"sub", 4, 2},
    {"mul", 8, 2},
    {"div", 12, 2},
    {"dot", 16, 2},
    {"cross", 20, 2},
    {"select_positive", 24, 2},
    {"normalize", 28, 1},
    {"move", 30, 1},
    {"sin", 32, 1},
    {"random", 34, 0},
};

constexpr uint32_t end_opcode = 35;
constexpr uint32_t max_registers = 64;

bool is_register(const std::string& word) {
    return word.size() > 1 && word[0] == 'r' &&
           word.find_first_not_of("0123456789", 1) == std::string::npos;
}

struct Writer {
    std::vector<uint32_t> words;
    std::vector<std::pair<uint32_t, uint32_t>> slots; // name id, value offset
    // Declaring a name again changes only later uses, as earlier ones already have their lanes in
    // the code.
    std::map<std::string, std::array<float, 4>> variables;
    uint32_t highest = 0;

    uint32_t register_of(const std::string& word) {
        if (!is_register(word))
            throw std::invalid_argument("'" + word + "' is no register");
        uint32_t index = uint32_t(whole(word.substr(1), max_registers - 1));
        // Sources count as well as destinations: r5 in either place raises this to at least 6.
        highest = std::max(highest, index + 1);
        return index;
    }

    void constant(const std::string& word) {
        std::array<float, 4> lanes;
        auto variable = variables.find(word);
        if (variable != variables.end()) {
            // Taken before the lanes are pushed, so the byte offset, counted from the start of the
            // code, points at the first lane.
            slots.push_back({id32_of(word), uint32_t(words.size() * 4)});
            lanes = variable->second;
        } else {
            std::vector<std::string> parts = split(word, ',');
            if (parts.size() == 1 && !parts[0].empty() &&
                (std::isalpha(uint8_t(parts[0][0])) || parts[0][0] == '_'))
                throw std::invalid_argument("unknown variable '" + word + "'");
            if (parts.size() != 1 && parts.size() != 4)
                throw std::invalid_argument("a constant is one number or four");
            for (size_t i = 0; i < 4; ++i)
                lanes[i] = number(parts[parts.size() == 1 ? 0 : i]);
        }
        // Four words are written even for a single number, so an operand takes one word as a
        // register and four as a constant.
        for (float lane : lanes)
            words.push_back(float_bits(lane));
    }

    void instruction(const Operation& operation, const std::vector<std::string>& operands) {
        if (operands.size() != operation.operands + 1)
            throw std::invalid_argument(std::string(operation.name) + " takes " +
                                        std::to_string(operation.operands + 1) + " operands");
        // The opcode's position is kept because its form is known only once the operands have been
        // read.
        size_t at = words.size();
        words.push_back(operation.opcode);
        words.push_back(register_of(operands[0]));
        if (operation.operands == 0)
            return;
        // The form follows which operands are registers: the opcode's low bits, or bit 0 alone
        // for one operand.
        uint32_t form = 0;
        for (size_t i = 1; i < operands.size(); ++i) {
            if (is_register(operands[i])) {
                words.push_back(register_of(operands[i]));
            } else {
                // With "mul r0 r1 speed" the second operand is a constant, so the opcode becomes 8
                // + 1 = 9; two constants would give 8 + 3 = 11.
                form |= operation.operands == 1 ? 1 : (i == 1 ? 2 : 1);
                constant(operands[i]);
            }
        }
        words[at] += form;
    }
};

} // namespace

std::string write_vector_field(const std::string& text, uint32_t channel_count) {
    Writer writer;
    uint32_t registers = 0;
    bool ended = false;
    for_each_statement(text, [&](Statement& statement, int) {
        std::vector<std::string> words = statement.all;
        // Put back in front so that words[0] is the destination, the variable's name or the
        // register count.
        if (!statement.name.empty())
            words.insert(words.begin(), statement.name);
        const std::string& keyword = statement.keyword;
        // Reflects the last statement only, so code after an "end" still gets a closing one.
        ended = keyword == "end";
        if (keyword == "registers") {
            if (words.size() != 1)
                throw std::invalid_argument("registers takes a count");
            registers = uint32_t(whole(words[0], max_registers));
        } else if (keyword == "variable") {
            if (words.size() != 2 && words.size() != 5)
                throw std::invalid_argument("variable takes a name and one or four numbers");
            std::array<float, 4> lanes;
            for (size_t i = 0; i < 4; ++i)
                lanes[i] = number(words[words.size() == 2 ? 1 : i + 1]);
            writer.variables[words[0]] = lanes;
        } else if (keyword == "end") {
            writer.words.push_back(end_opcode);
        } else {
            for (const Operation& operation : operations) {
                if (keyword == operation.name) {
                    writer.instruction(operation, words);
                    // Leaves the lambda, not the function: the next statement follows.
                    return;
                }
            }
            throw std::invalid_argument("unknown operation '" + keyword + "'");
        }
    });
    if (!ended)
        writer.words.push_back(end_opcode);
    uint32_t used = std::max(writer.highest, channel_count);
    // Checked after all statements, so "registers" may stand anywhere; a count of 0 acts as if
    // none were given.
    if (registers == 0)
        registers = used;
    else if (registers < used)
        throw std::invalid_argument("a register count below the registers the program uses");

    std::string out;
    put<uint32_t>(out, 0);
    put(out, registers);
    put(out, uint32_t(writer.words.size() * 4));
    put(out, uint32_t(writer.slots.size()));
    for (uint32_t word : writer.words)
        put(out, word);
    for (const auto& [id, offset] : writer.slots) {
        put(out, id);
        put(out, offset);
    }
    return out;
}

} // namespace korvalin::data_writer
