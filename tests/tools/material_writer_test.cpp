/*
 * Checks the text form of materials at three levels: the bytes from write_material, the fields
 * from parse_materials, and a material file packed through parse_description. Materials are
 * written in order of their hashed names, and parameter values go into one shared data buffer that
 * each parameter points into by offset. The last test lists texts that must be refused with
 * std::invalid_argument.
 */
#include "tests/support/temp_directory.h"
#include "tests/tools/written_words.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/material_writer.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

using test::word;

TEST(MaterialWriter, WritesMaterialsInNameOrderWithAlignedValues) {
    // Whichever of the two hashes lower comes first, whatever the text's order.
    const bool zebra_first = id32_of("zebra") < id32_of("apple");
    std::string bytes = write_material("material zebra shader=s\n"
                                       "material apple shader=s\n"
                                       "vector2 v 1 2\n"
                                       "scalar_array w 3 4 5\n");
    EXPECT_EQ(word(bytes, 0), 1u);
    // The count of materials comes before the first material's id.
    EXPECT_EQ(word(bytes, 4), 2u);
    EXPECT_EQ(word(bytes, 8), id32_of(zebra_first ? "zebra" : "apple"));

    // Parsing alone keeps the fields apart, so types, counts and offsets can be checked without
    // decoding the written block.
    std::vector<MaterialDesc> materials = parse_materials("material m shader=s\n"
                                                          "property p 0x10\n"
                                                          "property k stone\n"
                                                          "scalar a 1\n"
                                                          "matrix4x4_array m 1 0 0 0 0 1 0 0 0 0 "
                                                          "1 0 0 0 0 1\n");
    ASSERT_EQ(materials.size(), 1u);
    const MaterialDesc& m = materials[0];
    // The value accepts hexadecimal: 0x10 is 16.
    EXPECT_EQ(m.properties[0].second, 16u);
    EXPECT_EQ(m.properties[1].second, id32_of("stone")); // a name gives its id
    ASSERT_EQ(m.parameters.size(), 2u);
    EXPECT_EQ(m.parameters[1].type, 9u);
    // An array's count is in elements, not floats: sixteen values make one 4x4 matrix.
    EXPECT_EQ(m.parameters[1].count, 1u);
    // The scalar fills bytes 0 to 3, so the matrix starts at 4 with no padding to a wider
    // boundary; its 64 bytes bring the buffer to 68.
    EXPECT_EQ(m.parameters[1].offset, 4u);
    EXPECT_EQ(m.parameter_data.size(), 68u);

    // The description's material source is the same text.
    test::TempDirectory directory;
    test::write_whole_file(directory / "m.material", "material m shader=s\nscalar a 1\n");
    Package package =
        parse_description("package p\nresource material m material m.material\n", directory.path());
    // Equal bytes show that going through the description adds no header or other change to the
    // material data.
    EXPECT_EQ(package.base.resources[0].variants[0].data,
              write_material("material m shader=s\nscalar a 1\n"));
}

TEST(MaterialWriter, RefusesTextItCannotWrite) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The vector cases differ in their rule: vector3 needs exactly 3 values, while vector2_array
    // accepts any whole number of pairs, so 3 values leave half an element over. A repeated name
    // is reported on the line of the second material.
    const Case cases[] = {
        {"scalar a 1\n", "line 1: 'scalar' before the first material"},
        {"material m\n", "names no shader"},
        {"material m shader=s\nmaterial m shader=t\n", "line 2: material 'm' is named twice"},
        {"material m shader=s\nvector3 v 1 2\n", "takes 3 values"},
        {"material m shader=s\nvector2_array v 1 2 3\n", "whole elements of 2"},
        {"material m shader=s\ncolour c 1\n", "unknown material statement 'colour'"},
        {"material m shader=s\ntexture slot\n", "takes a slot and a texture name"},
        {"material m shader=s\nscalar a x\n", "not a number"},
    };
    for (const Case& c : cases) {
        // Attaches the case's text to any failure in this pass, including one raised inside the
        // catch block.
        SCOPED_TRACE(c.text);
        try {
            write_material(c.text);
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
