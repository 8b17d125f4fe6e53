/*
 * Movies are written into memory, opened through a small BinkIo and decoded, and the decoded
 * planes and audio are compared with what went into them. The name given to open is really the
 * address of a MemoryFile; memory_io_open keeps that pointer in iodata and read_at follows it back
 * to the bytes. Buffers supplies the frame memory and must be registered before the first decode.
 * For each frame the order is decode, compare planes, take the track data, then next_frame. Other
 * tests run the same comparison on the worker thread, inspect how planes are stored, and check the
 * reason given for damaged files.
 */
#include "platform/bink/bink.h"
#include "platform/bink/movie_format.h"
#include "tools/data_writer/movie_writer.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin::bink {
namespace {

using data_writer::Movie;
using data_writer::MoviePlanes;

// The movie a test opens: bytes the I/O below reads, named by their address.
struct MemoryFile {
    std::string bytes;
    size_t position = 0;
};

// Undoes the memcpy in memory_io_open: iodata holds the bytes of a pointer, not the file itself.
// Copying them out needs no assumption about the type or alignment of iodata.
MemoryFile& file_of(BinkIo* io) {
    MemoryFile* file;
    std::memcpy(&file, io->iodata, sizeof file);
    return *file;
}

// An offset of -1 reads on from the current position, any other offset seeks first. The result may
// be less than size at the end: with 100 bytes, position 90 and size 20, it copies and returns 10.
uint32_t read_at(BinkIo* io, int32_t offset, void* destination, uint32_t size) {
    MemoryFile& file = file_of(io);
    if (offset != -1)
        file.position = size_t(uint32_t(offset));
    // A position beyond the end must give 0. Subtracting unsigned sizes without the test would
    // wrap to a huge count.
    size_t left = file.position < file.bytes.size() ? file.bytes.size() - file.position : 0;
    size_t n = std::min<size_t>(left, size);
    std::memcpy(destination, file.bytes.data() + file.position, n);
    file.position += n;
    return uint32_t(n);
}

// A plain I/O without a ring: reads go straight to the bytes.
int32_t memory_io_open(BinkIo* io, const char* name, uint32_t) {
    // Copies the pointer itself, not the text it would normally point to. The MemoryFile must
    // therefore stay at its address for as long as the movie reads from it.
    std::memcpy(io->iodata, &name, sizeof name);
    io->read_header = read_at;
    // Reads under the I/O's own lock. This opener does not assign lock and unlock, so they must
    // already be set when the first frame is read.
    io->read_frame = [](BinkIo* io, uint32_t, int32_t offset, void* destination, uint32_t size) {
        io->lock(io);
        uint32_t n = read_at(io, offset, destination, size);
        io->unlock(io);
        return n;
    };
    io->buffer_size = [](BinkIo*, uint32_t size) { return size; };
    io->set_info = [](BinkIo*, void*, uint32_t, uint32_t, uint32_t) {};
    io->idle = [](BinkIo*) { return 0u; };
    io->close = [](BinkIo*) {};
    io->bg_control = [](BinkIo*, uint32_t) { return 0u; };
    return 1;
}

// Repeatable noise: the same seed gives the same bytes, so expected data can be rebuilt at will.
// Unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of such
// a generator repeat quickly. Seed 1 becomes 1015568748, whose top byte is 60.
std::string pattern(size_t n, uint32_t seed) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = char(seed >> 24);
    }
    return bytes;
}

// Frame 0 of noise (stored raw), frame 1 flat (stored run-length), frame 2 in stripes; an odd
// size, so the chroma planes round up; a mono 16-bit track.
Movie test_movie() {
    Movie movie;
    movie.width = 37;
    movie.height = 19;
    movie.rate = 25;
    movie.rate_div = 1;
    // 703 luma bytes. Half of 37 by 19, rounded up, is 19 by 10, which makes 190 bytes for each
    // chroma plane.
    size_t luma = 37 * 19;
    size_t chroma = 19 * 10;
    // The two chroma planes differ in this frame and the next, so a decoder that swapped them
    // would fail the comparison. In the striped frame both are 128 and a swap would not show.
    movie.frames.push_back({pattern(luma, 1), pattern(chroma, 2), pattern(chroma, 3)});
    movie.frames.push_back({std::string(luma, char(200)), std::string(chroma, char(90)),
                            std::string(chroma, char(160))});
    MoviePlanes stripes{std::string(luma, char(16)), std::string(chroma, char(128)),
                        std::string(chroma, char(128))};
    // Writes at offsets 0, 300 and 600. With 37 bytes to a row these are row 0 column 0, row 8
    // column 4 and row 16 column 8, so each stripe of 20 stays inside its row. Replacing 20 bytes
    // by 20 keeps the plane's length.
    for (size_t i = 0; i < luma; i += 300)
        stripes.y.replace(i, 20, 20, char(235));
    movie.frames.push_back(stripes);
    data_writer::Pcm pcm;
    pcm.channels = 1;
    pcm.rate = 1000;
    pcm.bits = 16;
    pcm.samples = pattern(2 * 100, 4); // 100 sample frames: 40, 40 and 20
    movie.audio = pcm;
    return movie;
}

