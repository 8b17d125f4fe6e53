// The "mouse_cursor" resource: written by the data writer from text, loaded into a record and a
// colour cursor of the window layer, and what damaged or odd data loads as.
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "input/mouse_cursor.h"
#include "tests/support/data_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/data_writer/mouse_cursor.h"

#include <gtest/gtest.h>

namespace korvalin::test {
namespace {

using data_writer::ByteOrder;
using data_writer::write_mouse_cursor;

// Pixels are written as alpha, red, green, blue: an opaque red one, then a green one with alpha
// 0x80, about half.
constexpr const char* two_by_one = "size 2 1\nrow FFFF0000 8000FF00\n";

// The loaded record, unloaded when the test is done with it.
struct Loaded {
    // The bytes may be a temporary that is gone after this constructor, as with the second image
    // of the first test, so the record has to hold its own copy of the pixels. The swap flag goes
    // with data written in big-endian order.
    Loaded(const std::string& bytes, bool swap = false) {
        InputArchive archive = memory_archive(bytes, default_allocator(), swap);
        const u64 name = IdHash64("arrow").id;
        record = static_cast<MouseCursor*>(load_mouse_cursor_resource(
            nullptr, &name, archive, default_allocator(), nullptr, nullptr));
    }
    ~Loaded() {
        // Damaged data leaves the record null, and then there is nothing to unload.
        if (record)
            unload_mouse_cursor_resource(nullptr, record, default_allocator(), nullptr);
    }
    // A copy would hold the same record, and it would be unloaded twice.
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    MouseCursor* record = nullptr;
};

TEST(MouseCursor, TheWrittenImageLoadsInEitherByteOrderWithItsHotSpotAtTheTopLeft) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        // One pixel carries the 0x prefix and the others do not; both spellings must read the
        // same.
        std::string bytes = write_mouse_cursor("size 2 2\nhot_spot 1 0\nrow FF000001 FF000002\n"
                                               "row FF000003 0xFF000004\n",
                                               big ? ByteOrder::big : ByteOrder::little);
        Loaded loaded(bytes, big);
        ASSERT_NE(loaded.record, nullptr);
        const MouseCursor& c = *loaded.record;
        EXPECT_EQ(std::vector<u32>({c.width, c.height, c.hot_spot_x, c.hot_spot_y}),
                  std::vector<u32>({2, 2, 1, 0}));
        // Kept as stored: the bottom row first, each pixel blue, green, red, alpha.
        ASSERT_EQ(c.pixels.size(), 16u);
        // The first pixel stored is FF000003, the left one of the last text row. Its bytes are the
        // same in both byte orders, since pixels are stored as single bytes and are not swapped.
        EXPECT_EQ(std::vector<u8>(c.pixels.begin(), c.pixels.begin() + 4),
                  std::vector<u8>({0x03, 0x00, 0x00, 0xFF}));
        window::CursorImage image;
        ASSERT_TRUE(window::color_cursor_image(c.cursor, image));
        // The arguments are x and y counted from the top left, so (1, 1) is the last pixel of the
        // text. The image stands upright again although it is stored bottom row first.
        EXPECT_EQ(image.pixel(0, 0), 0xFF000001u);
        EXPECT_EQ(image.pixel(1, 1), 0xFF000004u);
        EXPECT_EQ(image.hot_spot_x, 1u);
    }

    Loaded example(write_mouse_cursor(two_by_one));
    window::CursorImage image;
    ASSERT_TRUE(window::color_cursor_image(mouse_cursor_handle(example.record), image));
    EXPECT_EQ(image.pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(image.pixel(1, 0), 0x8000FF00u);
}

TEST(MouseCursor, DamagedDataIsNoResourceAndOddSizesLoadWithoutACursor) {
    const std::string whole = write_mouse_cursor(two_by_one);
    // The 16 bytes in front of the pixel byte count. They keep the size of 2 x 1, so the cases
    // below can pair it with a count and pixels that do not fit.
    std::string header = whole.substr(0, 16);
    // Appends the count lowest byte first, whatever the machine: 12 becomes 0C 00 00 00. The
    // pixels are added as given, so the count can lie about them.
    auto words = [&](u32 count, const std::string& pixels) {
        std::string bytes = header;
        for (int i = 0; i < 4; ++i)
            bytes.push_back(char(count >> (8 * i)));
        return bytes + pixels;
    };
    const struct {
        const char* name;
        std::string bytes;
        // False means no record at all, true a record whose cursor is no_cursor. A size that does
        // not fit still loads: 2 x 1 pixels need 8 bytes, so both 4 and 12 give a record without a
        // cursor.
        bool loads;
        const char* logged;
    } cases[] = {
        {
            "pixels cut short",
            whole.substr(0, whole.size() - 1),
            false,
            "Resource damaged: #ID[",
        },
        {"a count past the data", words(0xFFFFFFFF, std::string(8, '\0')), false,
         "claims 4294967295 pixel bytes; 8 bytes are left"},
        {"no count at all", header, false, "Resource damaged"},
        {"fewer pixels than the size", words(4, std::string(4, '\0')), true,
         "4 pixel bytes for 2 x 1 pixels; it has no cursor"},
        {"more pixels than the size", words(12, std::string(12, '\0')), true, "no cursor"},
        {"no pixels", write_mouse_cursor("size 0 0\n"), true, "0 pixel bytes for 0 x 0"},
        {"too wide for a cursor",
         write_mouse_cursor("size 2000 1\nrow" +
                            [] {
                                // Builds all 2000 pixels so that the byte count agrees with the
                                // size, and the width alone is left as the reason for having no
                                // cursor.
                                std::string row;
                                for (int i = 0; i < 2000; ++i)
                                    row += " FF000000";
                                return row;
                            }() +
                            "\n"),
         true, "no cursor can be made of 2000 x 1 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the record is loaded, or the messages logged while loading would be
        // missed.
        LogCapture log;
        Loaded loaded(c.bytes);
        EXPECT_EQ(loaded.record != nullptr, c.loads);
        if (loaded.record) {
            EXPECT_EQ(mouse_cursor_handle(loaded.record), window::no_cursor);
        }
        // On failure the first logged line is printed. The check for an empty log guards the index
        // 0.
        EXPECT_TRUE(log.contains(c.logged)) << (log.lines().empty() ? "" : log.lines()[0]);
    }
}

} // namespace
} // namespace korvalin::test
