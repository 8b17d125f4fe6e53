/*
 * Builds a movie file in memory from PNG frames and optional sound. Each image is decoded and
 * split into planes as its statement is read; once the text ends, movie_file packs the planes,
 * cuts the sound to match the frames and joins header, offset table and frames. Because the sound
 * is cut only then, rate and sound statements may stand before or after the frames. A Movie object
 * carries the data between the two stages.
 */
#include "tools/data_writer/movie_writer.h"

#include "platform/bink/movie_format.h"
#include "tools/data_writer/statements.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace korvalin::data_writer {

namespace {

// Low byte first, whatever the machine's own order.
void put_u32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// Pure blue has a Cb of 128 + 0.5 x 255 = 255.5, which rounds to 256 and is held at 255. Without
// the clamp the cast would wrap it to 0.
uint8_t clamp_byte(double value) {
    return uint8_t(std::clamp(std::lround(value), 0L, 255L));
}

// One plane as coding, byte count and bytes, run-length when that is shorter.
void put_plane(std::string& out, const std::string& plane) {
    std::string runs = run_length(plane);
    // A tie stays raw. A run costs two bytes, so a plane whose neighbouring bytes all differ would
    // double in size.
    bool packed = runs.size() < plane.size();
    put_u32(out, packed ? bink::plane_run_length : bink::plane_raw);
    const std::string& bytes = packed ? runs : plane;
    put_u32(out, uint32_t(bytes.size()));
    out += bytes;
}

// One sample for each channel: 16-bit stereo gives 2 x 2 = 4 bytes.
uint32_t sample_frame_bytes(const Pcm& pcm) {
    return uint32_t(pcm.channels) * (pcm.bits / 8);
}

} // namespace

MoviePlanes movie_planes(const RgbaImage& image) {
    uint32_t w = image.width;
    uint32_t h = image.height;
    // Chroma stays in doubles at full size until it is averaged, so that an output byte is rounded
    // only once.
    std::vector<double> cb(size_t(w) * h);
    std::vector<double> cr(size_t(w) * h);
    MoviePlanes planes;
    planes.y.resize(size_t(w) * h);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        double r = image.pixels[4 * i];
        double g = image.pixels[4 * i + 1];
        double b = image.pixels[4 * i + 2];
        planes.y[i] = char(clamp_byte(0.299 * r + 0.587 * g + 0.114 * b));
        cb[i] = 128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b;
        cr[i] = 128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b;
    }
    uint32_t cw = bink::chroma_side(w);
    uint32_t ch = bink::chroma_side(h);
    planes.cr.resize(size_t(cw) * ch);
    planes.cb.resize(size_t(cw) * ch);
    for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            double sum_cb = 0.0;
            double sum_cr = 0.0;
            int count = 0;
            // The bounds tests leave out pixels past an odd edge. In an image 3 wide, chroma
            // column 1 covers only image column 2, so count is 2 over a full pair of rows instead
            // of 4, and the division still gives the mean.
            for (uint32_t dy = 0; dy < 2 && 2 * y + dy < h; ++dy) {
                for (uint32_t dx = 0; dx < 2 && 2 * x + dx < w; ++dx) {
                    size_t at = size_t(2 * y + dy) * w + 2 * x + dx;
                    sum_cb += cb[at];
                    sum_cr += cr[at];
                    ++count;
                }
            }
            planes.cb[size_t(y) * cw + x] = char(clamp_byte(sum_cb / count));
            planes.cr[size_t(y) * cw + x] = char(clamp_byte(sum_cr / count));
        }
    }
    return planes;
}

std::string run_length(const std::string& plane) {
    std::string runs;
    for (size_t i = 0; i < plane.size();) {
        size_t count = 1;
        // The count has to fit one byte, so a longer run is split: 300 equal bytes become {255, v}
        // and {45, v}.
        while (i + count < plane.size() && count < 255 && plane[i + count] == plane[i])
            ++count;
        runs.push_back(char(count));
        runs.push_back(plane[i]);
        i += count;
    }
    return runs;
}

// Cuts are computed from the frame number, not by adding up a rounded length, so sound and picture
// do not drift apart and one frame ends where the next begins. At 44100 Hz and 30000 / 1001 frames
// per second a frame lasts 1471.47 sample frames, and the cuts fall at 0, 1471, 2942 and 4414.
// With audio present movie.rate must not be 0, which movie_file checks before calling this.
std::string frame_audio(const Movie& movie, uint32_t frame) {
    if (!movie.audio)
        return "";
    const Pcm& pcm = *movie.audio;
    uint64_t per_second = uint64_t(pcm.rate) * movie.rate_div;
    uint64_t first = uint64_t(frame) * per_second / movie.rate;
    uint64_t end = uint64_t(frame + 1) * per_second / movie.rate;
    uint64_t count = pcm.frames();
    // Past the end of the sound both limits become count, which leaves an empty string.
    first = std::min(first, count);
    end = std::min(end, count);
    uint32_t bytes = sample_frame_bytes(pcm);
    return pcm.samples.substr(size_t(first * bytes), size_t((end - first) * bytes));
}

