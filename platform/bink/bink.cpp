/*
 * Opens movies, checks every frame up front, then decodes frames either on the caller's thread or
 * on one of two worker threads, while a further thread keeps the read-ahead rings filled. Both
 * ways run the same decode(), which leaves its outcome in result fields of the movie's state;
 * publish() then copies them to where the caller looks. A worker receives movies through its
 * slot's queue, and that slot's lock guards the hand-over in both directions. An I/O open must be
 * set before open(), and a worker must be started before it accepts a decode.
 */
#include "platform/bink/bink.h"

#include "platform/bink/movie_format.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace korvalin::bink {

// Built by placement new in memory from allocate(), so destroy() runs the destructor by hand
// before releasing the block.
struct BinkMovieState {
    std::mutex io_lock; // the I/O structure's lock hooks
    MovieHeader header{};
    uint32_t file_size = 0;
    uint8_t* frame_bytes = nullptr; // one frame read from the file
    uint8_t* audio = nullptr;       // the audio of the frame decoded last
    uint32_t audio_bytes = 0;
    void* io_buffer = nullptr;
    bool io_open = false;
    BinkFrameBuffers* buffers = nullptr;
    BinkTrack track{};

    // A decode: queued or running on async thread `slot` while in_flight and not done. The
    // decoder writes the result fields; the caller publishes them.
    uint32_t slot = 0;
    // Stays set after the worker has finished, until the wait collects the result, so a movie has
    // at most one asynchronous decode outstanding. This flag and done change under the slot's
    // lock.
    bool in_flight = false;
    bool done = false;
    uint32_t result_frame = 0;
    uint32_t result_buffer = 0;
    uint32_t result_audio = 0;
    bool result_ok = false;
};

