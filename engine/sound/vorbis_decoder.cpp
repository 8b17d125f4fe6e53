/*
 * Turns Ogg Vorbis data into interleaved 16-bit blocks through stb_vorbis, either from a record
 * held whole in memory or from a record's beginning followed by bytes read from a file. Both paths
 * check the headers, open the library inside a buffer that grows on demand, then submit one decode
 * job at a time. next_buffer drives this: it steps the open job, waits for the decode job, hands
 * out the finished block and submits the next decode. Three blocks rotate, so the one handed out
 * is not the one being written. Jobs report through plain members, which may be read or freed only
 * after waiting.
 */
#include "sound/vorbis_decoder.h"

#include "foundation/io/input_archive.h"
#include "foundation/memory/memory_globals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#define STB_VORBIS_HEADER_ONLY
#include <stb_vorbis.h>

namespace korvalin {

namespace {

const BatchPolicy open_policy{20, 10, 1};
const BatchPolicy decode_policy{100, 1, 1};

// stb_vorbis reports only that its buffer is short, not by how much: start at a size that fits
// common files, double up to a cap that no sane file needs.
constexpr u32 first_memory_guess = 128 * 1024;
constexpr u32 memory_cap = 8 * 1024 * 1024;
constexpr u32 max_vorbis_channels = 8;
// A frame decodes to at most half the long block: 4096 samples per channel at the largest.
constexpr u32 max_frame_samples = 4096;
constexpr u32 stream_read_size = 0x8000;

u32 read_le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// The library predates fixes for identification headers that fuzzing found (block sizes and
// channel counts it did not check), so the first packet is checked here before it sees it.
bool identification_header_sound(const u8* data, u32 size, u32 expected_channels) {
    // 28 bytes reach as far as data[27], the first lacing value, which is read below.
    if (size < 28 || std::memcmp(data, "OggS", 4) != 0 || data[4] != 0)
        return false;
    u32 segments = data[26];
    u32 packet = 27 + segments;
    // The lacing table starts at byte 27 and the packet follows it. With one segment the packet
    // starts at byte 28, and 58 bytes must be there before p[29] may be read.
    if (segments == 0 || size < packet + 30 || data[27] < 30)
        return false;
    const u8* p = data + packet;
    if (p[0] != 1 || std::memcmp(p + 1, "vorbis", 6) != 0 || read_le32(p + 7) != 0)
        return false;
    u32 channels = p[11];
    u32 rate = read_le32(p + 12);
    // One byte holds both block sizes as powers of two: 0xB8 gives short_bits 8 and long_bits 11,
    // blocks of 256 and 2048 samples.
    u32 short_bits = p[28] & 15;
    u32 long_bits = p[28] >> 4;
    // The limit of 13 on long_bits means blocks of 8192 samples, half of which is
    // max_frame_samples; the streamed decoder reserves room by that figure.
    if (!(channels >= 1 && channels <= max_vorbis_channels && channels == expected_channels &&
          rate >= 1000 && rate <= 200000 && short_bits >= 6 && short_bits <= long_bits &&
          long_bits <= 13 && (p[29] & 1) != 0))
        return false;
    // The comment packet starts the second page. The library allocates length + 1 bytes for
    // each comment and then copies length bytes, so a length of 2^32 - 1 writes past its
    // buffer: every length must fit in the data that follows it. The packet is walked as if
    // it lay in one piece, as comment packets small enough for one page do.
    u32 page = packet;
    // A page's body is as long as the sum of its lacing values, so page becomes the offset of the
    // second page: 28 + 30 = 58 when the first holds a lone 30-byte packet.
    for (u32 i = 0; i < segments; ++i)
        page += data[27 + i];
    if (size < page + 27 || std::memcmp(data + page, "OggS", 4) != 0)
        return true; // more pages to come (pushed data): the library asks for them
    u32 page_segments = data[page + 26];
    if (size < u64(page) + 27 + page_segments)
        return true;
    // The library reads past the packet's end as bytes of 0xFF, so a length is bounded by the
    // packet, not by the data. A packet that ends on this page is bounded by its lacing; one
    // that goes on to the next page is bounded by the data, as before.
    u64 packet_end = u64(page) + 27 + page_segments;
    // A lacing value of 255 says the packet goes on in the next segment and a smaller one ends it:
    // 255 then 45 is a packet of 300 bytes. If the last value is still 255, the packet leaves this
    // page.
    for (u32 i = 0; i < page_segments; ++i) {
        packet_end += data[page + 27 + i];
        if (data[page + 27 + i] < 255)
            break;
        if (i + 1 == page_segments)
            packet_end = size;
    }
    // Pushed data may stop before the packet does, so the smaller bound also keeps the reads below
    // inside data.
    u64 end = std::min<u64>(packet_end, size);
    // The 7 bytes skipped are the packet's type byte and the word "vorbis".
    u64 at = u64(page) + 27 + page_segments + 7;
    // Steps position over one length and its bytes. The sum is 64 bits wide so that a huge length
    // cannot wrap back into range: from 100, a length of 0xFFFFFFFF gives 4294967399, which is
    // past end.
    auto length_fits = [&](u64& position) {
        if (position + 4 > end)
            return false;
        u64 length = read_le32(data + position);
        position += 4 + length;
        return position <= end;
    };
    if (!length_fits(at) || at + 4 > end) // the vendor string, then the count
        return false;
    u64 count = read_le32(data + at);
    at += 4;
    // A false count cannot keep this running for long: each entry takes at least the 4 bytes of
    // its length, so the walk fails once it reaches end.
    for (u64 i = 0; i < count; ++i) {
        if (!length_fits(at))
            return false;
    }
    return true;
}

// Replaces the buffer with one twice as large, from 128 KB up to 8 MB in seven sizes. The contents
// are not carried over, so whatever lived in the old buffer is gone. Past the cap the old buffer
// stays with the caller to free.
bool grow_memory(VorbisMemory& memory) {
    u32 size = memory.size ? memory.size * 2 : first_memory_guess;
    if (size > memory_cap)
        return false;
    memory.allocator->deallocate(memory.data);
    memory.data = static_cast<u8*>(memory.allocator->allocate(size, 16).pointer);
    memory.size = memory.data ? size : 0;
    return memory.data != nullptr;
}

// Runs open from the beginning with each larger buffer, since a failed attempt leaves nothing to
// continue from. On success the decoder lives inside memory.data, which must stay until
// close_vorbis. An error other than VORBIS_outofmem would not be cured by more memory, so it ends
// the attempts.
template <class Open> stb_vorbis* open_growing(VorbisMemory& memory, Open open) {
    while (grow_memory(memory)) {
        stb_vorbis_alloc buffer{reinterpret_cast<char*>(memory.data), int(memory.size)};
        int error = 0;
        stb_vorbis* vorbis = open(&buffer, &error);
        if (vorbis)
            return vorbis;
        if (error != VORBIS_outofmem)
            break;
    }
    memory.allocator->deallocate(memory.data);
    memory.data = nullptr;
    memory.size = 0;
    return nullptr;
}

// Only the pointer goes into the job, so the object behind it must outlive the job; the decoders'
// destructors wait for that reason.
JobId submit_one(JobDispatcher& jobs, const char* name, JobFunction function, void* argument,
                 const BatchPolicy& policy) {
    JobDecl decl;
    decl.init(name);
    decl.set_function(function);
    decl.set_count(1);
    decl.set_argument(0, argument, 0, 0);
    return jobs.start(decl, policy, false);
}

// Waits, helping meanwhile; a job that ran inline has no id.
void finish_job(JobDispatcher& jobs, JobId& job) {
    jobs.wait(job);
    // Forgetting the id keeps later tests against no_job from taking the finished job for one in
    // flight.
    job = no_job;
}

// The samples start stream_block_header bytes into the block, and audio_offset says so. The fields
// not set here stay zero; size and frame count are filled in once a block is decoded.
SoundRecord block_header(const SoundFormat& format) {
    SoundRecord header;
    std::memset(&header, 0, sizeof header);
    header.audio_offset = stream_block_header;
    header.format = format;
    return header;
}

} // namespace

i16* convert_to_int16(u32 channels, const f32* const* samples, i16* destination, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        for (u32 c = 0; c < channels; ++c) {
            // Clamping comes before the cast, as 1.0 scales to 32768, one more than an i16 holds.
            // A NaN fails both range tests and is caught by v != v, giving silence; 0.5 becomes
            // 16384.
            f32 v = samples[c][i] * 32768.0f;
            i16 out;
            if (v >= 32767.0f)
                out = 32767;
            else if (v <= -32768.0f)
                out = -32768;
            else if (v != v)
                out = 0;
            else
                out = i16(std::lrintf(v)); // the default rounding: ties to even
            *destination++ = out;
        }
    }
    return destination;
}