// Two frame buffers with rows wider than the planes, to see that the pitch is kept.
struct Buffers {
    // The movie first reports the plane sizes and which planes want memory; the constructor then
    // fills in pitch and pointer for each and registers the result. Alpha is expected to ask for
    // nothing.
    explicit Buffers(BinkMovie* movie) {
        get_frame_buffers_info(movie, &description);
        for (BinkFrameBuffer& frame : description.frames) {
            BinkPlane* planes[3] = {&frame.y_plane, &frame.cr_plane, &frame.cb_plane};
            for (int p = 0; p < 3; ++p) {
                EXPECT_EQ(planes[p]->allocate, 1);
                uint32_t width = p ? description.c_width : description.y_width;
                uint32_t height = p ? description.c_height : description.y_height;
                // Five spare bytes end each row, so luma rows start 42 bytes apart instead of 37.
                // A decoder that ignored the pitch would shift every row after the first.
                planes[p]->pitch = width + 5;
                // Growing the vector moves the strings, but strings this long keep their bytes on
                // the heap, so the data pointers already stored in the planes stay valid.
                storage.emplace_back(size_t(planes[p]->pitch) * height, char(0x55));
                planes[p]->buffer = storage.back().data();
            }
            EXPECT_EQ(frame.a_plane.allocate, 0);
        }
        // Registers the address of this object's description. Its frame_num is what the tests read
        // after each decode, so a Buffers must not be copied or moved once built.
        register_frame_buffers(movie, &description);
    }

    // The plane of the buffer decoded last, rows joined without their padding.
    std::string plane(int p) const {
        const BinkFrameBuffer& frame = description.frames[description.frame_num];
        const BinkPlane& plane = p == 0 ? frame.y_plane : p == 1 ? frame.cr_plane : frame.cb_plane;
        uint32_t width = p ? description.c_width : description.y_width;
        uint32_t height = p ? description.c_height : description.y_height;
        std::string rows;
        for (uint32_t row = 0; row < height; ++row)
            rows.append(static_cast<const char*>(plane.buffer) + size_t(row) * plane.pitch, width);
        return rows;
    }

    BinkFrameBuffers description;
    std::vector<std::string> storage;
};

class BinkTest : public testing::Test {
protected:
    // Runs for each test, as each gets a new fixture, so a test that installs another I/O does not
    // affect the next one.
    BinkTest() { set_io(memory_io_open); }

    BinkMovie* open_movie(const std::string& bytes) {
        // Replaces the bytes that a movie already open would be reading, so close one movie before
        // opening another.
        file.bytes = bytes;
        file.position = 0;
        return open(reinterpret_cast<const char*>(&file), 0x02080400);
    }

    // Checks the decoded planes and audio of every frame, decoding with decode_next.
    // The buffers stay registered, so they outlive the movie.
    void expect_frames(const Movie& movie, BinkMovie* m, const Buffers& buffers,
                       const std::function<void()>& decode_next) {
        BinkTrack* track = open_track(m, 0);
        ASSERT_NE(track, nullptr);
        EXPECT_EQ(track->frequency, 1000u);
        EXPECT_EQ(track->bits, 16u);
        EXPECT_EQ(track->channels, 1u);
        // 1000 samples a second at 25 frames a second is 40 samples a frame, at 2 bytes each.
        EXPECT_EQ(track->max_size, 80u);
        std::vector<char> audio(track->max_size);
        uint32_t previous_buffer = buffers.description.frame_num;
        // The second round proves that next_frame wraps from the last frame to the first, for
        // picture and sound alike.
        for (uint32_t round = 0; round < 2; ++round) {
            for (uint32_t i = 0; i < movie.frames.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                // Frame numbers count from 1. frame_num is the frame about to be decoded, and
                // last_frame_num follows it only once the decode is done.
                EXPECT_EQ(m->frame_num, i + 1);
                decode_next();
                EXPECT_EQ(m->last_frame_num, i + 1);
                EXPECT_NE(buffers.description.frame_num, previous_buffer) << "buffers alternate";
                previous_buffer = buffers.description.frame_num;
                EXPECT_EQ(buffers.plane(0), movie.frames[i].y);
                EXPECT_EQ(buffers.plane(1), movie.frames[i].cr);
                EXPECT_EQ(buffers.plane(2), movie.frames[i].cb);
                // Taken after the decode and before next_frame, while the frame is still current.
                // The three frames give 80, 80 and 40 bytes.
                uint32_t n = get_track_data(track, audio.data());
                EXPECT_EQ(std::string(audio.data(), n), data_writer::frame_audio(movie, i));
                next_frame(m);
            }
        }
        close_track(track);
    }

