/*
 * Turns material statements into MaterialDesc values and those into the bytes of the resource.
 * parse_materials collects textures, properties and parameters under the latest material, passing
 * values through add_material_parameter, which lays them out in the data block and records their
 * offsets. material_resource then writes the version and count and joins what material_entry gives
 * for each material. Names stay text until they are written, except property values, which are
 * already ids or numbers after parsing.
 */
#include "tools/data_writer/material_writer.h"

#include "tools/data_writer/put_bytes.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

struct ParameterKind {
    const char* keyword;
    uint32_t element_floats;
};

// By type number.
constexpr ParameterKind parameter_kinds[] = {
    {"scalar", 1},        {"vector2", 2},          {"vector3", 3},       {"vector4", 4},
    {"matrix4x4", 16},    {"scalar_array", 1},     {"vector2_array", 2}, {"vector3_array", 3},
    {"vector4_array", 4}, {"matrix4x4_array", 16},
};
// Index of scalar_array in the table above. Lower types hold exactly one element, this one and
// higher ones a counted list, so the single forms must stay in front; moving a row also changes
// the type number that is written.
constexpr uint32_t first_array_type = 5;

template <class T> void put_count(std::string& out, const std::vector<T>& list, ByteOrder order) {
    put(out, uint32_t(list.size()), order);
}

} // namespace

uint32_t material_parameter_type(const std::string& keyword, uint32_t* element_floats) {
    for (uint32_t type = 0; type < std::size(parameter_kinds); ++type) {
        if (keyword == parameter_kinds[type].keyword) {
            if (element_floats)
                *element_floats = parameter_kinds[type].element_floats;
            return type;
        }
    }
    throw std::invalid_argument("unknown material statement '" + keyword + "'");
}

// The type picks the element size and whether a list is allowed. Six floats make a vector3_array
// of count 2, but are refused for a plain vector3; seven are refused for both, and an empty list
// for any type.
void add_material_parameter(MaterialDesc& material, const std::string& name, uint32_t type,
                            const std::vector<float>& values) {
    if (type >= std::size(parameter_kinds))
        throw std::invalid_argument("parameter type " + std::to_string(type) + " has no values");
    const uint32_t floats = parameter_kinds[type].element_floats;
    const bool array = type >= first_array_type;
    if (values.empty() || values.size() % floats != 0 || (!array && values.size() != floats))
        throw std::invalid_argument("parameter '" + name + "' takes " +
                                    (array ? "whole elements of " : "") + std::to_string(floats) +
                                    " values");
    // Rounds the data up to a multiple of 4 before the offset is taken, so 5 bytes become 8 while
    // 8 stay 8. Padding after recording the offset would leave it pointing at the zeros.
    material.parameter_data.resize((material.parameter_data.size() + 3) & ~size_t(3), '\0');
    material.parameters.push_back({type, array ? uint32_t(values.size() / floats) : 1, name,
                                   uint32_t(material.parameter_data.size())});
    // No byte order is passed, unlike in material_entry: the data block is built once, before the
    // order of the surrounding words is known.
    for (float value : values)
        put(material.parameter_data, value);
}

std::string material_entry(const MaterialDesc& material, ByteOrder order) {
    std::string out;
    put(out, id32_of(material.name), order);
    put(out, id32_of(material.shader), order);
    // An empty name is written as a plain 0, not hashed, and still as 64 bits, so the fields after
    // it keep their places.
    put(out, material.shader_resource.empty() ? uint64_t(0) : id_of(material.shader_resource),
        order);
    put_count(out, material.textures, order);
    for (const auto& [slot, texture] : material.textures) {
        put(out, id32_of(slot), order);
        put(out, id_of(texture), order);
    }
    put_count(out, material.properties, order);
    for (const auto& [name, value] : material.properties) {
        put(out, id32_of(name), order);
        put(out, value, order);
    }
    put_count(out, material.parameters, order);
    for (const MaterialParameterDesc& parameter : material.parameters) {
        put(out, parameter.type, order);
        put(out, parameter.count, order);
        put(out, id32_of(parameter.name), order);
        put(out, parameter.offset, order);
    }
    // This size is in bytes, not floats: a single vector4 gives 16.
    put(out, uint32_t(material.parameter_data.size()), order);
    return out + material.parameter_data;
}

// Writes the materials in the order received; the ascending order comes from parse_materials, so a
// caller with its own list must sort it first.
std::string material_resource(const std::vector<MaterialDesc>& materials, ByteOrder order) {
    std::string out;
    put(out, uint32_t(1), order); // the version word
    put_count(out, materials, order);
    for (const MaterialDesc& material : materials)
        out += material_entry(material, order);
    return out;
}

std::vector<MaterialDesc> parse_materials(const std::string& text) {
    std::vector<MaterialDesc> materials;
    for_each_statement(text, [&](Statement& statement, int) {
        if (statement.name.empty())
            throw std::invalid_argument("'" + statement.keyword + "' takes a name");
        if (statement.keyword == "material") {
            statement.allow({"shader", "shader_resource"});
            if (!statement.has("shader"))
                throw std::invalid_argument("material '" + statement.name + "' names no shader");
            // Compares ids instead of spellings, since the id is all that gets stored: a name and
            // the "#" form of its id count as the same material.
            for (const MaterialDesc& other : materials) {
                if (id32_of(other.name) == id32_of(statement.name))
                    throw std::invalid_argument("material '" + statement.name + "' is named twice");
            }
            materials.push_back({statement.name,
                                 statement.option("shader"),
                                 statement.option("shader_resource"),
                                 {},
                                 {},
                                 {},
                                 {}});
            return;
        }
        if (materials.empty())
            throw std::invalid_argument("'" + statement.keyword + "' before the first material");
        // Looked up afresh for each statement, as adding a material can move the vector's
        // elements. The check above keeps back() off an empty list.
        MaterialDesc& material = materials.back();
        if (statement.keyword == "texture") {
            if (statement.all.size() != 1)
                throw std::invalid_argument("texture takes a slot and a texture name");
            material.textures.emplace_back(statement.name, statement.all[0]);
        } else if (statement.keyword == "property") {
            if (statement.all.size() != 1)
                throw std::invalid_argument("property takes a name and a value");
            const std::string& value = statement.all[0];
            // The first character decides: "12" is read as a number, "stone" is hashed, and a
            // value that starts with a digit is never taken as a name.
            bool number = !value.empty() && value[0] >= '0' && value[0] <= '9';
            material.properties.emplace_back(
                statement.name, number ? uint32_t(whole(value, 0xFFFFFFFFu)) : id32_of(value));
        } else {
            // Any keyword not handled above ends up here, so this lookup is also what refuses
            // unknown statements.
            uint32_t type = material_parameter_type(statement.keyword);
            std::vector<float> values;
            for (const std::string& word : statement.all)
                values.push_back(number(word));
            add_material_parameter(material, statement.name, type, values);
        }
    });
    // Sorting waits until the whole text is read, because statements attach to the last material
    // in the list. Ids are unique by now, so there are no ties.
    std::stable_sort(materials.begin(), materials.end(),
                     [](const MaterialDesc& a, const MaterialDesc& b) {
                         return id32_of(a.name) < id32_of(b.name);
                     });
    return materials;
}

std::string write_material(const std::string& text, ByteOrder order) {
    return material_resource(parse_materials(text), order);
}

} // namespace korvalin::data_writer