// Only channels and rate are taken from the record; the rest follows from 2 bytes per sample.
// Stereo at 44100 Hz gives a block_align of 4 and 176400 bytes per second.
SoundFormat vorbis_pcm_format(const SoundFormat& vorbis) {
    SoundFormat format{};
    format.format_tag = 1;
    format.channels = vorbis.channels;
    format.sample_rate = vorbis.sample_rate;
    format.bytes_per_second = vorbis.sample_rate * vorbis.channels * 2;
    format.block_align = u16(vorbis.channels * 2);
    format.bits_per_sample = 16;
    return format;
}

stb_vorbis* open_vorbis_memory(const u8* data, u32 size, u32 expected_channels,
                               VorbisMemory& memory) {
    // The library takes the size as an int, so anything above 0x7FFFFFFF is refused before the
    // cast.
    if (size > 0x7FFFFFFFu || !identification_header_sound(data, size, expected_channels))
        return nullptr;
    // The library reads data in place rather than copying it, so data must outlive the decoder.
    return open_growing(memory, [&](stb_vorbis_alloc* buffer, int* error) {
        return stb_vorbis_open_memory(data, int(size), error, buffer);
    });
}

// All the Vorbis headers must lie within data: if the library asks for more, that counts as a
// failure here like any other error. consumed stays 0 unless a decoder is returned.
stb_vorbis* open_vorbis_pushdata(const u8* data, u32 size, u32 expected_channels,
                                 VorbisMemory& memory, u32& consumed) {
    consumed = 0;
    if (size > 0x7FFFFFFFu || !identification_header_sound(data, size, expected_channels))
        return nullptr;
    int used = 0;
    stb_vorbis* vorbis = open_growing(memory, [&](stb_vorbis_alloc* buffer, int* error) {
        return stb_vorbis_open_pushdata(data, int(size), &used, error, buffer);
    });
    // close_vorbis nulls vorbis through its reference, so a mismatch falls through to a consumed
    // of 0 and a null result.
    if (vorbis && u32(stb_vorbis_get_info(vorbis).channels) != expected_channels)
        close_vorbis(vorbis, memory);
    consumed = vorbis ? u32(used) : 0;
    return vorbis;
}