namespace {

std::atomic<BinkAllocate> allocate_hook{nullptr};
std::atomic<BinkFree> free_hook{nullptr};
std::atomic<BinkIoOpen> io_open_hook{nullptr};
thread_local char error_text[160] = "";

void* allocate(uint64_t bytes) {
    // The hook takes a 32-bit count. Without this test a request for 0x100000004 bytes would be
    // cut to 4.
    if (bytes > 0xFFFFFFFFu)
        return nullptr;
    if (BinkAllocate hook = allocate_hook.load())
        return hook(uint32_t(bytes));
    // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes become 32.
    return std::aligned_alloc(16, (bytes + 15) & ~uint64_t(15));
}

void release(void* pointer) {
    if (!pointer)
        return;
    if (BinkFree hook = free_hook.load())
        hook(pointer);
    else
        std::free(pointer);
}

// Builds the value byte by byte, so the host's byte order does not matter: 01 02 00 00 gives
// 0x201, or 513.
uint32_t little_u32(const void* bytes) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The layer's hooks in every movie's I/O structure.
void io_lock(BinkIo* io) {
    // A plain mutex, not a recursive one: a callback that holds it must not take it again.
    io->movie->state->io_lock.lock();
}
int32_t io_try_lock(BinkIo* io) {
    return io->movie->state->io_lock.try_lock() ? 1 : 0;
}
void io_unlock(BinkIo* io) {
    io->movie->state->io_lock.unlock();
}
uint32_t io_timer() {
    using namespace std::chrono;
    // The 32-bit count wraps after about 49.7 days; unsigned differences between two readings stay
    // right across one wrap.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
void io_atomic_add(uint32_t* counter, int32_t delta) {
    // The counter is an ordinary integer, hence atomic_ref. A negative delta wraps modulo 2^32, so
    // adding -5 subtracts 5.
    std::atomic_ref<uint32_t>(*counter).fetch_add(uint32_t(delta));
}

// The background I/O thread: after every frame read it has each open movie's I/O fill its ring.
struct IoService {
    // Guards the list and both flags. io_main holds it for a whole pass over the movies, so taking
    // it may wait for that pass.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<BinkMovie*> movies;
    std::thread thread;
    bool work = false;
    bool stop = false;
};
IoService io_service;

void io_main() {
    std::unique_lock<std::mutex> hold(io_service.lock);
    for (;;) {
        // The flags are tested as well as the signal, so a wake sent before the thread reaches
        // this wait is not lost.
        io_service.wake.wait(hold, [] { return io_service.stop || io_service.work; });
        if (io_service.stop)
            return;
        io_service.work = false;
        bool retry = false;
        for (BinkMovie* movie : io_service.movies) {
            for (;;) {
                // Repeats until the callback reports nothing read (0) or a held lock (0xFFFFFFFF),
                // so one movie is served as far as it will go before the next has its turn.
                uint32_t read = movie->io.idle(&movie->io);
                if (read == 0xFFFFFFFFu)
                    retry = true;
                if (read == 0 || read == 0xFFFFFFFFu)
                    break;
            }
        }
        // A reader held a ring's lock: come back shortly rather than wait for the next read.
        if (retry && !io_service.stop) {
            // The wait lets go of the lock, giving open, close and wake_io a chance to get in.
            // Setting work afterwards makes the next wait fall straight through.
            io_service.wake.wait_for(hold, std::chrono::milliseconds(1));
            io_service.work = true;
        }
    }
}

void wake_io() {
    std::lock_guard<std::mutex> hold(io_service.lock);
    io_service.work = true;
    io_service.wake.notify_one();
}

// The first movie starts the thread; later ones only wake it.
void add_to_io(BinkMovie* movie) {
    std::thread old;
    {
        std::lock_guard<std::mutex> hold(io_service.lock);
        io_service.movies.push_back(movie);
        io_service.work = true;
        if (io_service.thread.joinable() && !io_service.stop) {
            io_service.wake.notify_one();
            return;
        }
        old = std::move(io_service.thread);
    }
    if (old.joinable())
        old.join();
    std::lock_guard<std::mutex> hold(io_service.lock);
    io_service.stop = false;
    // The new thread blocks on the lock until this function returns. work is already set, so its
    // first pass needs no signal.
    io_service.thread = std::thread(io_main);
}

void remove_from_io(BinkMovie* movie) {
    std::thread stopped;
    {
        std::lock_guard<std::mutex> hold(io_service.lock);
        auto& list = io_service.movies;
        auto found = std::find(list.begin(), list.end(), movie);
        if (found == list.end())
            return;
        // A pass holds the same lock, so once the movie is off the list no idle call for it is
        // running or can begin. close() relies on this before it frees the movie.
        list.erase(found);
        if (!list.empty())
            return;
        io_service.stop = true;
        io_service.wake.notify_one();
        // Joined after the lock is released, because io_main must retake the lock to see stop.
        stopped = std::move(io_service.thread);
    }
    if (stopped.joinable())
        stopped.join();
}

// The async decode threads.
struct AsyncSlot {
    // Guards the queue, the counters and flags here, and in_flight and done of the movies handed
    // to this slot.
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<BinkMovie*> queue;
    std::thread thread;
    uint32_t users = 0;
    bool running = false;
    bool stop = false;
};
constexpr int32_t async_slot_count = 2;
AsyncSlot async_slots[async_slot_count];

void decode(BinkMovie* movie);

void async_main(AsyncSlot* slot) {
    std::unique_lock<std::mutex> hold(slot->lock);
    for (;;) {
        slot->wake.wait(hold, [slot] { return slot->stop || !slot->queue.empty(); });
        // stop alone does not end the thread: movies still queued are decoded first, so nobody
        // waiting on them is left hanging.
        if (slot->queue.empty()) {
            slot->running = false;
            return;
        }
        BinkMovie* movie = slot->queue.front();
        slot->queue.pop_front();
        // Decoding runs unlocked so that other movies can be queued meanwhile.
        hold.unlock();
        decode(movie);
        hold.lock();
        // The condition is shared by the slot's movies, so all waiters are woken and each tests
        // its own done flag.
        movie->state->done = true;
        slot->finished.notify_all();
    }
}

// Returns false so that a check can record its reason and leave in one statement. Text beyond 159
// characters is cut.
bool fail(const char* why) {
    std::snprintf(error_text, sizeof error_text, "%s", why);
    return false;
}

// Reads and decodes movie->frame_num into the buffer after the current one; on a frame that
// cannot be read the current picture is copied there, so the buffers keep alternating.
void decode(BinkMovie* movie) {
    BinkMovieState& state = *movie->state;
    const MovieHeader& header = state.header;
    uint32_t frame = movie->frame_num;
    // Frame numbers start at 1 and the table at 0. With offsets 100, 400, 900, frame 2 is the 500
    // bytes from 400; the extra last entry gives the final frame its size.
    uint32_t offset = movie->frame_offsets[frame - 1];
    uint32_t size = movie->frame_offsets[frame] - offset;
    uint32_t got = movie->io.read_frame(&movie->io, frame, int32_t(offset), state.frame_bytes, size);
    wake_io();
    FramePlanes planes{};
    const char* why = nullptr;
    // The byte count is tested first, so a short read never has leftovers of an earlier frame
    // parsed as this one.
    bool ok = got == size && read_frame(header, state.frame_bytes, size, planes, why);
    state.result_frame = frame;
    state.result_ok = ok;
    state.result_audio = 0;
    BinkFrameBuffers* buffers = state.buffers;
    if (!buffers) {
        state.result_buffer = 0;
    } else {
        // The remainder keeps the index inside the array, and with two buffers 0 leads to 1 and 1
        // to 0. frame_num itself moves only in publish().
        uint32_t from = buffers->frame_num % bink_max_frame_buffers;
        uint32_t target = (from + 1) % bink_max_frame_buffers;
        const BinkPlane* source[3] = {&buffers->frames[from].y_plane, &buffers->frames[from].cr_plane,
                                      &buffers->frames[from].cb_plane};
        BinkPlane* planes_out[3] = {&buffers->frames[target].y_plane,
                                    &buffers->frames[target].cr_plane,
                                    &buffers->frames[target].cb_plane};
        uint32_t widths[3] = {buffers->y_width, buffers->c_width, buffers->c_width};
        uint32_t heights[3] = {buffers->y_height, buffers->c_height, buffers->c_height};
        for (uint32_t p = 0; p < 3; ++p) {
            BinkPlane& out = *planes_out[p];
            // A plane with no memory, or with rows narrower than the picture, is skipped; the
            // others are still written.
            if (!out.buffer || out.pitch < widths[p])
                continue;
            auto* rows = static_cast<uint8_t*>(out.buffer);
            if (ok) {
                decode_plane(planes.plane[p], planes.plane_bytes[p], planes.coding[p], widths[p],
                             heights[p], rows, out.pitch);
            } else if (source[p]->buffer && source[p]->pitch >= widths[p]) {
                // Copied row by row because the two buffers may have different pitches; padding
                // past the width is left alone.
                for (uint32_t row = 0; row < heights[p]; ++row)
                    std::memcpy(rows + size_t(row) * out.pitch,
                                static_cast<const uint8_t*>(source[p]->buffer) +
                                    size_t(row) * source[p]->pitch,
                                widths[p]);
            }
        }
        state.result_buffer = target;
    }
    // On a failed frame result_audio stays 0, so the old bytes still in state.audio are not handed
    // out again.
    if (ok && planes.audio_bytes) {
        std::memcpy(state.audio, planes.audio, planes.audio_bytes);
        state.result_audio = planes.audio_bytes;
    }
}

// The decoded frame becomes the movie's: on the caller's thread, once the decode has ended.
void publish(BinkMovie* movie) {
    // Reads the result fields without a lock, so no decode of this movie may be running. A failed
    // frame is published too.
    BinkMovieState& state = *movie->state;
    movie->last_frame_num = state.result_frame;
    if (state.buffers)
        state.buffers->frame_num = state.result_buffer;
    state.audio_bytes = state.result_audio;
}

// Also cleans up a movie whose open failed halfway: pointers not yet set are null, which release()
// ignores.
void destroy(BinkMovie* movie) {
    BinkMovieState* state = movie->state;
    // The I/O is closed while the ring and the state still exist, since its lock hooks reach into
    // the state.
    if (state->io_open && movie->io.close)
        movie->io.close(&movie->io);
    release(state->io_buffer);
    release(state->frame_bytes);
    release(state->audio);
    release(movie->frame_offsets);
    state->~BinkMovieState();
    release(state);
    release(movie);
}

// On failure it leaves its allocations in place for destroy() to release.
bool read_movie(BinkMovie* movie) {
    BinkMovieState& state = *movie->state;
    BinkIo& io = movie->io;
    uint8_t head[movie_header_bytes];
    if (io.read_header(&io, 0, head, movie_header_bytes) != movie_header_bytes)
        return fail("the movie is shorter than its header");
    const char* why = nullptr;
    if (!read_movie_header(head, state.header, why))
        return fail(why);
    const MovieHeader& header = state.header;
    uint32_t entries = header.frames + 1;
    movie->frame_offsets = static_cast<uint32_t*>(allocate(uint64_t(entries) * 4));
    if (!movie->frame_offsets)
        return fail("no memory for the frame table");
    if (io.read_header(&io, -1, movie->frame_offsets, entries * 4) != entries * 4)
        return fail("the frame table is cut short");
    // Converts the table in place from its little-endian file form.
    for (uint32_t i = 0; i < entries; ++i)
        movie->frame_offsets[i] = little_u32(&movie->frame_offsets[i]);
    uint32_t largest = 0;
    if (!check_frame_table(header, movie->frame_offsets, largest, why))
        return fail(why);
    state.file_size = movie->frame_offsets[header.frames];
    state.frame_bytes = static_cast<uint8_t*>(allocate(largest));
    // At least 16 bytes, so a movie without audio still gets a block and null below means only
    // that memory ran out.
    state.audio = static_cast<uint8_t*>(allocate(std::max(header.audio_max_bytes, 16u)));
    if (!state.frame_bytes || !state.audio)
        return fail("no memory for a frame");
    // Every frame is checked before the movie is used, so decoding never meets damaged data
    // unless the file changes under it.
    for (uint32_t i = 0; i < header.frames; ++i) {
        uint32_t size = movie->frame_offsets[i + 1] - movie->frame_offsets[i];
        if (io.read_header(&io, int32_t(movie->frame_offsets[i]), state.frame_bytes, size) != size)
            return fail("a frame is cut short");
        FramePlanes planes{};
        if (!read_frame(header, state.frame_bytes, size, planes, why))
            return fail(why);
    }
    // Asks for room for two of the largest frame. If doubling overflows, as 0x90000000 wraps to
    // 0x20000000, it asks for one; the callback has the final say on the size.
    uint32_t ring = io.buffer_size(&io, largest * 2 < largest ? largest : largest * 2);
    state.io_buffer = allocate(ring);
    if (!state.io_buffer)
        return fail("no memory for the read-ahead ring");
    io.set_info(&io, state.io_buffer, ring, state.file_size, 0);
    return true;
}

} // namespace

// Blocks do not record their hook: release() uses the one set at that moment, so the pair must not
// change while a movie is open.
void set_memory(BinkAllocate allocate, BinkFree free) {
    allocate_hook.store(allocate);
    free_hook.store(free);
}

void set_io(BinkIoOpen open) {
    io_open_hook.store(open);
}

const char* error() {
    return error_text;
}

BinkMovie* open(const char* name, uint32_t flags) {
    error_text[0] = 0;
    BinkIoOpen open_io = io_open_hook.load();
    if (!open_io) {
        fail("no I/O is set");
        return nullptr;
    }
    auto* movie = static_cast<BinkMovie*>(allocate(sizeof(BinkMovie)));
    void* state_memory = allocate(sizeof(BinkMovieState));
    if (!movie || !state_memory) {
        // Nothing is constructed yet, so destroy() cannot be used; whichever block was obtained is
        // released directly.
        release(movie);
        release(state_memory);
        fail("no memory for a movie");
        return nullptr;
    }
    std::memset(static_cast<void*>(movie), 0, sizeof(BinkMovie));
    movie->state = new (state_memory) BinkMovieState();
    movie->open_flags = flags;
    movie->flags = flags;
    BinkIo& io = movie->io;
    // The hooks go in before the application's open runs, so its callbacks can use them from the
    // first read.
    io.movie = movie;
    io.lock = io_lock;
    io.try_lock = io_try_lock;
    io.unlock = io_unlock;
    io.timer = io_timer;
    io.atomic_add = io_atomic_add;
    if (!open_io(&io, name, flags)) {
        fail("the movie's file cannot be opened");
        destroy(movie);
        return nullptr;
    }
    // From here on destroy() also calls the I/O's close callback.
    movie->state->io_open = true;
    if (!read_movie(movie)) {
        destroy(movie);
        return nullptr;
    }
    const MovieHeader& header = movie->state->header;
    movie->width = header.width;
    movie->height = header.height;
    movie->frames = header.frames;
    movie->frame_num = 1;
    movie->frame_rate = header.rate;
    movie->frame_rate_div = header.rate_div;
    movie->num_tracks = (header.flags & movie_flag_audio) ? 1 : 0;
    BinkTrack& track = movie->state->track;
    track.frequency = header.audio_rate;
    track.bits = header.audio_bits;
    track.channels = header.audio_channels;
    track.max_size = header.audio_max_bytes;
    track.movie = movie;
    // Comes last: the I/O thread may call idle at once, which needs the ring and the finished
    // movie fields.
    add_to_io(movie);
    return movie;
}

void close(BinkMovie* movie) {
    if (!movie)
        return;
    // The order matters: the decode in flight uses the movie, and the I/O thread its ring, so both
    // must be done with it before destroy().
    do_frame_async_wait(movie, -1);
    remove_from_io(movie);
    destroy(movie);
}

int32_t do_frame(BinkMovie* movie) {
    // A worker's decode shares the frame bytes and result fields with this one, so it is completed
    // and published first.
    do_frame_async_wait(movie, -1);
    decode(movie);
    publish(movie);
    return movie->state->result_ok ? 1 : 0;
}

int32_t do_frame_async(BinkMovie* movie, uint32_t thread, uint32_t) {
    if (thread >= uint32_t(async_slot_count))
        return 0;
    AsyncSlot& slot = async_slots[thread];
    BinkMovieState& state = *movie->state;
    std::lock_guard<std::mutex> hold(slot.lock);
    // A slot that is stopping takes no new work. A decode that has ended but not been waited for
    // still counts as in flight.
    if (!slot.running || slot.stop || state.in_flight)
        return 0;
    state.slot = thread;
    state.in_flight = true;
    state.done = false;
    slot.queue.push_back(movie);
    slot.wake.notify_one();
    return 1;
}

int32_t do_frame_async_wait(BinkMovie* movie, int32_t microseconds) {
    BinkMovieState& state = *movie->state;
    // slot is 0 for a movie that never went to a worker; in_flight is then false and the call
    // returns 1 at once.
    AsyncSlot& slot = async_slots[state.slot];
    {
        std::unique_lock<std::mutex> hold(slot.lock);
        if (!state.in_flight)
            return 1;
        auto done = [&state] { return state.done; };
        // A negative time waits without limit and 0 merely polls. After a timeout the decode
        // carries on, and the caller has to wait again.
        if (microseconds < 0)
            slot.finished.wait(hold, done);
        else if (!slot.finished.wait_for(hold, std::chrono::microseconds(microseconds), done))
            return 0;
        state.in_flight = false;
    }
    publish(movie);
    return 1;
}

void next_frame(BinkMovie* movie) {
    // With 3 frames, 1 goes to 2, 2 to 3, and 3 % 3 + 1 back to 1. A worker reads frame_num when
    // it begins, not when the movie is queued, so advance only after the wait.
    movie->frame_num = movie->frame_num % movie->frames + 1;
}

int32_t start_async_thread(int32_t thread, void*) {
    if (thread < 0 || thread >= async_slot_count)
        return 0;
    AsyncSlot& slot = async_slots[thread];
    std::thread old;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        ++slot.users;
        // Calls off a stop the thread has not yet acted on; it then simply keeps running for the
        // new user.
        slot.stop = false;
        if (slot.running)
            return 1;
        // A thread that has ended must still be joined, since assigning over a joinable
        // std::thread terminates the program.
        old = std::move(slot.thread);
    }
    if (old.joinable())
        old.join();
    std::lock_guard<std::mutex> hold(slot.lock);
    // Set here rather than by the thread, so do_frame_async is accepted as soon as this returns.
    slot.running = true;
    slot.thread = std::thread(async_main, &slot);
    return 1;
}

