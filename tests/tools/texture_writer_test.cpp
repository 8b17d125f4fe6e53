/*
 * Checks the DDS bytes made from short texture descriptions and from images in memory. Most tests
 * put input files in a temporary directory, pass text naming them to write_texture, and compare
 * header words and surface bytes at fixed offsets; the cube and volume test calls rgba_dds_image
 * and dds_file directly. Written textures end in a four-byte category word after the surfaces,
 * which a plain DDS file lacks, so the tests cut it off or read it separately. The last test lists
 * texts that must be refused.
 */
#include "tests/support/temp_directory.h"
#include "tests/tools/written_words.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/texture_writer.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

using test::word;

// The header word at index i, after the magic.
uint32_t header(const std::string& dds, uint32_t i) {
    // Index 0 is the word at byte 4, so the height at index 2 is read from byte 12.
    return word(dds, 4 + 4 * i);
}

// Widening w before multiplying keeps the byte count from wrapping at 32 bits.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    RgbaImage image{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
        image.pixels[i + 3] = a;
    }
    return image;
}

// ASSERT_NE needs a function returning void, and on failure it leaves only this helper: the
// calling test carries on. The last argument is the row stride, so rows must be packed without
// padding.
void write_png(const std::string& path, const RgbaImage& image) {
    ASSERT_NE(stbi_write_png(path.c_str(), int(image.width), int(image.height), 4,
                             image.pixels.data(), int(image.width * 4)),
              0);
}

TEST(TextureWriter, PngImagesBecomeBgraSurfacesWithAnAveragedMipChain) {
    test::TempDirectory directory;
    // Left column red, right column blue, 2 x 2: the 1 x 1 level is their average.
    RgbaImage image{2, 2, {255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255}};
    write_png(directory / "two.png", image);
    std::string text = "# a small one\npng two.png\ncategory ui\n";
    std::string written = write_texture(text, directory.path());

    // Magic, 124-byte header, four pixels and one averaged pixel of 4 bytes each, then the
    // category word: 152 bytes.
    ASSERT_EQ(written.size(), 4 + 124 + (4 + 1) * 4 + 4u);
    EXPECT_EQ(written.substr(0, 4), "DDS ");
    EXPECT_EQ(header(written, 2), 2u); // height
    EXPECT_EQ(header(written, 3), 2u); // width
    EXPECT_EQ(header(written, 6), 2u); // mips
    EXPECT_EQ(header(written, 21), 32u);
    // The red mask covers the third byte of a little-endian pixel, which is the BGRA order the
    // surface bytes below show.
    EXPECT_EQ(header(written, 22), 0xFF0000u);
    EXPECT_EQ(header(written, 25), 0xFF000000u);
    const std::string surfaces = written.substr(128, 20);
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end the string at once.
    EXPECT_EQ(surfaces.substr(0, 8), std::string("\x00\x00\xFF\xFF\xFF\x00\x00\xFF", 8));
    // 255 and 0 average to 127.5, which rounds up to 0x80. Alpha is 255 in all four pixels and
    // stays so.
    EXPECT_EQ(surfaces.substr(16), std::string("\x80\x00\x80\xFF", 4));
    EXPECT_EQ(word(written, written.size() - 4), id32_of("ui"));

    // The same through a description's texture source, and with a fixed level count.
    test::write_whole_file(directory / "two.texture", text);
    Package package = parse_description("package p\nresource texture two texture two.texture\n",
                                        directory.path());
    EXPECT_EQ(package.base.resources[0].variants[0].data, written);
    // Without a mips statement the chain ran down to 1 x 1; this text stops it after the first
    // level.
    EXPECT_EQ(header(write_texture("png two.png\nmips 1\n", directory.path()), 6), 1u);
}