// The library must be closed before the buffer is freed, because the decoder's own state lies in
// that buffer. The caller's pointer is nulled, while the allocator stays set.
void close_vorbis(stb_vorbis*& vorbis, VorbisMemory& memory) {
    if (vorbis)
        stb_vorbis_close(vorbis);
    vorbis = nullptr;
    if (memory.allocator)
        memory.allocator->deallocate(memory.data);
    memory.data = nullptr;
    memory.size = 0;
}

// ---------------------------------------------------------------------------------------------
// VorbisDecoder and VorbisPingPongDecoder

namespace {

void init_vorbis_kernel(const JobDecl* slice) {
    VorbisDecoder& d = *slice->argument<VorbisDecoder>(0);
    d.vorbis =
        open_vorbis_memory(d.sound->audio(), d.sound->audio_size, d.format.channels, d.memory);
}

// Job body that fills blocks[current]. produced is cleared first and set only at the end, so every
// early return tells next_buffer that there is no block.
void decode_in_memory(const JobDecl* slice) {
    VorbisPingPongDecoder& p = *slice->argument<VorbisPingPongDecoder>(0);
    VorbisDecoder& d = p.decoder;
    SoundRecord* block = p.blocks[p.current];
    *block = block_header(d.format);
    p.produced = 0;
    if (!d.vorbis)
        return;
    short* out = reinterpret_cast<short*>(reinterpret_cast<u8*>(block) + stream_block_header);
    // The library wants the room in shorts over all channels but answers in frames: 4800 stereo
    // frames are asked for as 9600 shorts.
    int shorts = int(d.format.channels * d.frames_per_block);
    int frames = stb_vorbis_get_samples_short_interleaved(d.vorbis, d.format.channels, out, shorts);
    // The end of a pass shows up as a call that gives no frames, after a short block. A
    // 10000-frame sound in blocks of 4800 gives 4800, 4800 and 400; the job after that gets 0 and
    // goes back to the start.
    if (frames == 0 && d.loop) {
        // A pass that ended short of the record's length met damaged data: looping it would
        // only meet it again. A pass with no sample at all would loop forever.
        if (d.pass_frames < d.sound->frames || d.pass_frames == 0)
            return;
        stb_vorbis_seek_start(d.vorbis);
        d.pass_frames = 0;
        frames = stb_vorbis_get_samples_short_interleaved(d.vorbis, d.format.channels, out, shorts);
    }
    if (frames <= 0)
        return;
    d.pass_frames += u32(frames);
    block->frames = u32(frames);
    block->audio_size = u32(frames) * d.format.channels * 2;
    p.produced = 1;
}

} // namespace

