/*
 * Follows a movie from PNG frames to the finished stream. It checks the conversion of an image
 * into planes, then writes a two-frame movie with a tone and reads it back with the engine's own
 * bink functions, so writer and reader must agree on the format. Run-length coding and refused
 * texts have tests of their own. The PNG files are made on the spot in a temporary directory.
 */
#include "platform/bink/movie_format.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/movie_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <stdexcept>

namespace korvalin::data_writer {
namespace {

// Expects width x height x 4 bytes of RGBA. A failed assertion here records the failure but
// returns only from this helper, so the calling test goes on.
void write_png(const std::string& path, uint32_t width, uint32_t height,
               std::vector<uint8_t> rgba) {
    ASSERT_NE(stbi_write_png(path.c_str(), int(width), int(height), 4, rgba.data(),
                             int(width) * 4),
              0);
}

// A 3 x 3 image: white but for a red top-left pixel.
std::vector<uint8_t> mostly_white() {
    std::vector<uint8_t> pixels(9 * 4, 255);
    // Clearing green and blue of pixel 0 leaves red and alpha at 255.
    pixels[1] = pixels[2] = 0;
    return pixels;
}

// Copies the bytes out, since an offset into a string need not be aligned for a 32-bit read.
uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

TEST(MovieWriter, PngFramesBecomeYCbCrPlanesAndATrackCutPerFrame) {
    RgbaImage image{3, 3, mostly_white()};
    MoviePlanes planes = movie_planes(image);
    // Red has a luma of 0.299 x 255 = 76, which is 0x4c, and white keeps the full 255.
    EXPECT_EQ(planes.y, std::string("\x4c") + std::string(8, char(255)));
    // 2 x 2 chroma: the top-left sample averages the red pixel with three white ones; the odd
    // edge averages fewer.
    ASSERT_EQ(planes.cb.size(), 4u);
    EXPECT_EQ(uint8_t(planes.cb[0]), 117); // (85 + 3 x 128) / 4, rounded
    EXPECT_EQ(uint8_t(planes.cr[0]), 160); // (255 + 3 x 128) / 4, rounded
    EXPECT_EQ(planes.cb.substr(1), std::string(3, char(128)));

    test::TempDirectory directory;
    write_png(directory / "a.png", 3, 3, mostly_white());
    write_png(directory / "b.png", 3, 3, std::vector<uint8_t>(36, 255));
    // The tone lasts 0.1 x 8000 = 800 sample frames, more than the two movie frames need.
    MovieResource movie = write_movie("rate 30000 1001\nframe a.png\nframe b.png\n"
                                      "tone 440 0.1 rate=8000 channels=2\n",
                                      directory.path());
    const std::string& bytes = movie.stream;
    // The resource's data is a copy of the stream's first 48 bytes, the header without the offset
    // table.
    EXPECT_EQ(movie.data, bytes.substr(0, 48));
    bink::MovieHeader header{};
    const char* why = nullptr;
    ASSERT_TRUE(bink::read_movie_header(bytes.data(), header, why)) << why;
    EXPECT_EQ(header.frames, 2u);
    EXPECT_EQ(header.rate, 30000u);
    EXPECT_EQ(header.rate_div, 1001u);
    EXPECT_EQ(header.audio_channels, 2u);
    EXPECT_EQ(header.audio_rate, 8000u);
    // 8000 x 1001 / 30000 = 266.93 sample frames a movie frame, of 4 bytes.
    EXPECT_EQ(header.audio_max_bytes, 267u * 4);
    // The table after the header has one entry more than there are frames. The last one is the end
    // of the stream, so each frame's size is the difference of two neighbours.
    uint32_t offsets[3] = {u32_at(bytes, 48), u32_at(bytes, 52), u32_at(bytes, 56)};
    EXPECT_EQ(offsets[2], bytes.size());
    for (uint32_t i = 0; i < 2; ++i) {
        bink::FramePlanes frame{};
        ASSERT_TRUE(bink::read_frame(header,
                                     reinterpret_cast<const uint8_t*>(bytes.data()) + offsets[i],
                                     offsets[i + 1] - offsets[i], frame, why))
            << why;
        // Cuts fall at the running total rounded down, so fractions do not add up to drift: frame
        // 0 ends at 266 (266.93) and frame 1 at 533 (533.87), which gives 266 and then 267 sample
        // frames.
        EXPECT_EQ(frame.audio_bytes, i == 0 ? 266u * 4 : 267u * 4);
        // Two runs (4 bytes) spell the first frame's Y plane, shorter than its 9 raw bytes.
        EXPECT_EQ(frame.coding[0], bink::plane_run_length);
        EXPECT_EQ(frame.plane_bytes[0], i == 0 ? 4u : 2u);
    }
}

TEST(MovieWriter, RunsAreAtMost255Long) {
    // Runs are pairs of count and value: 300 is 255 + 45, and 45 is 0x2d. The literals are split
    // because 'a' and 'b' are hex digits and would otherwise be read as part of the escape before
    // them.
    EXPECT_EQ(run_length(std::string(300, 'a') + "b"),
              std::string("\xff" "a" "\x2d" "a" "\x01" "b", 6));
}

TEST(MovieWriter, TextThatMakesNoMovieIsRefused) {
    test::TempDirectory directory;
    write_png(directory / "a.png", 3, 3, mostly_white());
    // Four pixels of four bytes, a size other than that of a.png, for the case of mixed frame
    // sizes.
    write_png(directory / "b.png", 2, 2, std::vector<uint8_t>(16, 0));
    struct Case {
        const char* text;
        const char* why;
    };
    // Each text is wrong in one respect only: "rate 30" alone is accepted as a rate and fails for
    // want of a frame, while a zero is refused both as rate and as divisor.
    for (Case c : {Case{"rate 30\n", "needs a frame"},
                   Case{"frame a.png\nframe b.png\n", "not the size of the first"},
                   Case{"rate 0\nframe a.png\n", "cannot be 0"},
                   Case{"rate 30 0\nframe a.png\n", "cannot be 0"},
                   Case{"frame a.png\ntone 440\n", "tone FREQUENCY SECONDS"},
                   Case{"frame a.png\nsubtitle hello\n", "unknown statement"}}) {
        try {
            write_movie(c.text, directory.path());
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos)
                << c.text << ": " << error.what();
        }
    }
}

} // namespace
} // namespace korvalin::data_writer
