// "material" resources: a version word, then the materials in ascending order of their IdHash32
// names, each {u32 name, u32 shader, u64 shader resource, texture slots {u32 slot, u64 texture},
// properties {u32 name, u32 value}, parameters {u32 type, u32 count, u32 name, u32 offset},
// parameter data as bytes}, every list a u32 count and its elements. The parameter data holds the
// values as the GPU takes them (little-endian floats) in either byte order of the words around.
//
// From text, statements one a line (statements.h); every statement but material adds to the last
// material:
//
//   material NAME shader=SHADER [shader_resource=RESOURCE]
//   texture SLOT TEXTURE       the "texture" resource bound in that slot
//   property NAME VALUE        a named whole number (0 to 0xffffffff), or the IdHash32 of VALUE
//                              when it is a name (the surface kinds decal maps look up)
//   scalar NAME V              a parameter and its values: scalar, vector2 (2 values), vector3
//   vector4 NAME X Y Z W       (3), vector4 (4), matrix4x4 (16, row by row as the game holds
//   matrix4x4 NAME V...        it); the _array forms of each take any whole number of elements
//   scalar_array NAME V...     (their count)
//
// Names are IdHash32 ids ("#" and 8 hexadecimal digits: that id), resources IdHash64 ids, as in
// data_writer.h. Each parameter's values follow the previous ones in the data, 4-byte aligned.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (an unknown
// statement, a statement before the first material, a material named twice, values that do not
// make whole elements).
#pragma once

#include "tools/data_writer/data_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::data_writer {

struct MaterialParameterDesc {
    uint32_t type;
    uint32_t count;
    std::string name;
    uint32_t offset; // into the parameter data
};

struct MaterialDesc {
    std::string name;
    std::string shader;
    std::string shader_resource;                               // "": none (0)
    std::vector<std::pair<std::string, std::string>> textures; // slot, texture resource
    std::vector<std::pair<std::string, uint32_t>> properties;
    std::vector<MaterialParameterDesc> parameters;
    std::string parameter_data;
};

// The parameter type of a statement keyword ("scalar" 0 ... "matrix4x4_array" 9), and the floats
// of one element of it; std::invalid_argument for another word.
uint32_t material_parameter_type(const std::string& keyword, uint32_t* element_floats = nullptr);
// Appends a parameter of that type holding values (whole elements; arrays count them) at the
// end of the material's parameter data.
void add_material_parameter(MaterialDesc& material, const std::string& name, uint32_t type,
                            const std::vector<float>& values);

// One material as the resource stores it.
std::string material_entry(const MaterialDesc& material, ByteOrder order = ByteOrder::little);
// The resource with the materials in the order given, for tests that need another order.
std::string material_resource(const std::vector<MaterialDesc>& materials,
                              ByteOrder order = ByteOrder::little);
// The materials of a text, in name order.
std::vector<MaterialDesc> parse_materials(const std::string& text);
std::string write_material(const std::string& text, ByteOrder order = ByteOrder::little);

} // namespace korvalin::data_writer