// Keeps a pointer to the sound, which must outlive the decoder. memory points at this object's own
// allocator member, so the object must stay where it was built.
VorbisDecoder::VorbisDecoder(JobDispatcher& jobs_, const SoundRecord& sound_, f32 seconds_per_block,
                             u8 loop_)
    : jobs(&jobs_), sound(&sound_), allocator("vorbis_decoder", default_allocator()),
      format(vorbis_pcm_format(sound_.format)),
      frames_per_block(u32(f32(sound_.format.sample_rate) * seconds_per_block)), loop(loop_) {
    memory.allocator = &allocator;
}

VorbisDecoder::~VorbisDecoder() {
    finish_open();
    close_vorbis(vorbis, memory);
}

// open_state goes from 0 (not started) to 1 (submitted) to 2 (waited for). The call that submits
// returns false even if the job ran inline, so at least two calls are needed before this gives
// true.
bool VorbisDecoder::open_step() {
    if (open_state == 0) {
        open_job = submit_one(*jobs, "init_vorbis_kernel", init_vorbis_kernel, this, open_policy);
        open_state = 1;
        return false;
    }
    if (open_state == 1) {
        if (open_job != no_job && !jobs->is_done(open_job))
            return false;
        finish_job(*jobs, open_job);
        open_state = 2;
    }
    return true;
}

void VorbisDecoder::finish_open() {
    if (open_state == 0)
        open_step();
    finish_job(*jobs, open_job);
    open_state = 2;
}

VorbisPingPongDecoder::VorbisPingPongDecoder(JobDispatcher& jobs_, const SoundRecord& sound,
                                             f32 seconds_per_block, u8 loop, Allocator& allocator_,
                                             u32)
    : jobs(&jobs_), decoder(jobs_, sound, seconds_per_block, loop), allocator(&allocator_) {
    // Computed in 64 bits so that a long block at a high rate does not wrap, then rounded up to a
    // multiple of 4: 4802 becomes 4804. A block that could not be allocated stays null, and
    // next_buffer then ends the stream.
    u64 bytes = u64(decoder.format.channels) * decoder.frames_per_block * 2 + stream_block_header;
    for (SoundRecord*& block : blocks) {
        block = static_cast<SoundRecord*>(allocator->allocate((bytes + 3) & ~u64(3), 4).pointer);
        if (block)
            *block = block_header(decoder.format);
    }
}

