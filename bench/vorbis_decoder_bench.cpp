// Ogg Vorbis decoding to 16-bit PCM, the whole of a ten-second sound per iteration: the
// in-memory ping-pong decoder (0.1 s blocks) against libvorbisfile reading the same bytes from
// memory, and the stream decoder (0.5 s blocks, its header pages in the record and the rest read
// from a ".stream" companion on disk through the file queue) against libvorbisfile reading the
// whole Ogg file from disk. Our decoders run their jobs on a one-worker pool, with the pulling
// thread helping while it waits, so both sides decode on one thread at a time.
//
// Two sounds, encoded at start-up with libvorbisenc at quality 0.4 from a chord with vibrato and
// a little noise: stereo at 44100 Hz (argument 0) and mono at 48000 Hz (argument 1). Each
// variant reports Ogg bytes per second and the time per block it hands out (vorbisfile: per
// block of the size the decoder it stands against hands out); "Ratios" gives libvorbisfile's
// time over ours.
#include "bench/bench_ratios.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "resource/disk_file_system.h"
#include "resource/file_queue.h"
#include "sound/vorbis_decoder.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/data_writer.h"
#include "tools/data_writer/orvella_bank.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

namespace korvalin {
namespace {

constexpr f32 seconds = 10.0f;

struct Sound {
    u32 channels;
    u32 rate;
    std::string ogg;
    std::vector<u32> record;          // the whole data after its record, kept 4-byte aligned
    std::vector<u32> streamed_record; // the header pages only
    std::string companion;            // the rest, for the stream decoder
    std::string whole_file;           // the Ogg file on disk, for vorbisfile
    std::string companion_file;
};

std::vector<u32> aligned(const std::string& bytes) {
    std::vector<u32> words((bytes.size() + 3) / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// Encodes planar float samples into an Ogg Vorbis file.
std::string encode(u32 channels, u32 rate, const std::vector<std::vector<f32>>& planes) {
    vorbis_info info;
    vorbis_info_init(&info);
    vorbis_encode_init_vbr(&info, long(channels), long(rate), 0.4f);
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1);
    std::string out;
    ogg_page page;
    auto write_pages = [&](bool flush) {
        while (flush ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page)) {
            out.append(reinterpret_cast<const char*>(page.header), size_t(page.header_len));
            out.append(reinterpret_cast<const char*>(page.body), size_t(page.body_len));
        }
    };
    ogg_packet header, header_comment, header_code;
    vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &header_comment);
    ogg_stream_packetin(&stream, &header_code);
    write_pages(true);

    const size_t frames = planes[0].size();
    for (size_t at = 0; at <= frames;) {
        size_t n = std::min<size_t>(4096, frames - at);
        if (n == 0) {
            vorbis_analysis_wrote(&dsp, 0);
        } else {
            float** buffer = vorbis_analysis_buffer(&dsp, int(n));
            for (u32 c = 0; c < channels; ++c)
                std::memcpy(buffer[c], planes[c].data() + at, n * sizeof(f32));
            vorbis_analysis_wrote(&dsp, int(n));
        }
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                write_pages(false);
            }
        }
        if (n == 0)
            break;
        at += n;
    }
    write_pages(true);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// A chord whose notes drift in pitch, over a little noise: enough going on in every band that
// the encoder spends bits as it would on music.
Sound make_sound(u32 channels, u32 rate, const std::string& directory, const char* name) {
    std::mt19937 random(channels * rate);
    std::uniform_real_distribution<f32> noise(-0.02f, 0.02f);
    const size_t frames = size_t(seconds * f32(rate));
    std::vector<std::vector<f32>> planes(channels, std::vector<f32>(frames));
    const f64 notes[] = {220.0, 277.18, 329.63, 440.0, 1318.5};
    for (size_t f = 0; f < frames; ++f) {
        f64 t = f64(f) / rate;
        for (u32 c = 0; c < channels; ++c) {
            f64 v = 0;
            for (f64 note : notes)
                v += std::sin(2 * M_PI * note * (1 + c * 0.003) * t +
                              3 * std::sin(2 * M_PI * (0.5 + c) * t));
            planes[c][f] = f32(0.12 * v) + noise(random);
        }
    }
    Sound sound{channels, rate, encode(channels, rate, planes), {}, {}, {}, {}, {}};
    sound.record = aligned(data_writer::vorbis_sound_record(sound.ogg, sound.ogg.size()));
    size_t head = data_writer::ogg_vorbis_info(sound.ogg).header_bytes;
    sound.streamed_record = aligned(data_writer::vorbis_sound_record(sound.ogg, head));
    sound.companion = sound.ogg.substr(head);
    sound.whole_file = directory + "/" + name + ".ogg";
    sound.companion_file = directory + "/" + name + ".stream";
    test::write_whole_file(sound.whole_file, sound.ogg);
    test::write_whole_file(sound.companion_file, sound.companion);
    return sound;
}

