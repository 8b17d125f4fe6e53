/*
 * Checks and unpacks a movie held in memory. Work goes from the header to the frame table, then
 * frame by frame: read_movie_header must succeed first, because the later checks compute their
 * limits from the header's fields. read_frame copies nothing, so the parts it hands out last as
 * long as the frame's bytes do. decode_plane reports no failure and relies on the sizes and runs
 * read_frame has accepted.
 */
#include "platform/bink/movie_format.h"

#include <cstring>

namespace korvalin::bink {

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 4B 4D
// 4F 56 gives 0x564F4D4B, the movie magic.
uint32_t u32_at(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// Stores the pointer without copying the text, so reason must outlive the call, as string literals
// do.
bool refuse(const char*& why, const char* reason) {
    why = reason;
    return false;
}

} // namespace

bool read_movie_header(const void* bytes, MovieHeader& header, const char*& why) {
    const auto* in = static_cast<const uint8_t*>(bytes);
    // The struct is filled as an array of twelve integers, so its members must stay in file order.
    // The fields are overwritten even when the header is then refused.
    uint32_t* fields = &header.magic;
    for (uint32_t i = 0; i < movie_header_bytes / 4; ++i)
        fields[i] = u32_at(in + 4 * i);
    if (header.magic != movie_magic)
        return refuse(why, "not a movie (wrong magic)");
    if (header.version != movie_version)
        return refuse(why, "a movie version this decoder does not read");
    if (header.width == 0 || header.height == 0 || header.width > movie_max_side ||
        header.height > movie_max_side)
        return refuse(why, "a frame size outside 1 to 8192");
    if (header.frames == 0 || header.frames > movie_max_frames)
        return refuse(why, "no frames, or more than 1048576");
    if (header.rate == 0 || header.rate_div == 0)
        return refuse(why, "a frame rate of 0");
    if (header.flags & ~movie_flag_audio)
        return refuse(why, "unknown flags");
    // Nonzero channels and 8 or 16 bits also keep read_frame from dividing by a zero sample frame.
    if (header.flags & movie_flag_audio) {
        if (header.audio_rate == 0 || (header.audio_bits != 8 && header.audio_bits != 16) ||
            header.audio_channels == 0 || header.audio_channels > 8)
            return refuse(why, "an audio format no voice plays");
        if (header.audio_max_bytes > movie_max_audio_bytes)
            return refuse(why, "more than 1 MB of audio in a frame");
    } else if (header.audio_rate || header.audio_bits || header.audio_channels ||
               header.audio_max_bytes) {
        return refuse(why, "an audio format without a track");
    }
    return true;
}

bool check_frame_table(const MovieHeader& header, const uint32_t* offsets,
                       uint32_t& largest_frame, const char*& why) {
    // With 2 frames the table has 3 offsets, so the first frame must start at 48 + 12 = 60.
    uint64_t first = movie_header_bytes + (uint64_t(header.frames) + 1) * 4;
    if (offsets[0] != first)
        return refuse(why, "the first frame does not follow the frame table");
    largest_frame = 0;
    // The bound below adds seven u32 fields: a coding and a count for each of three planes, and
    // the audio count. A silent 1 x 1 movie has three one-byte planes, so its frames may take 2 *
    // 3 + 28 = 34 bytes.
    uint64_t luma = uint64_t(header.width) * header.height;
    uint64_t chroma = uint64_t(chroma_side(header.width)) * chroma_side(header.height);
    // Runs of one byte each take two bytes a pixel: no frame needs more.
    uint64_t most = 2 * (luma + 2 * chroma) + 7 * 4 + header.audio_max_bytes;
    for (uint32_t i = 0; i < header.frames; ++i) {
        // Strict growth rules out empty frames and keeps the subtraction below from wrapping.
        if (offsets[i + 1] <= offsets[i])
            return refuse(why, "a frame offset that does not grow");
        uint32_t size = offsets[i + 1] - offsets[i];
        if (size > most)
            return refuse(why, "a frame larger than its planes and audio can be");
        if (size > largest_frame)
            largest_frame = size;
    }
    return true;
}

bool read_frame(const MovieHeader& header, const uint8_t* bytes, size_t size, FramePlanes& frame,
                const char*& why) {
    size_t at = 0;
    auto take_u32 = [&](uint32_t& value) {
        // at never passes size, so the remainder cannot wrap, whereas adding an untrusted count to
        // at might.
        if (size - at < 4)
            return false;
        value = u32_at(bytes + at);
        at += 4;
        return true;
    };
    uint32_t widths[3] = {header.width, chroma_side(header.width), chroma_side(header.width)};
    uint32_t heights[3] = {header.height, chroma_side(header.height), chroma_side(header.height)};
    for (uint32_t p = 0; p < 3; ++p) {
        uint32_t coding = 0;
        uint32_t count = 0;
        if (!take_u32(coding) || !take_u32(count) || size - at < count)
            return refuse(why, "a frame cut short");
        uint64_t plane_size = uint64_t(widths[p]) * heights[p];
        // The parts are stored before they are checked, so frame is meaningful only when the
        // function returns true.
        frame.plane[p] = bytes + at;
        frame.plane_bytes[p] = count;
        frame.coding[p] = coding;
        if (coding == plane_raw) {
            if (count != plane_size)
                return refuse(why, "a raw plane of the wrong size");
        } else if (coding == plane_run_length) {
            if (count % 2 != 0)
                return refuse(why, "a run-length plane with half a run");
            uint64_t filled = 0;
            for (uint32_t i = 0; i < count; i += 2) {
                // With every run covering at least one pixel, a valid plane needs at most two
                // bytes a pixel, the limit check_frame_table counts on.
                if (bytes[at + i] == 0)
                    return refuse(why, "a run of length 0");
                filled += bytes[at + i];
            }
            if (filled != plane_size)
                return refuse(why, "runs that do not fill their plane exactly");
        } else {
            return refuse(why, "an unknown plane coding");
        }
        at += count;
    }
    uint32_t audio = 0;
    if (!take_u32(audio) || size - at < audio)
        return refuse(why, "a frame cut short");
    // Two channels of 16 bits make 4 bytes, so 8 bytes of audio pass and 6 do not. Without a track
    // this is 0, and the test below then skips the remainder.
    uint32_t sample_frame = header.audio_channels * header.audio_bits / 8;
    if (!(header.flags & movie_flag_audio) ? audio != 0
                                           : audio > header.audio_max_bytes || audio % sample_frame)
        return refuse(why, "audio that does not fit the track");
    frame.audio = bytes + at;
    frame.audio_bytes = audio;
    at += audio;
    if (at != size)
        return refuse(why, "bytes left over after a frame");
    return true;
}

// Any coding but raw is read as runs. The destination needs height rows, pitch bytes apart, with
// pitch at least width.
void decode_plane(const uint8_t* bytes, uint32_t size, uint32_t coding, uint32_t width,
                  uint32_t height, uint8_t* destination, uint32_t pitch) {
    if (coding == plane_raw) {
        for (uint32_t row = 0; row < height; ++row)
            std::memcpy(destination + size_t(row) * pitch, bytes + size_t(row) * width, width);
        return;
    }
    uint32_t x = 0;
    uint32_t row = 0;
    for (uint32_t i = 0; i + 1 < size && row < height; i += 2) {
        uint32_t count = bytes[i];
        uint8_t value = bytes[i + 1];
        while (count && row < height) {
            // A run may cross row ends, so it is written in pieces. At width 4, a run of 5 from x
            // 0 fills row 0 and one pixel of row 1, leaving x at 1.
            uint32_t span = count < width - x ? count : width - x;
            std::memset(destination + size_t(row) * pitch + x, value, span);
            x += span;
            count -= span;
            // Wrapping at once keeps width - x above 0, so the next span always makes progress.
            if (x == width) {
                x = 0;
                ++row;
            }
        }
    }
}

} // namespace korvalin::bink