    MemoryFile file;
};

TEST_F(BinkTest, WriterMadeMoviesDecodeToTheWritersPlanesAndAudio) {
    Movie movie = test_movie();
    std::string bytes = data_writer::movie_file(movie);
    BinkMovie* m = open_movie(bytes);
    ASSERT_NE(m, nullptr) << error();
    EXPECT_EQ(m->width, 37u);
    EXPECT_EQ(m->height, 19u);
    EXPECT_EQ(m->frames, 3u);
    EXPECT_EQ(m->frame_rate, 25u);
    EXPECT_EQ(m->frame_rate_div, 1u);
    EXPECT_EQ(m->num_tracks, 1u);
    EXPECT_EQ(m->last_frame_num, 0u);
    EXPECT_EQ(open_track(m, 1), nullptr);
    Buffers buffers(m);
    expect_frames(movie, m, buffers, [m] { EXPECT_EQ(do_frame(m), 1); });
    // Comes before buffers leaves scope, so the registered memory outlives the movie.
    close(m);
}

TEST_F(BinkTest, TheWriterStoresRawOrRunLengthWhicheverIsShorter) {
    std::string bytes = data_writer::movie_file(test_movie());
    FramePlanes planes{};
    MovieHeader header{};
    const char* why = nullptr;
    ASSERT_TRUE(read_movie_header(bytes.data(), header, why)) << why;
    // The table after the header holds one 4-byte file offset per frame and a final one for the
    // end, so entry i + 1 minus entry i is the size of frame i.
    auto offset = [&](uint32_t i) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + movie_header_bytes + 4 * i, 4);
        return value;
    };
    // Noise hardly repeats, so runs would take more room than the raw bytes; a flat plane shrinks
    // to a few runs.
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(read_frame(header, reinterpret_cast<const uint8_t*>(bytes.data()) + offset(i),
                               offset(i + 1) - offset(i), planes, why))
            << why;
        for (uint32_t coding : planes.coding)
            EXPECT_EQ(coding, i == 0 ? plane_raw : plane_run_length);
    }
}

TEST_F(BinkTest, AsyncDecodingGivesTheSameFramesAndStopsWithItsLastUser) {
    Movie movie = test_movie();
    std::string bytes = data_writer::movie_file(movie);
    BinkMovie* m = open_movie(bytes);
    ASSERT_NE(m, nullptr) << error();
    EXPECT_EQ(do_frame_async(m, 0, 0), 0) << "thread 0 is not started";
    ASSERT_EQ(start_async_thread(0, nullptr), 1);
    // Starts are counted: the thread has to survive the first stop below and end with the second.
    ASSERT_EQ(start_async_thread(0, nullptr), 1); // a second player
    EXPECT_EQ(start_async_thread(2, nullptr), 0);
    Buffers buffers(m);
    expect_frames(movie, m, buffers, [m] {
        // A failed ASSERT inside this lambda leaves only the lambda; the loop in expect_frames
        // carries on.
        ASSERT_EQ(do_frame_async(m, 0, 0), 1);
        // Refused even if the thread has already finished, because nobody has waited for the first
        // decode yet.
        EXPECT_EQ(do_frame_async(m, 0, 0), 0) << "one decode at a time";
        EXPECT_EQ(do_frame_async_wait(m, -1), 1);
        EXPECT_EQ(do_frame_async_wait(m, 0), 1) << "nothing left in flight";
    });

    // One player stopping leaves the thread to the other.
    EXPECT_EQ(request_stop_async_thread(0), 1);
    EXPECT_EQ(wait_stop_async_thread(0), 1);
    ASSERT_EQ(do_frame_async(m, 0, 0), 1);
    EXPECT_EQ(do_frame_async_wait(m, -1), 1);
    EXPECT_EQ(request_stop_async_thread(0), 1);
    EXPECT_EQ(wait_stop_async_thread(0), 1);
    EXPECT_EQ(do_frame_async(m, 0, 0), 0) << "the last user stopped it";

    // Closing waits for a decode still in flight.
    ASSERT_EQ(start_async_thread(0, nullptr), 1);
    ASSERT_EQ(do_frame_async(m, 0, 0), 1);
    close(m);
    EXPECT_EQ(request_stop_async_thread(0), 1);
    EXPECT_EQ(wait_stop_async_thread(0), 1);
}

