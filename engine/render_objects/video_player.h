// VideoPlayer: one "bik" movie played into three 8-bit plane textures (luma and two chroma) that
// guis show, with the movie's first audio track fed into a FeedStreamSource that a sound event
// plays. Time follows the caller's step times a playback speed, at most one frame an update; a
// movie loops (and counts its loops) or stays on its last frame.
//
// Ownership: made by VideoPlayer::create from the caller's allocator (the GuiWorld's) and ended
// by VideoPlayer::destroy with the same allocator. The decoder, its frame planes, the texture
// descriptions and the movie's archive come from "bink_internal" (bink_allocator.h); the audio
// feed from the default allocator, and it is the player's until a sound event takes it.
//
// Threads: main thread only. Frames decode on the video layer's async thread 0 between two
// updates; the render thread reads the planes the textures point at, and a render fence per
// frame buffer keeps the decoder from writing a buffer before the render thread has read it.
//
// Failure: a movie that cannot be opened, or no "bink_internal" allocator, gives no player
// (null, logged with the reason). Nothing fails afterwards: a frame that cannot be read repeats
// the picture before it.
#pragma once

#include "foundation/types.h"
#include "platform/bink/bink.h"

namespace korvalin {

class Allocator;
class FeedStreamSource;
class InputArchive;
class JobDispatcher;
class OrvellaWorld;
class RenderInterface;
class ResourceManager;
class StreamSource;
struct RenderResource;
struct RenderTexture;

class VideoPlayer {
public:
    // A player of the "bik" resource name (IdHash64) that shows its first frame at once; null
    // when the movie cannot be opened. jobs is not used.
    static VideoPlayer* create(Allocator& allocator, ResourceManager& resources, u64 name,
                               RenderInterface* render, JobDispatcher* jobs);
    // Releases the textures on the render thread, then ends the decoder and frees the player.
    static void destroy(Allocator& allocator, VideoPlayer* player, RenderInterface* render);

    virtual ~VideoPlayer() = default;
    virtual void update(f32 dt, RenderInterface* render) = 0;
    virtual void set_playback_speed(f32 speed) = 0;
    virtual void set_loop(bool loop) = 0;
    virtual u32 number_of_frames() = 0;
    // The movie's last decoded frame, from 1.
    virtual u32 current_frame() = 0;
    virtual u32 times_looped() = 0;
    virtual bool has_audio() = 0;
    // 1 and 2 the chroma planes, anything else the luma plane.
    virtual RenderResource* frame_texture(i32 plane) = 0;
    // Always 1: three plane textures.
    virtual i32 frame_format() = 0;
    // Plays the event (IdHash32) on the source with the movie's audio as its stream; the playing
    // id, or 0xffffffff for source 0xffffffff or a muted world.
    virtual u32 trigger_sound_event(OrvellaWorld* world, u32 event, u32 source) = 0;
};

// The one implementation, over the video layer.
class BinkVideoPlayer final : public VideoPlayer {
public:
    BinkVideoPlayer(ResourceManager& resources, bool asynchronous, JobDispatcher* jobs);
    ~BinkVideoPlayer() override;
    BinkVideoPlayer(const BinkVideoPlayer&) = delete;
    BinkVideoPlayer& operator=(const BinkVideoPlayer&) = delete;

    // False (logged) when the movie cannot be opened.
    bool open(u64 name, RenderInterface* render);
    void release_textures(RenderInterface* render);

    void update(f32 dt, RenderInterface* render) override;
    void set_playback_speed(f32 speed) override { speed_ = speed; }
    void set_loop(bool loop) override { loop_ = loop; }
    u32 number_of_frames() override { return frame_count_; }
    u32 current_frame() override { return movie_ ? movie_->last_frame_num : 0; }
    u32 times_looped() override { return times_looped_; }
    bool has_audio() override { return movie_ && movie_->num_tracks > 0; }
    RenderResource* frame_texture(i32 plane) override;
    i32 frame_format() override { return 1; }
    u32 trigger_sound_event(OrvellaWorld* world, u32 event, u32 source) override;

    bool loop() const { return loop_; }
    f32 playback_speed() const { return speed_; }
    // The frame buffers' planes, for tests that look at what was decoded.
    const bink::BinkFrameBuffers& frame_buffers() const { return buffers_; }

private:
    void register_frame_buffers();
    void advance_frame(RenderInterface* render);
    void start_decode(RenderInterface* render);
    void upload_frame(RenderInterface* render);
    // Whether the feed exists and no sound event has taken it.
    bool owns_feed();
    static void clear_audio_feed(void* player, StreamSource* source, u64 tag);

    Allocator* decoder_allocator_;
    Allocator* audio_allocator_;
    Allocator* plane_allocator_ = nullptr;
    ResourceManager* resources_;
    OrvellaWorld* sound_world_ = nullptr;
    u32 frame_count_ = 0;
    u32 frame_rate_ = 0;
    u32 frame_rate_div_ = 0;
    InputArchive* archive_ = nullptr;
    bink::BinkMovie* movie_ = nullptr;
    bink::BinkTrack* track_ = nullptr;
    bink::BinkFrameBuffers buffers_{};
    u32 plane_count_ = 0;
    void* planes_[bink::bink_max_frame_buffers * 3] = {};
    RenderTexture* textures_[3] = {};
    bool textures_allocated_ = false;
    u32 times_looped_ = 0;
    i64 frame_index_ = 0;
    bool loop_ = true;
    bool asynchronous_;
    bool before_first_update_ = true;
    f64 play_time_ = 0.0;
    f32 speed_ = 1.0f;
    i32 fence_[2] = {-1, -1};
    u32 buffer_toggle_ = 0;
    u32 audio_size_ = 0;
    FeedStreamSource* audio_feed_ = nullptr;
    void* audio_buffer_ = nullptr;
    u32 state_ = 0; // 1 while a decode is in flight
};

} // namespace korvalin
