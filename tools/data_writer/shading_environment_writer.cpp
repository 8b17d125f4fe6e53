/*
 * Turns the statement text into one binary block. Each statement is applied in turn to a shared
 * Environment, and only when the text is used up are the contexts sorted and everything written
 * out, so a version or byte_order statement works at any position. Other statements depend on
 * order: variables must precede the first context, whose block is sized from them, and value,
 * texture and factor lines act on the context declared last. Links and exports refer to variables
 * by index, which the sort of the contexts leaves alone.
 */
#include "tools/data_writer/shading_environment_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

// An entry's position in the table below is the type code written to the resource, so entries
// cannot be moved or inserted. Storage is element_bytes times the count: a vector3_array of 4
// takes 48 bytes.
struct VariableKind {
    const char* keyword;
    uint32_t element_bytes;
};

// By type code.
constexpr VariableKind variable_kinds[] = {
    {"scalar", 4},         {"vector2", 8},          {"vector3", 12},      {"vector4", 16},
    {"matrix4x4", 64},     {"scalar_array", 4},     {"vector2_array", 8}, {"vector3_array", 12},
    {"vector4_array", 16}, {"matrix4x4_array", 64}, {"resource", 16},     {"none", 0},
};
// Has to match the position of the resource entry in the table.
constexpr uint32_t resource_type = 10;
// Written out as the offset word; numeric offsets are limited to one less, so none can be mistaken
// for it.
constexpr uint32_t no_storage = 0xFFFFFFFFu;

struct Variable {
    std::string name;
    uint32_t type, count, offset;
};

struct Context {
    std::string name;
    std::string values;
    std::vector<float> factors;
};

struct Environment {
    uint32_t version = 8;
    ByteOrder order = ByteOrder::little;
    std::string material_resource;
    std::vector<Variable> variables;
    std::vector<Context> contexts;
    // Flat records, their words in the order they are written: a link is material id, parameter
    // id, variable index; an export is variable index, slot, 0, constant id.
    std::vector<std::vector<uint32_t>> links, exports;
    bool keep_order = false;
    // The furthest end of the placed variables, not the end of the last one: after 16 bytes at
    // offset 64 it is 80, and a small variable then placed at offset 0 leaves it there.
    uint32_t storage_end = 0;
};

uint32_t variable_type(const std::string& keyword) {
    for (uint32_t type = 0; type < std::size(variable_kinds); ++type) {
        if (keyword == variable_kinds[type].keyword)
            return type;
    }
    throw std::invalid_argument("unknown variable type '" + keyword + "'");
}

// An @N index is returned without a look at the table, so links and exports can carry one that no
// variable has; the context statements check the range themselves. A plain name must be declared
// earlier in the text and is matched by spelling, not by id.
uint32_t variable_index(const Environment& environment, const std::string& word) {
    if (!word.empty() && word[0] == '@')
        return uint32_t(whole(word.substr(1), 0xFFFFFFFFu));
    for (uint32_t i = 0; i < environment.variables.size(); ++i) {
        if (environment.variables[i].name == word)
            return i;
    }
    throw std::invalid_argument("no variable '" + word + "'");
}

// The bytes of a context's block from its start for the named variable's element.
void write_into(Context& context, const Variable& variable, uint32_t at, const std::string& bytes) {
    const uint32_t storage = variable.count * variable_kinds[variable.type].element_bytes;
    if (variable.offset == no_storage || at + bytes.size() > storage)
        throw std::invalid_argument("values past the storage of '" + variable.name + "'");
    const uint32_t begin = variable.offset + at;
    // A second limit, because size= can make a block shorter than the variables' storage: with
    // size=16, a variable at offset 16 passes the check above but has no bytes here.
    if (context.values.size() < begin + bytes.size())
        throw std::invalid_argument("values past the context's block");
    std::memcpy(context.values.data() + begin, bytes.data(), bytes.size());
}

