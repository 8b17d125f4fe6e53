// StreamSource: hands a playing voice its audio one block at a time, so that long, produced or
// decoded sounds are never held whole as PCM. A block has the SoundRecord layout: its header
// (audio offset, audio bytes, frames, the wave format at 48), then the audio at the offset.
//
// next_buffer gives {block, 0} to queue, {null, 0} for nothing yet (ask again on a later frame),
// or {block or null, 1} at the end. Consumers keep at most two blocks queued: a file source and
// the decoders keep a block intact until two further blocks were handed out; a feed source
// releases a block's ring space at the next call.
//
// FileStreamSource reads PCM from a bank's ".stream" companion through the file queue, its
// record's in-memory audio first. FeedStreamSource takes PCM pushed by a producer (video audio,
// voice chat) into a ring of blocks.
//
// Ownership: a source is destroyed by the owner of its voice, through owner_allocator when that
// is not null, else through the allocator its creator used. A feed's release callback runs from
// its destructor so that the producer forgets it. Threads: main thread only; the file reads run
// on the file queue. Failure: make_* return null (logged) for a format no voice can play or
// without memory; a short companion ends the stream (logged); a feed that does not fit its ring
// is dropped (logged).
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "foundation/types.h"
#include "sound/orvella_bank.h"

namespace korvalin {

class InputArchive;
class InputStream;
class ResourceManager;
struct FileOpenRequest;
class StreamSource;

static_assert(sizeof(SoundRecord) == 68, "a block header is a whole sound record");
constexpr u32 stream_block_header = sizeof(SoundRecord);

struct StreamBuffer {
    const void* block = nullptr;
    u32 finished = 0;
};

using StreamReleaseCallback = void (*)(void* context, StreamSource* source, u64 tag);

class StreamSource {
public:
    virtual ~StreamSource();
    virtual StreamBuffer next_buffer() = 0;
    virtual void feed(const void* data, u32 bytes);
    virtual const void* format_block();
    virtual void frame_notify_1();
    virtual void frame_notify_2();
    virtual Allocator* owner_allocator();
    virtual void set_release_callback(void* context, StreamReleaseCallback callback, u64 tag);
    virtual void set_owner_tag(u64 tag);
    virtual u64 owner_tag();
};

// Destroys a stream through the allocator it names as its owner, else through fallback (the
// allocator its maker used); nothing for null.
void destroy_stream_source(StreamSource* stream, Allocator& fallback);

// Whether a voice can play PCM of this format (1 to 8 channels, 8 or 16 bits, a rate the audio
// layer takes); logged under "[Orvella]" with name_id when not.
bool stream_format_playable(const SoundFormat& format, u64 name_id);

// The stream data of a bank sound: its open on the file queue, then the archive over its region
// of the ".stream" companion. Main thread, or the one job that owns it at a time.
class StreamData {
public:
    StreamData(Allocator& allocator, ResourceManager& resources, u64 bank, u32 offset, u32 size);
    // Destroys the archive, or cancels the open that was not taken.
    ~StreamData();
    StreamData(const StreamData&) = delete;
    StreamData& operator=(const StreamData&) = delete;

    // Once the open has completed: takes the archive and starts reading ahead, read_size bytes
    // at a time. False while the open is under way.
    bool take(u32 read_size);
    // The stream under a taken archive, moved to the archive's position; null when the open
    // failed or nothing was taken.
    InputStream* stream();

    InputArchive* archive = nullptr;

private:
    Allocator* allocator_;
    FileOpenRequest* request_ = nullptr;
};

class FileStreamSource final : public StreamSource {
public:
    // Use make_file_stream_source, which checks the format first.
    FileStreamSource(Allocator& allocator, ResourceManager& resources, const SoundRecord& sound,
                     u64 bank, u32 stream_offset, u32 stream_size, u32 block_bytes, bool loop);
    ~FileStreamSource() override;

    StreamBuffer next_buffer() override;

    // Audio bytes per block: the bytes of seconds, raised to a multiple of 2048; 0 when that
    // would not fit in 32 bits.
    static u32 block_size(const SoundFormat& format, f32 seconds);

private:
    ProxyAllocator allocator_;
    const SoundRecord* sound_;
    StreamData data_;
    u32 block_bytes_;
    u8 loop_;
    u32 current_ = 0;
    SoundRecord* blocks_[3] = {};
    u8 first_pending_;
    u8 ended_ = 0;
    u32 frame_bytes_;
};

class FeedStreamSource final : public StreamSource {
public:
    // duration: whole seconds, or -1 for an endless stream.
    FeedStreamSource(Allocator& allocator, u32 channels, u32 sample_rate, u32 bits, i32 duration,
                     u32 ring_bytes);
    ~FeedStreamSource() override;

    // Whether the ring and header were allocated.
    bool valid() const { return ring_ && header_; }
    // The ring bytes fed and not yet played (the block a voice holds counts until it asks for
    // the next): 0 when the producer's data has all been played.
    u32 queued_bytes() const { return queued_; }

    StreamBuffer next_buffer() override;
    // data null: the end of the stream. A block that does not fit the ring's free space is
    // dropped with a log.
    void feed(const void* data, u32 bytes) override;
    const void* format_block() override { return header_; }
    Allocator* owner_allocator() override { return owner_allocator_; }
    void set_release_callback(void* context, StreamReleaseCallback callback, u64 tag) override;
    void set_owner_tag(u64 tag) override { owner_tag_ = tag; }
    u64 owner_tag() override { return owner_tag_; }

private:
    // Releases the block handed out last and wraps the read offset when the data before the
    // wrap is used up.
    void release_handed_out();

    Allocator* owner_allocator_;
    ProxyAllocator allocator_;
    u32 handed_out_ = 0;
    u8* ring_ = nullptr;
    u32 capacity_;
    u32 read_ = 0;
    u32 write_ = 0;
    u32 queued_ = 0;
    u32 wrap_ = 0;
    u8 ended_ = 0;
    SoundRecord* header_ = nullptr;
    StreamReleaseCallback release_callback_ = nullptr;
    u64 owner_tag_ = 0;
    void* release_context_ = nullptr;
};

// The object comes from object_allocator, its memory from allocator. Null (logged) for a format
// no voice can play or a block size that overflows, and without memory.
FileStreamSource* make_file_stream_source(Allocator& object_allocator, Allocator& allocator,
                                          ResourceManager& resources, const SoundRecord& sound,
                                          u32 unused, u64 bank, u32 stream_offset, u32 stream_size,
                                          f32 seconds_per_block, u8 loop);

// duration in whole seconds, -1 endless. Null without memory or for a format no voice plays.
FeedStreamSource* make_feed_stream_source(Allocator& allocator, u32 channels, u32 sample_rate,
                                          u32 bits, i32 duration, u32 ring_bytes);

} // namespace korvalin