VorbisPingPongDecoder::~VorbisPingPongDecoder() {
    // The decode job writes the blocks and uses decoder.vorbis, so it must finish before either
    // goes away. The decoder member closes the library after this body.
    finish_job(*jobs, pending_job);
    decoder.finish_open();
    for (SoundRecord* block : blocks)
        allocator->deallocate(block);
}

// Without prepare, early calls return no block: the first submits the open job, a later one finds
// it done and submits a decode, and the one after that hands out the result. {nullptr, 1} means
// the stream is over.
StreamBuffer VorbisPingPongDecoder::next_buffer() {
    StreamBuffer result;
    if (!blocks[0] || !blocks[1] || !blocks[2] || decoder.frames_per_block == 0 || ended)
        return {nullptr, 1};
    if (started) {
        finish_job(*jobs, pending_job);
        started = 0;
        if (!produced) {
            ended = 1;
            return {nullptr, 1};
        }
        // Taken before start_decode moves current on. The job started below writes another block,
        // and this one is not written again until the second call after this.
        result.block = blocks[current];
    } else if (!decoder.open_step()) {
        return result;
    }
    if (!decoder.vorbis) {
        ended = 1;
        return {nullptr, 1};
    }
    start_decode();
    return result;
}

// Leaves started set, so the first next_buffer goes straight to waiting for the block and never
// steps the open job. While a decode is outstanding a further call does nothing.
void VorbisPingPongDecoder::prepare() {
    if (started || ended || !blocks[0] || !blocks[1] || !blocks[2] ||
        decoder.frames_per_block == 0)
        return;
    decoder.finish_open();
    // Data that would not open is ended by next_buffer.
    if (decoder.vorbis)
        start_decode();
}

void VorbisPingPongDecoder::start_decode() {
    // current and started are set before the job is submitted, since the job reads current and may
    // run inline within submit_one.
    current = (current + 1) % 3;
    started = 1;
    pending_job =
        submit_one(*jobs, "vorbis_ping_pong_decoder_job", decode_in_memory, this, decode_policy);
}

// ---------------------------------------------------------------------------------------------
// VorbisPingPongStreamDecoder

namespace {

// Jobs are plain functions, so this one and the next forward to the decoder passed as argument 0.
void stb_vorbis_open_pushdata_job(const JobDecl* slice) {
    slice->argument<VorbisPingPongStreamDecoder>(0)->open();
}

void decode_streamed(const JobDecl* slice) {
    slice->argument<VorbisPingPongStreamDecoder>(0)->decode();
}

// A decoded block's header and 16-bit samples; 0 when the record's rate gives a block no whole
// frame, or more bytes than a block may hold: such a block would never fill, and the stream
// would neither give a block nor end.
u32 stream_target_bytes(u32 channels, u32 sample_rate, f32 seconds_per_block) {
    f32 frames = f32(sample_rate) * seconds_per_block;
    // The negated test also refuses a NaN. Stereo at 44100 Hz with 0.5 s blocks gives 22050
    // frames, so 88200 bytes plus the header.
    if (!(frames >= 1.0f) || f64(frames) * channels * 2 > f64(0x7FFF0000u))
        return 0;
    return channels * u32(frames) * 2 + stream_block_header;
}

} // namespace

