// Stands in for the video decoder's SDK: movies of our own simple format (movie_format.h) opened
// through an I/O structure whose callbacks the application supplies, decoded into frame buffers
// the application allocates and registers, on asynchronous decode threads of the layer, with the
// audio of each frame kept for the application to fetch.
//
// Ownership: a movie and its track belong to the caller from open to close; the layer allocates
// them, and every buffer of its own, through the memory functions of set_memory (the C heap until
// one is set). Registered frame buffers stay the caller's and must outlive the movie; the layer
// writes the planes of the buffer it decodes into and, when a decode is finished, the
// description's current-buffer index.
//
// Threads: open, close and the frame calls of one movie come from one thread at a time (the
// caller's). Decoding runs on async thread 0 or 1 between do_frame_async and
// do_frame_async_wait; the movie's fields, its planes and its audio change only inside those calls
// and do_frame, so the caller reads them after the wait. A background I/O thread of the layer
// calls the I/O structure's idle callback of every open movie after each frame read, so the
// read-ahead ring fills while the caller works; its callbacks must take the lock hooks the layer
// puts into the structure. The async threads count their users: each start_async_thread is
// matched by one request_stop_async_thread, and a thread stops only when its last user asks.
//
// Failure: open returns null for a movie that cannot be read or fails its checks (header, frame
// table, plane runs, audio sizes), and error() says why. A frame whose bytes cannot be read
// later leaves the planes as they were and its audio empty. Calls never throw.
#pragma once

#include <cstdint>

namespace korvalin::bink {

struct BinkIo;
struct BinkMovie;

using BinkAllocate = void* (*)(uint32_t bytes);
using BinkFree = void (*)(void* pointer);

// The application's I/O open: fills the structure's callbacks for the movie named by name (the
// caller's own handle, passed through open as it stands); 1 on success, 0 on failure.
using BinkIoOpen = int32_t (*)(BinkIo* io, const char* name, uint32_t flags);

// I/O callbacks, in the structure's slot order.
using BinkIoReadHeader = uint32_t (*)(BinkIo* io, int32_t offset, void* destination,
                                      uint32_t size);
using BinkIoReadFrame = uint32_t (*)(BinkIo* io, uint32_t frame, int32_t offset,
                                     void* destination, uint32_t size);
using BinkIoBufferSize = uint32_t (*)(BinkIo* io, uint32_t size);
using BinkIoSetInfo = void (*)(BinkIo* io, void* buffer, uint32_t buffer_size, uint32_t file_size,
                               uint32_t simulate);
using BinkIoIdle = uint32_t (*)(BinkIo* io);
using BinkIoClose = void (*)(BinkIo* io);
using BinkIoBgControl = uint32_t (*)(BinkIo* io, uint32_t control);

// Hooks the layer supplies; the callbacks call each only when it is set.
using BinkIoLock = void (*)(BinkIo* io);
using BinkIoTryLock = int32_t (*)(BinkIo* io); // non-zero when taken
using BinkIoReadDone = void (*)(BinkIo* io, uint32_t bytes, uint32_t start_time);
using BinkIoTimer = uint32_t (*)(); // milliseconds
using BinkIoDataDelivered = void (*)(void* data, uint32_t bytes);
using BinkIoAtomicAdd = void (*)(uint32_t* counter, int32_t delta);

// bg_control's words.
constexpr uint32_t bink_bg_suspend = 0x1;
constexpr uint32_t bink_bg_resume = 0x2;
constexpr uint32_t bink_bg_query_lock = 0x40000000;
constexpr uint32_t bink_bg_wait = 0x80000000;

// Open flags the I/O reads: the name is an open file handle, and the movie starts at the
// record's file_offset.
constexpr uint32_t bink_open_file_handle = 0x800000;
constexpr uint32_t bink_open_file_offset = 0x20;
// Bit of the movie's flags word that asks the I/O to re-read the bytes ahead of the first frame
// once the whole file has been read ahead.
constexpr uint32_t bink_flag_preload_first = 0x80;

struct BinkIo {
    BinkIoReadHeader read_header;
    BinkIoReadFrame read_frame;
    BinkIoBufferSize buffer_size;
    BinkIoSetInfo set_info;
    BinkIoIdle idle;
    BinkIoClose close;
    BinkIoBgControl bg_control;
    BinkMovie* movie;

