/*
 * Turns cursor text into bytes and compares them whole. The layout is five 32-bit words, namely
 * width, height, the two hot spot numbers and the size of the pixel data, followed by four bytes a
 * pixel. The byte order argument affects only the words. The same text is also packed through
 * parse_description, and a list of faulty texts must be refused.
 */
#include "tests/support/temp_directory.h"
#include "tools/data_writer/description.h"
#include "tools/data_writer/mouse_cursor.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

// Builds a string from byte values, so that zero bytes count as content instead of ending it as in
// a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

TEST(MouseCursorWriter, WordsInTheByteOrderAskedForPixelsLittleEndianBottomRowFirst) {
    // FFFF0000 with its lowest byte first is 00 00 FF FF, and 8000ff00 is 00 FF 00 80.
    const std::string pixels = bytes({0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x80});
    // Without a hot_spot line the hot spot is 0, 0. The last word is 2 x 1 x 4 = 8 bytes of
    // pixels.
    EXPECT_EQ(write_mouse_cursor("# the example\nsize 2 1\nrow FFFF0000 0x8000ff00\n"),
              bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}) + pixels);
    // The words turn big-endian while the pixels stay as they were. The second row of the text
    // comes first, yet the hot spot's 1 is written as given, not flipped with the rows.
    EXPECT_EQ(
        write_mouse_cursor("size 1 2\nhot_spot 0 1\nrow 00000001\nrow 00000002\n", ByteOrder::big),
        bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8}) +
            bytes({2, 0, 0, 0, 1, 0, 0, 0}));

    test::TempDirectory directory;
    test::write_whole_file(directory / "arrow.cursor", "size 2 1\nrow FFFF0000 8000FF00\n");
    Package package = parse_description("package p\nresource mouse_cursor arrow mouse_cursor "
                                        "arrow.cursor\n",
                                        directory.path());
    // Skips the five header words, 5 x 4 = 20 bytes, to compare the pixels alone.
    EXPECT_EQ(package.base.resources[0].variants[0].data.substr(20), pixels);
}

TEST(MouseCursorWriter, RefusesTextItCannotWrite) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"row FF000000\n", "line 1: a row before the size"},
        {"size 2 1\nrow FF000000\n", "line 2: a row of 1 pixels in a cursor 2 wide"},
        {"size 1 1\nrow FF00000\n", "line 2: 'FF00000' is not a pixel"},
        {"size 1 1\nrow FF00000G\n", "is not a pixel"},
        {"size 1 2\nrow FF000000\n", "1 rows in a cursor 2 high"},
        {"size 1\n", "line 1: size takes two numbers"},
        {"size -1 1\n", "is not a whole number"},
        {"hot_spot 0 0\n", "a cursor needs its size"},
        {"size 1 1\nscale 2\nrow FF000000\n", "line 2: unknown statement 'scale'"},
    };
    for (const auto& c : cases) {
        try {
            write_mouse_cursor(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
