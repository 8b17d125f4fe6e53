// The movie format the video layer decodes, and the checks it passes before a movie opens. All
// fields little-endian:
//
//   header (48 bytes): u32 magic "KMOV", u32 version 1, u32 width, u32 height, u32 frame count,
//     u32 rate numerator, u32 rate divisor (frames per second = numerator / divisor), u32 flags
//     (bit 0: a PCM track follows each frame), then the track's u32 sample rate, u32 bits per
//     sample (8 or 16), u32 channels (1 to 8) and u32 largest audio bytes of one frame (all 0
//     without a track);
//   frame table: frame count + 1 u32 file offsets, the first right after the table, each larger
//     than the one before; frame i covers [offset i, offset i + 1) and the last offset is the
//     file's size;
//   each frame: the Y plane (width x height), then the Cr and Cb planes (half the width and
//     height, rounded up), each as u32 coding (0 raw, 1 run-length), u32 byte count and the
//     bytes; then u32 audio bytes and the audio (whole sample frames, at most the largest). Raw
//     bytes are the plane's rows without padding; run-length bytes are pairs {count 1 to 255,
//     value} whose counts add up to the plane's size exactly.
//
// Pure functions over bytes; any thread. Failure: the checks return false and say why in the
// caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalin::bink {

constexpr uint32_t movie_magic = 0x564F4D4B; // "KMOV"
constexpr uint32_t movie_version = 1;
constexpr uint32_t movie_header_bytes = 48;
constexpr uint32_t movie_flag_audio = 1;
constexpr uint32_t plane_raw = 0;
constexpr uint32_t plane_run_length = 1;
// Large enough for any screen, small enough that two frame buffers always fit in memory.
constexpr uint32_t movie_max_side = 8192;
constexpr uint32_t movie_max_audio_bytes = 1u << 20;
constexpr uint32_t movie_max_frames = 1u << 20;

struct MovieHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t frames;
    uint32_t rate;
    uint32_t rate_div;
    uint32_t flags;
    uint32_t audio_rate;
    uint32_t audio_bits;
    uint32_t audio_channels;
    uint32_t audio_max_bytes;
};
static_assert(sizeof(MovieHeader) == movie_header_bytes);

inline uint32_t chroma_side(uint32_t side) {
    return (side + 1) / 2;
}

// Fills header from the first movie_header_bytes of bytes and checks it; why names the fault.
bool read_movie_header(const void* bytes, MovieHeader& header, const char*& why);
// Checks the frame table of header.frames + 1 offsets; largest_frame gets the longest frame.
bool check_frame_table(const MovieHeader& header, const uint32_t* offsets,
                       uint32_t& largest_frame, const char*& why);

// One frame's parts, pointing into its bytes.
struct FramePlanes {
    const uint8_t* plane[3];
    uint32_t plane_bytes[3];
    uint32_t coding[3];
    const uint8_t* audio;
    uint32_t audio_bytes;
};

// Splits a frame's bytes into its parts and checks every part (codings, raw sizes, runs that
// fill their plane exactly, the audio's size, nothing left over).
bool read_frame(const MovieHeader& header, const uint8_t* bytes, size_t size, FramePlanes& frame,
                const char*& why);
// Writes a checked plane of width x height into rows of pitch bytes.
void decode_plane(const uint8_t* bytes, uint32_t size, uint32_t coding, uint32_t width,
                  uint32_t height, uint8_t* destination, uint32_t pitch);

} // namespace korvalin::bink