VorbisPingPongStreamDecoder::VorbisPingPongStreamDecoder(
    JobDispatcher& jobs, ResourceManager& resources, const SoundRecord& sound, u32, u64 bank,
    u32 stream_offset, u32 stream_size, f32 seconds_per_block, u8 loop, Allocator& allocator, u32)
    : jobs_(&jobs),
      file_buffer_allocator_("vorbis_ping_pong_stream_file_buffer", allocator, 8, true),
      allocator_(&allocator), format_(vorbis_pcm_format(sound.format)),
      compressed_(file_buffer_allocator_), blocks_{PodArray<u8>(allocator), PodArray<u8>(allocator),
                                                   PodArray<u8>(allocator)},
      loop_(loop), sound_(&sound),
      target_bytes_(stream_target_bytes(format_.channels, sound.format.sample_rate,
                                        seconds_per_block)) {
    memory_.allocator = &default_allocator();
    // A working copy: decoding eats compressed_ from the front, while the record's own bytes are
    // needed again at each loop.
    if (compressed_.resize(sound.audio_size))
        std::memcpy(compressed_.data(), sound.audio(), sound.audio_size);
    SoundRecord header = block_header(format_);
    for (PodArray<u8>& block : blocks_) {
        // Room for one more decoded frame past the target, so a job never grows a block.
        block.set_capacity(format_.channels * max_frame_samples * 2 + target_bytes_);
        // The header is written once here. Later resizes back to stream_block_header drop the
        // samples and keep it.
        block.resize(stream_block_header);
        if (block.size() == stream_block_header)
            std::memcpy(block.data(), &header, stream_block_header);
    }
    data_ =
        make_object<StreamData>(allocator, allocator, resources, bank, stream_offset, stream_size);
    // A record with no channels must stop here, because next_buffer divides by the channel count.
    if (!data_ || target_bytes_ == 0 || compressed_.size() != sound.audio_size ||
        blocks_[2].capacity() < target_bytes_ || sound.format.channels == 0)
        failed_ = 1;
}

VorbisPingPongStreamDecoder::~VorbisPingPongStreamDecoder() {
    // The decode job uses data_, vorbis_ and the blocks, so both jobs are waited for before
    // anything is released.
    finish_job(*jobs_, pending_job_);
    finish_open();
    delete_object(*allocator_, data_);
    close_vorbis(vorbis_, memory_);
}

void VorbisPingPongStreamDecoder::open() {
    u32 consumed = 0;
    vorbis_ = open_vorbis_pushdata(compressed_.data(), compressed_.size(), format_.channels,
                                   memory_, consumed);
    // Drops the header bytes the library used, so that compressed_ begins where decoding goes on:
    // 5000 bytes with 4200 consumed leave 800. After a failed open consumed is 0 and nothing
    // moves.
    std::memmove(compressed_.data(), compressed_.data() + consumed, compressed_.size() - consumed);
    compressed_.resize(compressed_.size() - consumed);
}

bool VorbisPingPongStreamDecoder::open_step() {
    if (open_state_ == 0) {
        open_job_ = submit_one(*jobs_, "stb_vorbis_open_pushdata", stb_vorbis_open_pushdata_job,
                               this, open_policy);
        open_state_ = 1;
        return false;
    }
    if (open_state_ == 1) {
        if (open_job_ != no_job && !jobs_->is_done(open_job_))
            return false;
        finish_job(*jobs_, open_job_);
        open_state_ = 2;
    }
    // Beyond the open job, take must also succeed before decoding may go on, and next_buffer asks
    // on every call. Without data_ the answer is true, so that next_buffer reaches its own check
    // and ends the stream.
    return !data_ || data_->take(stream_read_size);
}

void VorbisPingPongStreamDecoder::finish_open() {
    // A decoder that failed in construction may hold incomplete data, so no open job is started
    // for it.
    if (open_state_ == 0 && !failed_)
        open_step();
    finish_job(*jobs_, open_job_);
    open_state_ = 2;
}