void statement(Environment& environment, Statement& s) {
    const std::string& k = s.keyword;
    if (k == "version") {
        environment.version = uint32_t(whole(s.name, 0xFFFFFFFFu));
    } else if (k == "byte_order") {
        environment.order = s.name == "big" ? ByteOrder::big : ByteOrder::little;
    } else if (k == "keep_order") {
        environment.keep_order = true;
    } else if (k == "material_resource") {
        environment.material_resource = s.name;
    } else if (k == "variable") {
        s.allow({"count", "offset"});
        if (s.words.size() != 1)
            throw std::invalid_argument("variable takes a name and a type");
        // Compared by id, since the id is what gets written: two spellings with one id could not
        // be told apart in the resource.
        for (const Variable& other : environment.variables) {
            if (id32_of(other.name) == id32_of(s.name))
                throw std::invalid_argument("variable '" + s.name + "' is named twice");
        }
        // A context takes its default block size and factor count from the variables known when it
        // is declared; a later variable would be missing from both.
        if (!environment.contexts.empty())
            throw std::invalid_argument("variables come before the first context");
        Variable variable{s.name, variable_type(s.words[0]), 0, 0};
        variable.count =
            uint32_t(whole(s.option("count", variable.type == 11 ? "0" : "1"), 0xFFFFFFu));
        // The limit on the count keeps this product within 32 bits even for 64-byte matrices.
        const uint32_t bytes = variable.count * variable_kinds[variable.type].element_bytes;
        const std::string offset = s.option("offset");
        if (offset == "none") {
            variable.offset = no_storage;
        } else {
            // Packed with no alignment: a scalar followed by a vector4 gives offsets 0 and 4 and a
            // storage end of 20.
            variable.offset =
                offset.empty() ? environment.storage_end : uint32_t(whole(offset, 0xFFFFFFFEu));
            environment.storage_end = std::max(environment.storage_end, variable.offset + bytes);
        }
        environment.variables.push_back(variable);
    } else if (k == "context") {
        s.allow({"size", "factors"});
        Context context{s.name, {}, {}};
        context.values.assign(
            whole(s.option("size", std::to_string(environment.storage_end)), 0xFFFFFFu), '\0');
        context.factors.assign(
            whole(s.option("factors", std::to_string(environment.variables.size())), 0xFFFFFFu),
            1.0f);
        environment.contexts.push_back(std::move(context));
    } else if (k == "value" || k == "texture" || k == "factor") {
        if (environment.contexts.empty())
            throw std::invalid_argument("'" + k + "' before the first context");
        Context& context = environment.contexts.back();
        const uint32_t index = variable_index(environment, s.name);
        if (index >= environment.variables.size())
            throw std::invalid_argument("no variable '" + s.name + "'");
        const Variable& variable = environment.variables[index];
        if (k == "factor") {
            // factors=N can give fewer factors than there are variables, so the index is checked
            // against this list as well.
            if (s.all.size() != 1 || index >= context.factors.size())
                throw std::invalid_argument("factor takes a variable and one number");
            context.factors[index] = number(s.all[0]);
        } else if (k == "value") {
            std::string bytes;
            // Fewer numbers than the variable holds leave its remaining bytes as they were, zero
            // at first; four numbers for a vector3 are 16 bytes against 12 and are refused.
            for (const std::string& word : s.all)
                put(bytes, number(word));
            write_into(context, variable, 0, bytes);
        } else {
            if (variable.type != resource_type || s.all.empty() || s.all.size() > 2)
                throw std::invalid_argument("texture takes a resource variable, an element and "
                                            "a texture name");
            const uint32_t element = s.all.size() == 2 ? uint32_t(whole(s.all[0], 0xFFFFu)) : 0;
            const std::string& texture = s.all.back();
            std::string bytes;
            // An element is 16 bytes, the texture's id and then the handle, so element 2 starts 32
            // bytes into the variable.
            put(bytes, uint64_t(texture == "none" ? 0 : id_of(texture)));
            put(bytes, uint64_t(0)); // the handle, written when the resource comes online
            write_into(context, variable, element * 16, bytes);
        }
    } else if (k == "link") {
        if (s.all.size() != 2)
            throw std::invalid_argument("link takes a material, a parameter and a variable");
        environment.links.push_back(
            {id32_of(s.name), id32_of(s.all[0]), variable_index(environment, s.all[1])});
    } else if (k == "export") {
        s.allow({"slot"});
        if (s.words.size() != 1)
            throw std::invalid_argument("export takes a variable and a constant name");
        const uint32_t index = variable_index(environment, s.name);
        uint32_t slot = 0;
        if (s.has("slot")) {
            slot = uint32_t(whole(s.option("slot"), 0xFFFFFFFFu));
        } else {
            // Resources count the constant set's own first slot.
            const bool resource = index < environment.variables.size() &&
                                  environment.variables[index].type == resource_type;
            slot = resource ? 1 : 0;
            // Adds one for each earlier export of the same kind: value, resource, value get slots
            // 0, 1, 1. An export with an explicit slot counts as one whatever its number, so a
            // value that follows a single value at slot=5 gets 1. An index with no variable counts
            // as a value.
            for (const auto& other : environment.exports) {
                const bool other_resource = other[0] < environment.variables.size() &&
                                            environment.variables[other[0]].type == resource_type;
                slot += other_resource == resource ? 1 : 0;
            }
        }
        environment.exports.push_back({index, slot, 0, id32_of(s.words[0])});
    } else {
        throw std::invalid_argument("unknown shading environment statement '" + k + "'");
    }
}

} // namespace

std::string write_shading_environment(const std::string& text) {
    Environment environment;
    for_each_statement(text, [&](Statement& s, int) { statement(environment, s); });
    // Ordered by hashed id, not alphabetically, and stable, so equal ids stay as listed. This has
    // to wait until parsing ends, because statements find their context as the last in the list.
    if (!environment.keep_order)
        std::stable_sort(
            environment.contexts.begin(), environment.contexts.end(),
            [](const Context& a, const Context& b) { return id32_of(a.name) < id32_of(b.name); });
    const ByteOrder order = environment.order;
    std::string out;
    put(out, environment.version, order);
    put(out,
        uint64_t(environment.material_resource.empty() ? 0 : id_of(environment.material_resource)),
        order);
    put(out, uint32_t(environment.variables.size()), order);
    for (const Variable& variable : environment.variables) {
        for (uint32_t word :
             {variable.type, variable.count, id32_of(variable.name), variable.offset})
            put(out, word, order);
    }
    put(out, uint32_t(environment.contexts.size()), order);
    for (const Context& context : environment.contexts) {
        put(out, id32_of(context.name), order);
        put(out, uint32_t(context.values.size()), order);
        // Already bytes, so appended as they are: the byte order applies to the length before the
        // block and the factors after it.
        out += context.values;
        put(out, uint32_t(context.factors.size()), order);
        for (float factor : context.factors)
            put(out, factor, order);
    }
    // Each list is a record count, then the words with no record length: three a link, four an
    // export. An empty list still writes its count of 0.
    for (const auto* list : {&environment.links, &environment.exports}) {
        put(out, uint32_t(list->size()), order);
        for (const std::vector<uint32_t>& record : *list)
            for (uint32_t word : record)
                put(out, word, order);
    }
    return out;
}

} // namespace korvalin::data_writer