// The two sounds, made once; plain bytes and files, so they may outlive the engine's memory.
struct Sounds {
    Sounds() {
        all.push_back(make_sound(2, 44100, directory.path(), "stereo"));
        all.push_back(make_sound(1, 48000, directory.path(), "mono"));
    }
    test::TempDirectory directory;
    std::vector<Sound> all;
};

const Sound& sound_of(const benchmark::State& state) {
    static Sounds sounds;
    return sounds.all[size_t(state.range(0))];
}

u64 bank_of(const benchmark::State& state) {
    return IdHash64(state.range(0) == 0 ? "stereo" : "mono").id;
}

// What the decoders run on, made for each run and gone before the engine's memory is: the
// one-worker pool, and the resource system the stream decoder reads through, whose bank of the
// sound has the sound's companion on disk as its stream data.
struct Engine {
    explicit Engine(const benchmark::State& state) {
        create_file_queue(default_allocator(), registry, default_allocator());
        // An empty bank makes the type known to the manager.
        resources.add("orvella_bank", "empty", data_writer::orvella_bank("").data);
        resources.source().add_stream(IdHash64("orvella_bank").id, bank_of(state), &disk,
                                      sound_of(state).companion_file);
    }
    ~Engine() { destroy_file_queue(default_allocator()); }

    ThreadRegistry registry{"main"};
    DiskFileSystem disk{""};
    test::MemoryResources resources;
    test::JobPool jobs{1};
};

Engine* engine;

void set_up(const benchmark::State& state) {
    engine = new Engine(state);
}

void tear_down(const benchmark::State&) {
    delete engine;
    engine = nullptr;
}

const SoundRecord& record_of(const std::vector<u32>& words) {
    return *reinterpret_cast<const SoundRecord*>(words.data());
}

// Pulls every block; returns how many there were.
u64 pull_all(StreamSource& source, u64& sum) {
    u64 blocks = 0;
    for (;;) {
        StreamBuffer buffer = source.next_buffer();
        if (buffer.block) {
            const SoundRecord& block = *static_cast<const SoundRecord*>(buffer.block);
            if (block.audio_size)
                sum += block.audio()[block.audio_size - 1];
            ++blocks;
        } else if (!buffer.finished) {
            std::this_thread::yield();
        }
        if (buffer.finished)
            return blocks;
    }
}