// Each round either decodes a frame, adds file bytes to compressed_ or starts the data over.
// block_ready_ is cleared only when the file is slow; the samples so far then stay in the block
// and the next job goes on from there.
void VorbisPingPongStreamDecoder::decode() {
    block_ready_ = 1;
    PodArray<u8>& block = blocks_[current_];
    InputArchive* archive = data_->archive;
    while (block.size() < target_bytes_) {
        int channels = 0;
        int samples = 0;
        float** output = nullptr;
        int used = stb_vorbis_decode_frame_pushdata(
            vorbis_, compressed_.data(), int(compressed_.size()), &channels, &output, &samples);
        // Bytes may be used without giving samples, so either result counts as progress. With
        // neither, the library needs more data than compressed_ holds.
        if (used > 0 || samples > 0) {
            u32 consumed = u32(used) < compressed_.size() ? u32(used) : compressed_.size();
            std::memmove(compressed_.data(), compressed_.data() + consumed,
                         compressed_.size() - consumed);
            compressed_.resize(compressed_.size() - consumed);
            if (samples <= 0)
                continue;
            // Another channel count would not match the block's header, and a larger frame could
            // outgrow the room reserved in the constructor.
            if (u32(channels) != format_.channels || u32(samples) > max_frame_samples) {
                ended_ = 1;
                return;
            }
            u32 old = block.size();
            block.resize(old + u32(samples) * format_.channels * 2);
            convert_to_int16(format_.channels, output, reinterpret_cast<i16*>(block.data() + old),
                             u32(samples));
            pass_samples_ += u32(samples);
            continue;
        }
        // More data is needed.
        InputStream* stream = data_->stream();
        bool data_ended = !stream || archive->bytes_left() == 0;
        if (!data_ended) {
            u64 left = archive->bytes_left();
            // Stops at the end of the archive's region even if the stream has buffered more.
            u32 n = stream->available() < left ? stream->available() : u32(left);
            if (n > 0) {
                u32 old = compressed_.size();
                if (!compressed_.resize(old + n)) {
                    ended_ = 1;
                    return;
                }
                archive->read(compressed_.data() + old, n);
                continue;
            }
            // Leaves the worker free instead of waiting for the file; next_buffer submits a new
            // job for the same block.
            if (!stream->poll()) {
                block_ready_ = 0;
                return;
            }
            u32 got = stream->fill(0);
            if (got == 0 && stream->poll() && stream->tell() >= stream->size) {
                // The whole file is read and the region wants more: a short companion.
                archive->size = archive->position;
                data_ended = true;
            } else {
                continue;
            }
        }
        // A whole pass without a sample would repeat forever within this loop, so it ends the
        // sound even when looping.
        if (!loop_ || pass_samples_ == 0) {
            ended_ = 1;
            return;
        }
        u32 old = compressed_.size();
        if (!compressed_.resize(old + sound_->audio_size)) {
            ended_ = 1;
            return;
        }
        // The record's beginning goes after any bytes still unused, and the archive rewinds to
        // supply what follows it. The flush makes the library look for a new page rather than join
        // these bytes to the frame it was in.
        std::memcpy(compressed_.data() + old, sound_->audio(), sound_->audio_size);
        archive->position = 0;
        stb_vorbis_flush_pushdata(vorbis_);
        pass_samples_ = 0;
    }
}

// Leaves current_ alone, because the job may have to continue a block that is partly filled;
// next_buffer moves on once a block is ready.
void VorbisPingPongStreamDecoder::start_decode() {
    pending_job_ =
        submit_one(*jobs_, "vorbis_ping_pong_stream_decoder", decode_streamed, this, decode_policy);
}

StreamBuffer VorbisPingPongStreamDecoder::next_buffer() {
    if (failed_)
        return {nullptr, 1};
    if (!open_step())
        return {nullptr, 0};
    if (!vorbis_ || !data_ || !data_->archive) {
        failed_ = 1;
        return {nullptr, 1};
    }
    const void* finished = nullptr;
    if (pending_job_ != no_job || started_) {
        finish_job(*jobs_, pending_job_);
        if (block_ready_) {
            PodArray<u8>& block = blocks_[current_];
            SoundRecord* header = reinterpret_cast<SoundRecord*>(block.data());
            // A block can run past target_bytes_ by part of a frame, so the sizes come from what
            // it really holds: 88200 bytes of stereo are 22050 frames.
            header->audio_size = block.size() - stream_block_header;
            header->frames = header->audio_size / 2 / format_.channels;
            // A stream that ends just as a block begins leaves only a header, which is not handed
            // out.
            if (header->audio_size != 0)
                finished = header;
            current_ = (current_ + 1) % 3;
            blocks_[current_].resize(stream_block_header);
        }
        // The last block, often a short one, goes out together with the end mark. failed_ then
        // makes later calls report the end without starting a job.
        if (ended_) {
            failed_ = 1;
            return {finished, 1};
        }
    }
    started_ = 1;
    start_decode();
    return {finished, 0};
}

} // namespace korvalin