TEST_F(BinkTest, DamagedMoviesAreRefusedWithTheReason) {
    Movie movie = test_movie();
    const std::string good = data_writer::movie_file(movie);
    auto put = [](std::string& bytes, size_t at, uint32_t value) {
        std::memcpy(bytes.data() + at, &value, 4);
    };
    auto table = [&](uint32_t i) { return movie_header_bytes + 4 * i; };
    uint32_t frame0;
    std::memcpy(&frame0, good.data() + table(0), 4);
    uint32_t frame1;
    std::memcpy(&frame1, good.data() + table(1), 4);
    // Frame 1 is flat: its Y plane is runs.
    uint32_t runs_at = frame1 + 8;
    struct Damage {
        const char* why;
        std::function<void(std::string&)> damage;
    };
    // Each entry pairs a piece of the expected message with one change to a good file. The change
    // has to pass every check made before the one it aims at, which is why some entries patch a
    // second field as well.
    std::vector<Damage> damages = {
        {"wrong magic", [&](std::string& b) { b[0] = 'X'; }},
        {"version", [&](std::string& b) { put(b, 4, 2); }},
        {"frame size", [&](std::string& b) { put(b, 8, 0); }},
        {"frame size", [&](std::string& b) { put(b, 12, 8193); }},
        {"no frames", [&](std::string& b) { put(b, 16, 0); }},
        {"frame rate of 0", [&](std::string& b) { put(b, 20, 0); }},
        {"frame rate of 0", [&](std::string& b) { put(b, 24, 0); }},
        {"unknown flags", [&](std::string& b) { put(b, 28, 3); }},
        {"audio format", [&](std::string& b) { put(b, 36, 24); }},
        {"audio format without a track",
         [&](std::string& b) { put(b, 28, 0); }},
        {"shorter than its header", [&](std::string& b) { b.resize(20); }},
        {"frame table is cut short", [&](std::string& b) { b.resize(table(2)); }},
        {"does not follow the frame table", [&](std::string& b) { put(b, table(0), frame0 + 4); }},
        {"does not grow", [&](std::string& b) { put(b, table(2), frame1); }},
        {"larger than its planes", [&](std::string& b) { put(b, table(3), 0x7FFFFFFF); }},
        {"cut short", [&](std::string& b) { b.resize(b.size() - 1); }},
        {"unknown plane coding", [&](std::string& b) { put(b, frame0, 7); }},
        {"raw plane of the wrong size",
         [&](std::string& b) { put(b, frame0 + 4, 37 * 19 - 1); }},
        {"run of length 0", [&](std::string& b) { b[runs_at] = 0; }},
        {"do not fill their plane", [&](std::string& b) { b[runs_at] = char(b[runs_at] - 1); }},
        {"half a run",
         [&](std::string& b) {
             uint32_t count;
             std::memcpy(&count, b.data() + frame1 + 4, 4);
             // Runs are stored in pairs of bytes, so a count one lower cuts the last pair in two.
             put(b, frame1 + 4, count - 1);
         }},
        {"audio that does not fit",
         [&](std::string& b) {
             // The largest is 80 bytes: say 81 and take one plane byte less.
             put(b, 44, 79);
         }},
        {"bytes left over",
         [&](std::string& b) {
             // Frame 2 grows by one byte at its end, the file with it.
             b.push_back('\0');
             // The last table entry must move with the file's end, or the size check would answer
             // before the planes are looked at.
             put(b, table(3), uint32_t(b.size()));
         }},
    };
    for (const Damage& each : damages) {
        std::string bytes = good;
        each.damage(bytes);
        BinkMovie* m = open_movie(bytes);
        EXPECT_EQ(m, nullptr) << each.why;
        // Looks for a part of the message only, so the full text may say more.
        EXPECT_NE(std::string(error()).find(each.why), std::string::npos)
            << "expected \"" << each.why << "\", got \"" << error() << "\"";
        if (m)
            close(m);
    }
    // The control case: the same bytes without a change open, so each refusal above comes from its
    // damage.
    BinkMovie* undamaged = open_movie(good);
    ASSERT_NE(undamaged, nullptr) << "the undamaged movie opens";
    close(undamaged);
}

TEST_F(BinkTest, AnI_OThatCannotOpenFailsTheOpen) {
    // Ignores the name, so here a plain string may stand where the other tests pass a MemoryFile.
    set_io([](BinkIo*, const char*, uint32_t) { return 0; });
    EXPECT_EQ(open("anything", 0), nullptr);
    EXPECT_STREQ(error(), "the movie's file cannot be opened");
}

} // namespace
} // namespace korvalin::bink