std::string movie_file(const Movie& movie) {
    if (movie.frames.empty())
        throw std::invalid_argument("a movie needs a frame");
    if (movie.rate == 0 || movie.rate_div == 0)
        throw std::invalid_argument("a movie's frame rate cannot be 0");
    size_t luma = size_t(movie.width) * movie.height;
    size_t chroma = size_t(bink::chroma_side(movie.width)) * bink::chroma_side(movie.height);
    // Frames are finished first because the header, which goes ahead of them, holds the size of
    // the largest sound cut.
    std::vector<std::string> frames;
    uint32_t largest_audio = 0;
    for (uint32_t i = 0; i < movie.frames.size(); ++i) {
        const MoviePlanes& planes = movie.frames[i];
        if (planes.y.size() != luma || planes.cr.size() != chroma || planes.cb.size() != chroma)
            throw std::invalid_argument("movie frame " + std::to_string(i) +
                                        " is not the movie's size");
        std::string frame;
        put_plane(frame, planes.y);
        put_plane(frame, planes.cr);
        put_plane(frame, planes.cb);
        std::string audio = frame_audio(movie, i);
        largest_audio = std::max(largest_audio, uint32_t(audio.size()));
        put_u32(frame, uint32_t(audio.size()));
        frame += audio;
        frames.push_back(std::move(frame));
    }
    std::string out;
    put_u32(out, bink::movie_magic);
    put_u32(out, bink::movie_version);
    put_u32(out, movie.width);
    put_u32(out, movie.height);
    put_u32(out, uint32_t(frames.size()));
    put_u32(out, movie.rate);
    put_u32(out, movie.rate_div);
    put_u32(out, movie.audio ? bink::movie_flag_audio : 0);
    put_u32(out, movie.audio ? movie.audio->rate : 0);
    put_u32(out, movie.audio ? movie.audio->bits : 0);
    put_u32(out, movie.audio ? movie.audio->channels : 0);
    put_u32(out, movie.audio ? largest_audio : 0);
    // The table has one entry more than there are frames. The last is the end of the file, so a
    // frame's length is the difference between its entry and the next. With 2 frames the first
    // offset is 48 + 3 x 4 = 60.
    uint64_t offset = bink::movie_header_bytes + (frames.size() + 1) * 4;
    for (const std::string& frame : frames) {
        put_u32(out, uint32_t(offset));
        offset += frame.size();
    }
    // offset is summed in 64 bits, so a table whose entries were cut to 32 bits above is refused
    // here and never returned.
    if (offset > 0xFFFFFFFFu)
        throw std::invalid_argument("a movie of 4 GB or more");
    put_u32(out, uint32_t(offset));
    for (const std::string& frame : frames)
        out += frame;
    return out;
}

MovieResource write_movie(const std::string& text, const std::string& base_directory) {
    Movie movie;
    auto path = [&](const std::string& name) {
        std::filesystem::path p(name);
        return (p.is_absolute() ? p : std::filesystem::path(base_directory) / p).string();
    };
    for_each_statement(text, [&](Statement& statement, int) {
        if (statement.keyword == "rate") {
            movie.rate = uint32_t(whole(statement.name, 0xFFFFFFFFu));
            movie.rate_div = statement.words.empty()
                                 ? 1
                                 : uint32_t(whole(statement.words[0], 0xFFFFFFFFu));
            if (movie.rate == 0 || movie.rate_div == 0)
                throw std::invalid_argument("a frame rate cannot be 0");
        } else if (statement.keyword == "frame") {
            RgbaImage image = decode_png(read_file(path(statement.name)), statement.name);
            if (!movie.frames.empty() && (image.width != movie.width || image.height != movie.height))
                throw std::invalid_argument("frame " + statement.name +
                                            " is not the size of the first");
            movie.width = image.width;
            movie.height = image.height;
            movie.frames.push_back(movie_planes(image));
        } else if (statement.keyword == "tone") {
            statement.allow({"rate", "channels", "volume"});
            if (statement.words.size() != 1)
                throw std::invalid_argument("tone FREQUENCY SECONDS [rate=] [channels=] [volume=]");
            uint32_t channels = uint32_t(whole(statement.option("channels", "1"), 8));
            if (channels == 0)
                throw std::invalid_argument("a tone needs a channel");
            // A later tone or audio statement replaces the sound of an earlier one.
            movie.audio = tone(number(statement.name), number(statement.words[0]),
                               uint32_t(whole(statement.option("rate", "22050"), 192000)),
                               uint16_t(channels), statement.number("volume", 0.5f));
        } else if (statement.keyword == "audio") {
            Pcm pcm = read_wave_file(read_file(path(statement.name)));
            if (pcm.channels < 1 || pcm.channels > 8 || (pcm.bits != 8 && pcm.bits != 16))
                throw std::invalid_argument("audio a movie cannot carry: " + statement.name);
            movie.audio = pcm;
        } else if (!statement.keyword.empty()) {
            throw std::invalid_argument("unknown statement " + statement.keyword);
        }
    });
    MovieResource resource;
    resource.stream = movie_file(movie);
    resource.data = resource.stream.substr(0, bink::movie_header_bytes);
    return resource;
}

} // namespace korvalin::data_writer