void finish(benchmark::State& state, const Sound& sound, u64 blocks) {
    state.SetBytesProcessed(i64(state.iterations()) * i64(sound.ogg.size()));
    state.counters["per_block"] =
        benchmark::Counter(f64(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VorbisPingPongDecoder(benchmark::State& state) {
    const Sound& sound = sound_of(state);
    u64 blocks = 0, sum = 0;
    for (auto _ : state) {
        VorbisPingPongDecoder decoder(engine->jobs.jobs, record_of(sound.record), 0.1f, 0,
                                      default_allocator(), 0);
        blocks += pull_all(decoder, sum);
    }
    benchmark::DoNotOptimize(sum);
    finish(state, sound, blocks);
}

void BM_VorbisPingPongStreamDecoder(benchmark::State& state) {
    const Sound& sound = sound_of(state);
    u64 blocks = 0, sum = 0;
    for (auto _ : state) {
        VorbisPingPongStreamDecoder decoder(
            engine->jobs.jobs, engine->resources.manager(), record_of(sound.streamed_record), 0,
            bank_of(state), 0, u32(sound.companion.size()), 0.5f, 0, default_allocator(), 0);
        blocks += pull_all(decoder, sum);
    }
    benchmark::DoNotOptimize(sum);
    finish(state, sound, blocks);
}

// libvorbisfile over the bytes in memory.
struct MemoryFile {
    const std::string* bytes;
    size_t at = 0;

    static size_t read(void* out, size_t size, size_t count, void* self) {
        auto& file = *static_cast<MemoryFile*>(self);
        size_t n = std::min(size * count, file.bytes->size() - file.at);
        std::memcpy(out, file.bytes->data() + file.at, n);
        file.at += n;
        return size ? n / size : 0;
    }
    static int seek(void* self, ogg_int64_t offset, int whence) {
        auto& file = *static_cast<MemoryFile*>(self);
        ogg_int64_t base = whence == SEEK_SET   ? 0
                           : whence == SEEK_CUR ? ogg_int64_t(file.at)
                                                : ogg_int64_t(file.bytes->size());
        if (base + offset < 0 || base + offset > ogg_int64_t(file.bytes->size()))
            return -1;
        file.at = size_t(base + offset);
        return 0;
    }
    static long tell(void* self) { return long(static_cast<MemoryFile*>(self)->at); }
};

// Decodes the whole file to 16-bit PCM in blocks of block_seconds; returns the blocks.
u64 vorbisfile_decode(OggVorbis_File& file, const Sound& sound, f32 block_seconds,
                      std::vector<char>& pcm, u64& sum) {
    const size_t block_bytes = size_t(block_seconds * f32(sound.rate)) * sound.channels * 2;
    pcm.resize(block_bytes);
    u64 blocks = 0;
    for (bool more = true; more;) {
        size_t filled = 0;
        while (filled < block_bytes) {
            int section = 0;
            long n =
                ov_read(&file, pcm.data() + filled, int(block_bytes - filled), 0, 2, 1, &section);
            if (n <= 0) {
                more = false;
                break;
            }
            filled += size_t(n);
        }
        if (filled) {
            sum += u8(pcm[filled - 1]);
            ++blocks;
        }
    }
    return blocks;
}

// Opens the sound anew each iteration (open: true when it opened the file) and decodes it all.
template <class Open>
void run_vorbisfile(benchmark::State& state, f32 block_seconds, const Open& open) {
    const Sound& sound = sound_of(state);
    std::vector<char> pcm;
    u64 blocks = 0, sum = 0;
    for (auto _ : state) {
        OggVorbis_File file;
        MemoryFile memory{&sound.ogg};
        if (!open(sound, memory, file)) {
            state.SkipWithError("libvorbisfile could not open the sound");
            return;
        }
        blocks += vorbisfile_decode(file, sound, block_seconds, pcm, sum);
        ov_clear(&file);
    }
    benchmark::DoNotOptimize(sum);
    finish(state, sound, blocks);
}

void BM_VorbisfileFromMemory(benchmark::State& state) {
    run_vorbisfile(state, 0.1f, [](const Sound&, MemoryFile& memory, OggVorbis_File& file) {
        const ov_callbacks callbacks = {MemoryFile::read, MemoryFile::seek, nullptr,
                                        MemoryFile::tell};
        return ov_open_callbacks(&memory, &file, nullptr, 0, callbacks) == 0;
    });
}

void BM_VorbisfileFromFile(benchmark::State& state) {
    run_vorbisfile(state, 0.5f, [](const Sound& sound, MemoryFile&, OggVorbis_File& file) {
        return ov_fopen(sound.whole_file.c_str(), &file) == 0;
    });
}

BENCHMARK(BM_VorbisPingPongDecoder)
    ->Arg(0)
    ->Arg(1)
    ->Setup(set_up)
    ->Teardown(tear_down)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisfileFromMemory)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisPingPongStreamDecoder)
    ->Arg(0)
    ->Arg(1)
    ->Setup(set_up)
    ->Teardown(tear_down)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VorbisfileFromFile)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

const bool ratios = bench::add_ratio_rules({
    {"BM_VorbisfileFromMemory", "BM_VorbisPingPongDecoder"},
    {"BM_VorbisfileFromFile", "BM_VorbisPingPongStreamDecoder"},
});

} // namespace
} // namespace korvalin