int32_t request_stop_async_thread(int32_t thread) {
    if (thread < 0 || thread >= async_slot_count)
        return 0;
    AsyncSlot& slot = async_slots[thread];
    std::lock_guard<std::mutex> hold(slot.lock);
    // The count is tested before it is lowered, so a surplus request cannot wrap it. With two
    // users the first request leaves 1 and the second sets stop.
    if (slot.users > 0 && --slot.users == 0) {
        slot.stop = true;
        slot.wake.notify_all();
    }
    return 1;
}

int32_t wait_stop_async_thread(int32_t thread) {
    if (thread < 0 || thread >= async_slot_count)
        return 0;
    AsyncSlot& slot = async_slots[thread];
    std::thread stopped;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        // Other users remain, so there is nothing to wait for.
        if (slot.users > 0)
            return 1;
        // Only one caller obtains the thread to join; a later one finds it empty and returns.
        stopped = std::move(slot.thread);
    }
    if (stopped.joinable())
        stopped.join();
    return 1;
}

void get_frame_buffers_info(BinkMovie* movie, BinkFrameBuffers* buffers) {
    // Zeroing leaves the alpha plane unrequested and the current buffer at 0, so the first decode
    // goes into buffer 1.
    std::memset(static_cast<void*>(buffers), 0, sizeof(BinkFrameBuffers));
    buffers->total_frames = bink_max_frame_buffers;
    buffers->y_width = movie->width;
    buffers->y_height = movie->height;
    buffers->c_width = chroma_side(movie->width);
    buffers->c_height = chroma_side(movie->height);
    for (BinkFrameBuffer& frame : buffers->frames) {
        frame.y_plane.allocate = 1;
        frame.cr_plane.allocate = 1;
        frame.cb_plane.allocate = 1;
    }
}

void register_frame_buffers(BinkMovie* movie, BinkFrameBuffers* buffers) {
    // Only the pointer is kept, and decode() reads the planes through it, so change it only with
    // no decode in flight. With null, frames yield audio but no picture.
    movie->state->buffers = buffers;
}

BinkTrack* open_track(BinkMovie* movie, uint32_t index) {
    // The track lives inside the movie's state and ends with it, which is why close_track has
    // nothing to release.
    return movie->num_tracks && index == 0 ? &movie->state->track : nullptr;
}

void close_track(BinkTrack*) {}

uint32_t get_track_data(BinkTrack* track, void* destination) {
    BinkMovieState& state = *track->movie->state;
    // The next decode writes into the same audio block, so fetch the bytes before starting it.
    std::memcpy(destination, state.audio, state.audio_bytes);
    return state.audio_bytes;
}

} // namespace korvalin::bink