TEST(TextureWriter, CubesTakeSixFacesAndVolumesAverageAcrossSlices) {
    std::vector<RgbaImage> faces;
    for (uint8_t i = 0; i < 6; ++i)
        faces.push_back(solid(4, 4, i, 0, 0));
    DdsImage cube = rgba_dds_image(faces, 2, 2);
    std::string file = dds_file(cube);
    // The cube flag 0x200 together with the six face bits 0x400 to 0x8000.
    EXPECT_EQ(header(file, 27), 0xFE00u);
    // A 4 x 4 face could have three levels but two are stored, 16 + 4 pixels or 80 bytes. Each
    // face is followed by its own smaller level, hence the step of 80 below.
    ASSERT_EQ(cube.surfaces.size(), 6u * (16 + 4) * 4);
    for (uint32_t face = 0; face < 6; ++face)
        EXPECT_EQ(uint8_t(cube.surfaces[face * 80 + 2]), face); // red is the third byte

    DdsImage volume = rgba_dds_image({solid(2, 2, 0, 0, 0), solid(2, 2, 200, 0, 0)}, 1);
    EXPECT_EQ(volume.depth, 2u);
    EXPECT_EQ(volume.mips, 2u);
    EXPECT_EQ(header(dds_file(volume), 5), 2u);
    EXPECT_EQ(header(dds_file(volume), 27), 0x200000u);
    ASSERT_EQ(volume.surfaces.size(), (8u + 1) * 4);
    // Both slices of the 2 x 2 x 2 level take 32 bytes, then comes the single pixel of the next
    // level. Its red is the mean of 0 and 200, which shows that depth is halved as well.
    EXPECT_EQ(uint8_t(volume.surfaces[32 + 2]), 100);
}

TEST(TextureWriter, GivenSurfacesAndDdsFilesPassAsTheyAre) {
    test::TempDirectory directory;
    // A DXT1 block is 8 bytes for 4 x 4 pixels. The 8 x 8 level needs four blocks, and 4 x 4, 2 x
    // 2 and 1 x 1 need one each.
    std::string blocks(8 * 4 + 8 * 3, '\x5A');
    test::write_whole_file(directory / "blocks.bin", blocks);
    std::string written =
        write_texture("format dxt1\nsize 8 8\nmips all\nsurfaces file blocks.bin\n",
                      directory.path(), ByteOrder::big);
    EXPECT_EQ(header(written, 20), 0x31545844u); // "DXT1"
    EXPECT_EQ(header(written, 6), 4u);
    EXPECT_EQ(written.substr(128, blocks.size()), blocks);
    // No category was named, so the word is zero, which reads the same in either byte order.
    EXPECT_EQ(written.substr(written.size() - 4), std::string(4, '\0'));

    // Dropping the category word leaves a plain DDS file to pass through.
    test::write_whole_file(directory / "given.dds", written.substr(0, written.size() - 4));
    std::string passed = write_texture("dds given.dds\ncategory ui\n", directory.path());
    EXPECT_EQ(passed.substr(0, passed.size() - 4), written.substr(0, written.size() - 4));
    EXPECT_EQ(word(passed, passed.size() - 4), id32_of("ui"));
}

TEST(TextureWriter, RefusesTextItCannotWrite) {
    test::TempDirectory directory;
    write_png(directory / "a.png", solid(4, 4, 1, 2, 3));
    write_png(directory / "b.png", solid(2, 2, 1, 2, 3));
    // The file exists, so the refusal must come from its content and not from a missing file.
    test::write_whole_file(directory / "not.png", "plain text");
    // a.png is 4 x 4 and allows three levels, so asking for four is one too many; b.png is smaller
    // so that the two cannot form one volume.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"format dxt9\n", "unknown texture format 'dxt9'"},
        {"kind flat\n", "unknown texture kind"},
        {"png a.png\npng a.png\n", "a 2d texture takes one image"},
        {"kind cube\npng a.png\n", "six images"},
        {"kind volume\npng a.png\npng b.png\n", "differ in size"},
        {"png not.png\n", "is not an image"},
        {"format dxt1\npng a.png\n", "rgba8 textures only"},
        {"png a.png\nmips 4\n", "4 levels are more than the size allows"},
        {"size 8 8\nformat dxt1\nsurfaces hex 0011\n", "the surfaces hold 2 bytes"},
        {"size 8 8\n", "a size and surfaces"},
        {"texel 1\n", "unknown statement 'texel'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            write_texture(c.text, directory.path());
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