    BinkIoLock lock;
    BinkIoTryLock try_lock;
    BinkIoLock unlock;
    BinkIoLock lock_failed;
    BinkIoReadDone read_done;
    BinkIoTimer timer;
    BinkIoDataDelivered data_delivered;
    BinkIoAtomicAdd atomic_add;

    uint32_t read_error;
    uint32_t doing_read; // an archive read of idle is under way
    uint32_t bytes_read;
    uint32_t working;
    uint32_t total_time;
    uint32_t foreground_time;
    uint32_t idle_time;
    uint32_t thread_time;
    uint32_t buffer_size_total; // the ring's size
    uint32_t buffer_high_water;
    uint32_t current_buffer_size;
    uint32_t buffer_bytes_held;
    uint32_t suspended;

    // The application's private area.
    alignas(8) unsigned char iodata[128];
};

struct BinkPlane {
    void* buffer;
    int32_t allocate; // the application must allocate this plane
    uint32_t pitch;
};

struct BinkFrameBuffer {
    BinkPlane y_plane;
    BinkPlane cr_plane;
    BinkPlane cb_plane;
    BinkPlane a_plane; // never asked for: movies have no alpha
};

constexpr uint32_t bink_max_frame_buffers = 2;

struct BinkFrameBuffers {
    uint32_t total_frames;
    uint32_t y_width;
    uint32_t y_height;
    uint32_t c_width;
    uint32_t c_height;
    uint32_t frame_num; // the buffer that holds the frame decoded last
    BinkFrameBuffer frames[bink_max_frame_buffers];
};

struct BinkTrack {
    uint32_t frequency;
    uint32_t bits;
    uint32_t channels;
    uint32_t max_size; // the most audio bytes one frame carries
    BinkMovie* movie;
};

struct BinkMovieState;

struct BinkMovie {
    uint32_t width;
    uint32_t height;
    uint32_t frames;
    uint32_t frame_num;      // 1-based: the frame the next decode makes
    uint32_t last_frame_num; // 1-based: the frame decoded last, 0 before any
    uint32_t frame_rate;
    uint32_t frame_rate_div;
    uint32_t num_tracks;
    uint32_t open_flags;
    uint32_t flags; // bink_flag_preload_first and the open flags
    uint32_t* frame_offsets; // frames + 1 file offsets; the last is the file's size
    uint64_t file_offset;    // where the movie starts in its file (bink_open_file_offset)
    BinkIo io;
    BinkMovieState* state; // the layer's own
};

void set_memory(BinkAllocate allocate, BinkFree free);
// The I/O open the next open uses.
void set_io(BinkIoOpen open);
BinkMovie* open(const char* name, uint32_t flags);
void close(BinkMovie* movie);
// Why the last open on this thread failed.
const char* error();

// Decodes the next frame here and now; 1 when it was read and decoded.
int32_t do_frame(BinkMovie* movie);
// Starts decoding the next frame on async thread thread (0 or 1; other_thread is not used);
// 0 when that thread is not started or the movie has a decode in flight.
int32_t do_frame_async(BinkMovie* movie, uint32_t thread, uint32_t other_thread);
// Waits up to microseconds (-1: for as long as it takes) for the decode in flight; 1 when none
// is left, after which the decoded frame is the movie's.
int32_t do_frame_async_wait(BinkMovie* movie, int32_t microseconds);
// Moves on to the next frame, from the last back to the first.
void next_frame(BinkMovie* movie);

int32_t start_async_thread(int32_t thread, void* parameter);
int32_t request_stop_async_thread(int32_t thread);
// Returns once the thread has stopped, when its last user asked it to.
int32_t wait_stop_async_thread(int32_t thread);

// The sizes of the planes, two buffers to fill, the luma and chroma planes marked to allocate.
void get_frame_buffers_info(BinkMovie* movie, BinkFrameBuffers* buffers);
// From now on frames decode into these buffers, alternating.
void register_frame_buffers(BinkMovie* movie, BinkFrameBuffers* buffers);

// Track 0 is the movie's PCM track; null for any other, or without one.
BinkTrack* open_track(BinkMovie* movie, uint32_t index);
void close_track(BinkTrack* track);
// Copies the audio of the frame decoded last into destination (max_size bytes of room);
// returns its byte count.
uint32_t get_track_data(BinkTrack* track, void* destination);

} // namespace korvalin::bink
