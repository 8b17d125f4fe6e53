// Feeds arbitrary bytes as a movie to the video layer, read through the engine's movie I/O over
// an archive in memory: the open's checks of header, frame table and every frame, then a decode
// of every frame into two frame buffers and the audio of each. A movie that opens must decode
// frames whose audio fits the track's largest.
#include "fuzz_archive.h"
#include "fuzz_check.h"
#include "platform/bink/bink.h"
#include "render_objects/bink_io.h"

#include <cstdlib>
#include <vector>

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20))
        return 0;
    Allocator& allocator = fuzz_allocator();
    InputArchive archive = fuzz_archive(data, size, allocator);
    bink::set_io(bink_io_open);
    bink::BinkMovie* movie = bink::open(reinterpret_cast<const char*>(&archive), 0x02080400);
    if (!movie) {
        check(bink::error()[0] != 0);
        return 0;
    }
    bink::BinkFrameBuffers buffers;
    bink::get_frame_buffers_info(movie, &buffers);
    std::vector<std::vector<uint8_t>> planes;
    for (bink::BinkFrameBuffer& frame : buffers.frames) {
        bink::BinkPlane* each[3] = {&frame.y_plane, &frame.cr_plane, &frame.cb_plane};
        for (int p = 0; p < 3; ++p) {
            each[p]->pitch = p ? buffers.c_width : buffers.y_width;
            planes.emplace_back(size_t(each[p]->pitch) * (p ? buffers.c_height : buffers.y_height));
            each[p]->buffer = planes.back().data();
        }
    }
    bink::register_frame_buffers(movie, &buffers);
    bink::BinkTrack* track = bink::open_track(movie, 0);
    std::vector<uint8_t> audio(track ? track->max_size + 16 : 0);
    for (uint32_t i = 0; i < movie->frames; ++i) {
        check(bink::do_frame(movie) == 1);
        check(movie->last_frame_num == i + 1);
        if (track)
            check(bink::get_track_data(track, audio.data()) <= track->max_size);
        bink::next_frame(movie);
    }
    check(movie->frame_num == 1);
    bink::close_track(track);
    bink::close(movie);
    return 0;
}
