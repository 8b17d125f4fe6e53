/*
 * Supplies PCM to voices block by block, either read from a region of a bank's stream data or
 * pushed in by a producer. The file source opens its region asynchronously, polls it on each
 * request and copies data into three rotating blocks, while the feed source copies incoming audio
 * into a ring and hands out pointers into it. In both, a request for the next block also gives up
 * older memory, so callers must respect how long a block stays intact. Creation goes through the
 * make functions, which reject unplayable formats before anything is allocated.
 */
#include "sound/stream_source.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "platform/xaudio2/xaudio2.h"
#include "resource/file_queue.h"
#include "resource/resource_manager.h"

#include <cstring>
#include <new>

namespace korvalin {

namespace {

const u64 bank_type = IdHash64("orvella_bank").id;

u32 block_capacity(u32 block_bytes) {
    return stream_block_header + block_bytes;
}

// Ring space of a fed block: blocks start on 4-byte boundaries so their headers read in place.
u32 ring_size(u32 audio_bytes) {
    // Adding 3 and clearing the low two bits rounds up: 100 audio bytes take 168 with the header,
    // 101 take 172.
    return (stream_block_header + audio_bytes + 3) & ~3u;
}

} // namespace

StreamSource::~StreamSource() = default;
// Does nothing by default, so a source that fetches its own data need not override it.
void StreamSource::feed(const void*, u32) {}
const void* StreamSource::format_block() {
    return nullptr;
}
void StreamSource::frame_notify_1() {}
void StreamSource::frame_notify_2() {}
Allocator* StreamSource::owner_allocator() {
    return nullptr;
}
void StreamSource::set_release_callback(void*, StreamReleaseCallback, u64) {}
void StreamSource::set_owner_tag(u64) {}
u64 StreamSource::owner_tag() {
    return 0;
}

void destroy_stream_source(StreamSource* stream, Allocator& fallback) {
    if (!stream)
        return;
    // Asked before the deletion, since it is a virtual call on the object. FileStreamSource names
    // no owner, so its fallback must be the object_allocator it was made with.
    Allocator* owner = stream->owner_allocator();
    delete_object(owner ? *owner : fallback, stream);
}

// name_id serves only the log: a file source passes its bank, a feed source 0.
bool stream_format_playable(const SoundFormat& format, u64 name_id) {
    bool playable = format.channels >= 1 && format.channels <= xaudio2::max_channels &&
                    (format.bits_per_sample == 8 || format.bits_per_sample == 16) &&
                    format.sample_rate >= xaudio2::min_sample_rate &&
                    format.sample_rate <= xaudio2::max_sample_rate &&
                    format.format_tag != vorbis_format_tag;
    if (!playable)
        log_info("[Orvella]",
                 "Sound %016llx has a format no voice can play (tag %u, %u channels, %u bits, "
                 "%u Hz); skipped.",
                 (unsigned long long)name_id, format.format_tag, format.channels,
                 format.bits_per_sample, format.sample_rate);
    return playable;
}

// ---------------------------------------------------------------------------------------------
// FileStreamSource

u32 FileStreamSource::block_size(const SoundFormat& format, f32 seconds) {
    // Multiplied in 64 bits so a high rate cannot overflow. For 48000 Hz, 16-bit stereo and 0.5
    // seconds this is 192000 bytes per second, 96000 bytes, rounded up to 96256.
    u64 bytes_per_second = u64(format.sample_rate) * format.channels * format.bits_per_sample / 8;
    f64 bytes = f64(bytes_per_second) * f64(seconds);
    // The negated comparison also catches NaN, and the upper bound keeps the conversion to an
    // integer defined.
    if (!(bytes >= 0.0) || bytes > f64(0x7FFF0000u))
        return 0;
    u64 whole = (u64(bytes) + 2047) / 2048 * 2048;
    // Leaves room for the block header within a signed 32-bit size. The 0 makes
    // make_file_stream_source refuse the sound.
    return whole + stream_block_header > 0x7FFFFFFFu ? 0 : u32(whole);
}

// The open starts here and take collects it later. If the request cannot be allocated, request_
// stays null, which take reports as finished without an archive.
StreamData::StreamData(Allocator& allocator, ResourceManager& resources, u64 bank, u32 offset,
                       u32 size)
    : allocator_(&allocator) {
    AllocResult request = allocator.allocate(sizeof(FileOpenRequest), alignof(FileOpenRequest));
    if (request.pointer)
        request_ = new (request.pointer)
            FileOpenRequest(resources.open_stream_region(bank_type, bank, i32(offset), i32(size)));
}

StreamData::~StreamData() {
    // A completed open already holds an archive, so it is taken first and destroyed as one. Read
    // size 0 keeps take from starting a read that nobody will use.
    if (!archive && request_ && request_->is_done())
        take(0);
    if (archive) {
        delete_object(*allocator_, archive);
    } else if (request_) {
        request_->release();
        delete_object(*allocator_, request_);
    }
}

bool StreamData::take(u32 read_size) {
    if (archive)
        return true;
    if (!request_)
        return true; // no memory for the request: an archive-less end
    if (!request_->is_done())
        return false;
    // The archive must be moved out before the request that holds it is deleted. request_ is then
    // cleared so that the destructor does not delete it again.
    InputArchive taken = request_->take_archive();
    delete_object(*allocator_, request_);
    request_ = nullptr;
    archive = make_object<InputArchive>(*allocator_, static_cast<InputArchive&&>(taken));
    InputStream* source = stream();
    if (source && read_size) {
        source->set_read_size(read_size);
        source->fill(0);
    }
    return true;
}

InputStream* StreamData::stream() {
    return archive ? archive->synced_stream() : nullptr;
}

// data_ is built with allocator_, so allocator_ must stay declared before it. The record is kept
// by pointer and must outlive the source, because its in-memory audio is handed out directly.
FileStreamSource::FileStreamSource(Allocator& allocator, ResourceManager& resources,
                                   const SoundRecord& sound, u64 bank, u32 stream_offset,
                                   u32 stream_size, u32 block_bytes, bool loop)
    : allocator_("FileStreamSource", allocator), sound_(&sound),
      data_(allocator_, resources, bank, stream_offset, stream_size), block_bytes_(block_bytes),
      loop_(loop ? 1 : 0), first_pending_(sound.audio_size != 0 ? 1 : 0),
      frame_bytes_(u32(sound.format.channels) * sound.format.bits_per_sample / 8) {
    for (SoundRecord*& block : blocks_) {
        block =
            static_cast<SoundRecord*>(allocator_.allocate(block_capacity(block_bytes_), 4).pointer);
        // A failed block stays null, and next_buffer then reports the end at once.
        if (!block)
            continue;
        // Copies the whole record for its format, then resets the fields that describe the audio,
        // which differ from block to block.
        std::memcpy(block, &sound, stream_block_header);
        block->audio_offset = stream_block_header;
        block->audio_size = 0;
        block->frames = 0;
    }
}

FileStreamSource::~FileStreamSource() {
    for (SoundRecord* block : blocks_)
        allocator_.deallocate(block);
}

StreamBuffer FileStreamSource::next_buffer() {
    if (!blocks_[0] || !blocks_[1] || !blocks_[2])
        return {nullptr, 1};
    if (!data_.archive) {
        if (!data_.take(block_bytes_))
            return {nullptr, 0};
        if (!data_.stream()) {
            log_info("[Orvella]", "The stream data of a sound cannot be opened; it ends.");
            // Clearing loop_ sends the code below to its end result instead of a rewind. The
            // in-memory audio is not played either.
            loop_ = 0;
            ended_ = 1;
        }
    }
    InputArchive* archive = data_.archive;
    InputStream* stream = data_.stream();
    if (ended_) {
        if (!loop_ || !stream)
            return {nullptr, 1};
        // The rewind waits for poll to succeed, and the voice is told to ask again meanwhile.
        if (!stream->poll())
            return {nullptr, 0};
        archive->position = 0;
        archive->synced_stream()->fill(0);
        ended_ = 0;
        // The in-memory audio is the start of the sound, so each loop plays it again before the
        // streamed part.
        first_pending_ = sound_->audio_size != 0 ? 1 : 0;
    }
    if (first_pending_) {
        first_pending_ = 0;
        return {sound_, 0};
    }
    if (!stream->poll())
        return {nullptr, 0};
    u32 available = archive->synced_stream()->fill(0);
    u64 left = archive->bytes_left();
    // The last block takes what is left: 50000 bytes in blocks of 20480 give 20480, 20480 and
    // 9040. The comparison runs in 64 bits, so the cast cannot cut off a large remainder.
    u32 length = left < block_bytes_ ? u32(left) : block_bytes_;
    if (available < length) {
        // Every byte the file has is in memory and the region still wants more: the companion
        // is shorter than its bank says, and waiting would never end.
        if (stream->poll() && stream->tell() + available >= stream->size) {
            log_info("[Orvella]",
                     "The stream data of a sound ends %llu bytes early; it ends there.",
                     (unsigned long long)(left - available));
            length = available;
            // Shrinking the archive makes bytes_left reach 0 after the read below, which sets
            // ended_. Later loops then stop at the shortened size as well.
            archive->size = archive->position + available;
        } else {
            return {nullptr, 0};
        }
    }
    // Advances only once the data is certain, so a call that returns nothing yet uses up no block.
    // With three blocks in turn, the two handed out before this one stay intact.
    current_ = (current_ + 1) % 3;
    SoundRecord* out = blocks_[current_];
    archive->read(reinterpret_cast<u8*>(out) + stream_block_header, length);
    out->audio_size = length;
    out->frames = frame_bytes_ ? length / frame_bytes_ : 0;
    // The last block still goes out with finished 0; the next call reports the end or rewinds.
    if (archive->bytes_left() == 0)
        ended_ = 1;
    if (length == 0) {
        // Nothing streamed and nothing in memory: there is nothing to loop either.
        if (sound_->audio_size == 0)
            loop_ = 0;
        // An empty read has also set ended_, so the nested call takes the end branch: it ends,
        // waits, or rewinds to the in-memory audio. Clearing loop_ above keeps an entirely empty
        // looping sound from recursing forever.
        return next_buffer();
    }
    return {out, 0};
}

FileStreamSource* make_file_stream_source(Allocator& object_allocator, Allocator& allocator,
                                          ResourceManager& resources, const SoundRecord& sound, u32,
                                          u64 bank, u32 stream_offset, u32 stream_size,
                                          f32 seconds_per_block, u8 loop) {
    if (!stream_format_playable(sound.format, bank))
        return nullptr;
    u32 block_bytes = FileStreamSource::block_size(sound.format, seconds_per_block);
    // StreamData passes offset and size on as signed 32-bit values, so those with the top bit set
    // are refused here.
    if (block_bytes == 0 || i32(stream_offset) < 0 || i32(stream_size) < 0) {
        log_info("[Orvella]", "A streamed sound's blocks or region do not fit; skipped.");
        return nullptr;
    }
    return make_object<FileStreamSource>(object_allocator, allocator, resources, sound, bank,
                                         stream_offset, stream_size, block_bytes, loop != 0);
}

// ---------------------------------------------------------------------------------------------
// FeedStreamSource

FeedStreamSource::FeedStreamSource(Allocator& allocator, u32 channels, u32 sample_rate, u32 bits,
                                   i32 duration, u32 ring_bytes)
    : owner_allocator_(&allocator), allocator_("FeedStreamSource", allocator),
      capacity_(ring_bytes) {
    // Both allocations may fail; the maker checks valid afterwards and deletes the source.
    ring_ = static_cast<u8*>(allocator_.allocate(ring_bytes, 4).pointer);
    header_ = static_cast<SoundRecord*>(allocator_.allocate(sizeof(SoundRecord), 4).pointer);
    if (!header_)
        return;
    std::memset(header_, 0, sizeof(SoundRecord));
    header_->audio_offset = stream_block_header;
    // A total for format_block to show before any audio arrives: 10 seconds at 48000 Hz is 480000
    // frames. The first accepted block replaces it with its own count.
    header_->frames = duration < 0 ? 0xFFFFFFFFu : sample_rate * u32(duration);
    header_->format.format_tag = xaudio2::format_pcm;
    header_->format.channels = u16(channels);
    header_->format.sample_rate = sample_rate;
    header_->format.block_align = u16(channels * bits / 8);
    header_->format.bits_per_sample = u16(bits);
}

FeedStreamSource::~FeedStreamSource() {
    allocator_.deallocate(header_);
    // The callback runs while the object's members still exist, but the pointer it receives must
    // not be used after it returns.
    if (release_callback_)
        release_callback_(release_context_, this, owner_tag_);
    allocator_.deallocate(ring_);
}

// The tag shares its field with set_owner_tag, so the later call wins.
void FeedStreamSource::set_release_callback(void* context, StreamReleaseCallback callback,
                                            u64 tag) {
    release_context_ = context;
    release_callback_ = callback;
    owner_tag_ = tag;
}

void FeedStreamSource::feed(const void* data, u32 bytes) {
    if (!data) {
        ended_ = 1;
        return;
    }
    // Compares bytes first so that the subtraction cannot wrap. The header and up to 3 bytes of
    // rounding take 71, so a ring of 4096 holds a block of at most 4025 audio bytes.
    if (bytes > capacity_ || capacity_ - bytes < stream_block_header + 3) {
        log_info("[Orvella]", "A fed block of %u bytes is larger than its ring; dropped.", bytes);
        return;
    }
    u32 size = ring_size(bytes);
    // An empty ring restarts at 0 to offer its full length in one piece. A block the voice still
    // holds counts as queued, so it is not overwritten.
    if (queued_ == 0)
        read_ = write_ = 0;
    // The writer must never catch up with the reader: equal offsets would read as an empty ring.
    u32 at;
    // The writer has wrapped and the reader has not, so the free space is the gap between them.
    if (write_ < read_) {
        if (read_ - write_ <= size) {
            log_info("[Orvella]", "A fed block of %u bytes does not fit its ring; dropped.", bytes);
            return;
        }
        at = write_;
    } else if (capacity_ - write_ >= size) {
        at = write_;
    } else {
        if (queued_ != 0 && read_ <= size) {
            log_info("[Orvella]", "A fed block of %u bytes does not fit its ring; dropped.", bytes);
            return;
        }
        // Marks where the data before the wrap ends. With capacity 1000, read_ 300, write_ 900 and
        // a block of 200, the tail of 100 is too short, so wrap_ becomes 900, the block goes to 0
        // and write_ to 200.
        wrap_ = write_;
        at = 0;
    }
    header_->audio_size = bytes;
    // Frames, not samples: a frame holds one sample of every channel.
    header_->frames = header_->format.block_align ? bytes / header_->format.block_align : 0;
    // header_ is the template for every block: its size and frames are updated, then it is copied
    // ahead of the audio. The data is copied too, so the producer may reuse its buffer after the
    // call.
    std::memcpy(ring_ + at, header_, stream_block_header);
    std::memcpy(ring_ + at + stream_block_header, data, bytes);
    write_ = at + size;
    queued_ += size;
}

void FeedStreamSource::release_handed_out() {
    if (handed_out_ == 0)
        return;
    if (write_ < read_ && read_ == wrap_)
        read_ = 0;
    // Space is given back only here, on the request after the one that handed the block out, so
    // feed cannot write over audio the voice may still be playing.
    read_ += handed_out_;
    queued_ -= handed_out_;
    handed_out_ = 0;
}

StreamBuffer FeedStreamSource::next_buffer() {
    // Invalidates the block returned by the previous call, so the caller must be done with it.
    release_handed_out();
    // Checked before the queue: once the end is fed, blocks still waiting are not handed out. A
    // producer that wants them played waits for queued_bytes to reach 0 first.
    if (ended_)
        return {nullptr, 1};
    if (queued_ == 0)
        return {nullptr, 0};
    // At the wrap mark, the next block lies at the start of the ring.
    if (write_ < read_ && read_ == wrap_)
        read_ = 0;
    const SoundRecord* block = reinterpret_cast<const SoundRecord*>(ring_ + read_);
    // Computed with the same rounding as in feed, so reader and writer move in equal steps.
    handed_out_ = ring_size(block->audio_size);
    return {block, 0};
}

FeedStreamSource* make_feed_stream_source(Allocator& allocator, u32 channels, u32 sample_rate,
                                          u32 bits, i32 duration, u32 ring_bytes) {
    SoundFormat format = {xaudio2::format_pcm, u16(channels), sample_rate, 0, 0, u16(bits), 0};
    // The range tests are needed because the casts to u16 above would hide large values: 65538
    // channels would pass as 2.
    if (channels > 0xFFFF || bits > 0xFFFF || !stream_format_playable(format, 0))
        return nullptr;
    FeedStreamSource* source = make_object<FeedStreamSource>(
        allocator, allocator, channels, sample_rate, bits, duration, ring_bytes);
    // Deleting the partly built source also returns whichever of its two allocations succeeded.
    if (source && !source->valid()) {
        delete_object(allocator, source);
        return nullptr;
    }
    return source;
}

} // namespace korvalin
