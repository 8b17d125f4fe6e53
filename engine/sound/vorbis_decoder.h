// Ogg Vorbis sounds (format tag 0x566F) decoded into blocks of 16-bit PCM on the thread pool
// while the previous blocks play. VorbisPingPongDecoder decodes data held in memory (0.1 s
// blocks); VorbisPingPongStreamDecoder decodes a bank sound streamed from its ".stream"
// companion, its record's in-memory beginning first (0.5 s blocks, 32 KB reads). Each keeps
// three blocks: one or two queued on the voice while the third is filled by a job.
//
// Memory: stb_vorbis takes memory only as one buffer we give it, lasting state and temporaries
// alike; it starts at a guess and grows while the library reports it short, up to a cap.
//
// Threads: construction, next_buffer and destruction on the main thread; the open and decode
// jobs on workers. At most one job is in flight per decoder, and the main thread touches the
// blocks and decoder state only after waiting for it. Destruction waits for both jobs.
//
// Failure: data that cannot be opened (a bad header, more than 8 channels, channels other than
// the record's, memory beyond the cap) ends the stream at once and no decode job runs; a pass
// of the data that ends short of the record's length ends a looping sound. A streamed sound
// whose file data is slow makes next_buffer give {null, 0} until it arrives.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/job_dispatcher.h"
#include "sound/stream_source.h"

struct stb_vorbis;

namespace korvalin {

class InputArchive;
class ResourceManager;
class StreamData;

// Interleaves channels of planar floats into 16-bit samples: v x 32768 to the nearest integer
// (ties to even), clamped. count is per channel. Returns the end of the written samples.
i16* convert_to_int16(u32 channels, const f32* const* samples, i16* destination, u32 count);

// The PCM format the decoders produce for a Vorbis record.
SoundFormat vorbis_pcm_format(const SoundFormat& vorbis);

// The one buffer an stb_vorbis decoder lives in.
struct VorbisMemory {
    Allocator* allocator = nullptr;
    u8* data = nullptr;
    u32 size = 0;
};

// Opens in-memory Ogg data whose channels must be expected_channels; null when it cannot.
stb_vorbis* open_vorbis_memory(const u8* data, u32 size, u32 expected_channels,
                               VorbisMemory& memory);
// Opens a push-data decoder over the beginning of the data; consumed: the bytes it used.
stb_vorbis* open_vorbis_pushdata(const u8* data, u32 size, u32 expected_channels,
                                 VorbisMemory& memory, u32& consumed);
void close_vorbis(stb_vorbis*& vorbis, VorbisMemory& memory);

// The in-memory decoding state.
class VorbisDecoder {
public:
    VorbisDecoder(JobDispatcher& jobs, const SoundRecord& sound, f32 seconds_per_block, u8 loop);
    ~VorbisDecoder();
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    // Starts the open job, then reports whether it has finished.
    bool open_step();
    // Brings the open step to its end, starting the job when it never ran.
    void finish_open();

    JobDispatcher* jobs;
    const SoundRecord* sound;
    ProxyAllocator allocator;
    stb_vorbis* vorbis = nullptr;
    SoundFormat format;
    u32 frames_per_block;
    u8 loop;
    u32 open_state = 0;
    JobId open_job = no_job;
    VorbisMemory memory;
    u32 pass_frames = 0; // decoded since the start of the data
};

class VorbisPingPongDecoder final : public StreamSource {
public:
    VorbisPingPongDecoder(JobDispatcher& jobs, const SoundRecord& sound, f32 seconds_per_block,
                          u8 loop, Allocator& allocator, u32 unused_id);
    ~VorbisPingPongDecoder() override;

    StreamBuffer next_buffer() override;
    // Opens the data (waiting for the open job) and starts decoding the first block, so the
    // first next_buffer hands out audio, waiting for that block if need be. A voice the decoder
    // feeds then starts with its sound, together with the others started in the same update,
    // not an update or two later by however long those frames took. Once, before next_buffer.
    void prepare();

    const SoundFormat& format() const { return decoder.format; }

    JobDispatcher* jobs;
    VorbisDecoder decoder;
    Allocator* allocator;
    SoundRecord* blocks[3] = {};
    u32 current = 0;
    JobId pending_job = no_job;
    u8 produced = 0;
    u8 started = 0; // a decode job was started (it may have run inline, without an id)
    u8 ended = 0;

private:
    void start_decode();
};

class VorbisPingPongStreamDecoder final : public StreamSource {
public:
    VorbisPingPongStreamDecoder(JobDispatcher& jobs, ResourceManager& resources,
                                const SoundRecord& sound, u32 unused, u64 bank, u32 stream_offset,
                                u32 stream_size, f32 seconds_per_block, u8 loop,
                                Allocator& allocator, u32 unused_id);
    ~VorbisPingPongStreamDecoder() override;

    StreamBuffer next_buffer() override;

    const SoundFormat& format() const { return format_; }

    // The decode job's body: fills blocks[current] until the target or a pause.
    void decode();
    // The open job's body.
    void open();

private:
    bool open_step();
    void finish_open();
    void start_decode();

    JobDispatcher* jobs_;
    JobId pending_job_ = no_job;
    u8 block_ready_ = 0;
    u8 ended_ = 0;
    CountingProxyAllocator file_buffer_allocator_;
    Allocator* allocator_;
    SoundFormat format_;
    PodArray<u8> compressed_;
    PodArray<u8> blocks_[3];
    u32 current_ = 0;
    stb_vorbis* vorbis_ = nullptr;
    VorbisMemory memory_;
    StreamData* data_ = nullptr;
    u8 loop_;
    const SoundRecord* sound_;
    u32 open_state_ = 0;
    JobId open_job_ = no_job;
    u32 target_bytes_;
    u8 failed_ = 0;        // the data cannot be decoded: the stream ends
    u32 pass_samples_ = 0; // since the data last started from its beginning
    u8 started_ = 0;       // a decode job was started (it may have run inline, without an id)
};

} // namespace korvalin
