// Feeds damaged Ogg Vorbis bytes to both ways of decoding: the in-memory ping-pong decoder
// (looping, so a damaged pass must end it) and the push-data opening and frame decoding the
// stream decoder runs, with the conversion to 16-bit samples. The record's channels are taken
// from where the identification header keeps them, so that well-formed inputs get decoded.
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_allocator.h"
#include "sound/vorbis_decoder.h"
#include "tests/support/job_pool.h"

#include <cstring>
#include <memory>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

using namespace korvalin;

namespace {

volatile u64 sink;

void decode_pushed(const u8* data, u32 size, u32 channels) {
    VorbisMemory memory;
    memory.allocator = &default_allocator();
    u32 consumed = 0;
    stb_vorbis* vorbis = open_vorbis_pushdata(data, size, channels, memory, consumed);
    std::vector<i16> out(size_t(channels) * 4096);
    for (int steps = 0; vorbis && consumed < size && steps < 4096; ++steps) {
        int got_channels = 0;
        int samples = 0;
        float** output = nullptr;
        int used = stb_vorbis_decode_frame_pushdata(vorbis, data + consumed, int(size - consumed),
                                                    &got_channels, &output, &samples);
        if (used == 0 && samples == 0)
            break;
        consumed += u32(used);
        if (samples > 0 && u32(got_channels) == channels && samples <= 4096) {
            convert_to_int16(channels, output, out.data(), u32(samples));
            sink = sink + u16(out[0]);
        }
    }
    close_vorbis(vorbis, memory);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    create_thread_allocator();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 18)
        return 0;
    static test::JobPool* jobs = new test::JobPool(1);
    u32 channels = size > 39 && data[39] >= 1 && data[39] <= 8 ? data[39] : 2;
    std::vector<u32> words((68 + size + 3) / 4 + 1, 0);
    SoundRecord* record = reinterpret_cast<SoundRecord*>(words.data());
    record->audio_offset = 68;
    record->audio_size = u32(size);
    record->frames = 44100;
    record->format = {
        vorbis_format_tag, u16(channels), 44100, 44100 * channels * 2, u16(channels * 2), 16, 0};
    std::memcpy(words.data() + 17, data, size);
    {
        VorbisPingPongDecoder decoder(jobs->jobs, *record, 0.1f, 1, default_allocator(), 0);
        // Enough blocks to go round a short loop a few times; damaged data ends sooner.
        for (int blocks = 0, calls = 0; blocks < 24 && calls < 100000; ++calls) {
            StreamBuffer buffer = decoder.next_buffer();
            if (buffer.finished)
                break;
            blocks += buffer.block != nullptr;
        }
    }
    decode_pushed(data, u32(size), channels);
    return 0;
}
