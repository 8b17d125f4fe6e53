// "bik" resources: movies in the video layer's format (platform/bink/movie_format.h) made from
// PNG frames and a WAVE track. The resource's data is the movie's 48-byte header and its stream
// data the whole movie, which the video player reads through the file queue.
//
// From text, statements one a line (statements.h):
//
//   rate NUMERATOR [DIVISOR]   frames per second as numerator / divisor (30 1 when absent)
//   frame PATH                 one PNG image, RGB turned into Y, Cr and Cb planes (4:2:0);
//                              every frame the same size; in order
//   audio PATH                 a PCM WAVE file cut per frame: frame i gets the sample frames
//                              from i x rate x divisor / numerator on; past the end, none
//   tone FREQUENCY SECONDS [rate=R] [channels=C] [volume=V]
//                              in place of a file: a 16-bit sine (22050 Hz, 1 channel and 0.5
//                              of full scale when absent)
//
// Paths start at base_directory unless absolute. Each plane is stored run-length when that is
// shorter than its raw bytes.
//
// Tool code: std::invalid_argument naming the line for text that cannot be written (no frame,
// frames of unequal sizes, a rate of 0, audio the format does not carry).
#pragma once

#include "tools/data_writer/texture_writer.h"
#include "tools/data_writer/wave_file.h"

#include <optional>
#include <string>
#include <vector>

namespace korvalin::data_writer {

// A frame's planes, rows without padding: Y at full size, Cr and Cb at half the width and
// height, rounded up.
struct MoviePlanes {
    std::string y;
    std::string cr;
    std::string cb;
};

struct Movie {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rate = 30;
    uint32_t rate_div = 1;
    std::vector<MoviePlanes> frames;
    std::optional<Pcm> audio;
};

// Full-range YCbCr of an RGB image; each chroma sample averages its 2 x 2 pixels (fewer at an
// odd edge).
MoviePlanes movie_planes(const RgbaImage& image);
// Pairs {count 1 to 255, value} that spell the bytes.
std::string run_length(const std::string& plane);
// The audio bytes of frame i of the movie.
std::string frame_audio(const Movie& movie, uint32_t frame);
// The movie file; std::invalid_argument for planes of the wrong size, a rate of 0 or no frame.
std::string movie_file(const Movie& movie);

// The resource's data and stream from the text form.
struct MovieResource {
    std::string data;
    std::string stream;
};
MovieResource write_movie(const std::string& text, const std::string& base_directory);

} // namespace korvalin::data_writer
