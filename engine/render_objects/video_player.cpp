/*
 * Plays a movie by overlapping decoding with display. Opening decodes and shows the first frame,
 * then starts on the second. Each later advance finishes the decode in flight, feeds its sound,
 * points the textures at its planes and starts the next one. Two pieces of state keep this in
 * order: state_ says whether a decode is in flight, and buffer_toggle_ picks the fence that guards
 * the buffer about to be written. Teardown has a fixed order too: the textures go first, while a
 * RenderInterface is at hand, and the destructor then ends the decoder and frees what it read from
 * and wrote to.
 */
#include "render_objects/video_player.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "render_objects/bink_allocator.h"
#include "render_objects/bink_io.h"
#include "renderer/core/pixel_format.h"
#include "renderer/device/render_context.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource.h"
#include "renderer/resources/render_resource_context.h"
#include "resource/resource_manager.h"
#include "sound/orvella_world.h"
#include "sound/stream_source.h"

namespace korvalin {

namespace {

constexpr u32 movie_open_flags = 0x02080400;
constexpr u32 movie_read_size = 0x20000;
constexpr u32 audio_ring_bytes = 0x80000;
constexpr u32 no_source = 0xFFFFFFFFu;

// Adds 15 and clears the low four bits: 1 to 16 give 16, 17 gives 32, and 0 stays 0.
u32 round_up_16(u32 value) {
    return (value + 15) & ~15u;
}

} // namespace

VideoPlayer* VideoPlayer::create(Allocator& allocator, ResourceManager& resources, u64 name,
                                 RenderInterface* render, JobDispatcher* jobs) {
    // The constructor dereferences this allocator to make the textures, so it has to be checked
    // before the player is made.
    if (!bink_internal_allocator()) {
        log_info("video", "Cannot play movie %s: the decoder's memory is not set up",
                 IdHash64::to_string(IdHash64(name)));
        return nullptr;
    }
    auto* player = make_object<BinkVideoPlayer>(allocator, resources, true, jobs);
    if (!player)
        return nullptr;
    // A failed open can stop at several points. The same destroy serves them because the teardown
    // tests each of movie, track and feed for null and textures_allocated_ is still false.
    if (!player->open(name, render)) {
        destroy(allocator, player, render);
        return nullptr;
    }
    return player;
}

void VideoPlayer::destroy(Allocator& allocator, VideoPlayer* player, RenderInterface* render) {
    if (!player)
        return;
    // Must come before the delete: the destructor has no RenderInterface to wait with, and it
    // frees the planes the textures point at.
    static_cast<BinkVideoPlayer*>(player)->release_textures(render);
    delete_object(allocator, player);
}

BinkVideoPlayer::BinkVideoPlayer(ResourceManager& resources, bool asynchronous, JobDispatcher*)
    : decoder_allocator_(bink_internal_allocator()),
      audio_allocator_(&default_allocator()),
      resources_(&resources),
      asynchronous_(asynchronous) {
    // The memory functions are set before the thread starts and before a movie is opened, so both
    // come after the switch to this allocator.
    bink::set_memory(bink_allocate, bink_free);
    if (asynchronous_)
        bink::start_async_thread(0, nullptr);
    // A texture that could not be made stays null here; open checks for that and fails.
    for (RenderTexture*& texture : textures_)
        texture = make_object<RenderTexture>(*decoder_allocator_, *decoder_allocator_);
}

// Builds the player in dependent steps: texture descriptions, archive, movie, frame buffers,
// sound, render textures, first frame. What is made before a failure stays in the members for the
// destructor to free.
bool BinkVideoPlayer::open(u64 name, RenderInterface* render) {
    for (RenderTexture* texture : textures_) {
        if (!texture || !texture->data.resize(1))
            return false;
        // The single data element holds the address of a decoded plane, not pixels. It is 0 until
        // upload_frame fills it in.
        texture->data[0] = 0;
        texture->reserved = 1;
        texture->depth = 1;
        texture->mip_levels = 1;
    }
    FileOpenRequest request = resources_->open_stream(IdHash64("bik").id, name);
    // Kept as a member because the movie goes on reading through it; the destructor deletes it
    // after the movie is closed.
    archive_ = make_object<InputArchive>(*decoder_allocator_, request.take_archive());
    if (!archive_)
        return false;
    if (InputStream* stream = archive_->synced_stream())
        stream->set_read_size(movie_read_size);

    bink::set_io(bink_io_open);
    // The name argument carries the archive's address instead of a path, so bink_io_open has to be
    // installed first to receive it.
    movie_ = bink::open(reinterpret_cast<const char*>(archive_), movie_open_flags);
    if (!movie_) {
        log_info("video", "Cannot play movie %s: %s", IdHash64::to_string(IdHash64(name)),
                 bink::error());
        return false;
    }
    textures_[0]->pixel_format = pixel_format_r8;
    textures_[0]->width = movie_->width;
    textures_[0]->height = movie_->height;
    RenderResourceContext* context = render ? render->resources().new_resource_context() : nullptr;
    // Has to run before the chroma textures are sized, since it fills in buffers_.c_width and
    // c_height.
    register_frame_buffers();
    for (u32 i = 1; i < 3; ++i) {
        textures_[i]->pixel_format = pixel_format_r8;
        textures_[i]->width = buffers_.c_width;
        textures_[i]->height = buffers_.c_height;
    }
    if (movie_->num_tracks) {
        track_ = bink::open_track(movie_, 0);
        audio_buffer_ = decoder_allocator_->allocate(round_up_16(track_->max_size), 16).pointer;
        // The length in whole seconds; the rates were checked not to be 0 when the movie opened.
        u64 seconds = u64(movie_->frames) * movie_->frame_rate_div / movie_->frame_rate;
        // Whole seconds are rounded down: 100 frames at a rate of 30000 over 1001 are 3.33 s and
        // give 3. The product is taken in 64 bits so that it cannot overflow, and a length beyond
        // the i32 range is passed as -1.
        audio_feed_ = make_feed_stream_source(*audio_allocator_, track_->channels,
                                              track_->frequency, track_->bits,
                                              seconds > 0x7FFFFFFF ? -1 : i32(seconds),
                                              audio_ring_bytes);
        // The last argument is the owner tag. While it equals the player's address, owns_feed
        // reports the feed as the player's own.
        if (audio_feed_)
            audio_feed_->set_release_callback(this, clear_audio_feed, u64(uintptr_t(this)));
    }
    frame_count_ = movie_->frames;
    frame_rate_ = movie_->frame_rate;
    frame_rate_div_ = movie_->frame_rate_div;
    // The wait makes the textures exist before advance_frame below updates them. Without a
    // renderer textures_allocated_ stays false, and upload_frame only stores the plane addresses.
    if (context) {
        for (RenderTexture* texture : textures_)
            context->allocate(texture);
        render->resources().dispatch_resource_contexts(1, &context);
        render->resources().wait_for_resource_context(context);
        textures_allocated_ = true;
    }
    fence_[0] = fence_[1] = -1;
    // With state_ at 0 this decodes the first frame, shows it and starts the second, so a picture
    // is ready before the first update.
    advance_frame(render);
    return true;
}

// Asks the decoder for its buffer layout, fills in memory for the planes it wants allocated, and
// hands the layout back.
void BinkVideoPlayer::register_frame_buffers() {
    bink::get_frame_buffers_info(movie_, &buffers_);
    plane_allocator_ = decoder_allocator_;
    // The second bound keeps plane_count_ within planes_, which has room for three planes for each
    // of bink_max_frame_buffers.
    for (u32 i = 0; i < buffers_.total_frames && i < bink::bink_max_frame_buffers; ++i) {
        bink::BinkPlane* planes[3] = {&buffers_.frames[i].y_plane, &buffers_.frames[i].cr_plane,
                                      &buffers_.frames[i].cb_plane};
        for (u32 p = 0; p < 3; ++p) {
            if (!planes[p]->allocate)
                continue;
            // Rows as wide as the plane: the renderer uploads a texture's rows without padding.
            u32 width = p == 0 ? buffers_.y_width : buffers_.c_width;
            u32 height = p == 0 ? buffers_.y_height : buffers_.c_height;
            void* buffer = plane_allocator_->allocate(u64(width) * height, 16).pointer;
            planes[p]->pitch = width;
            planes[p]->buffer = buffer;
            // Recorded so that the destructor frees exactly the planes allocated here.
            if (buffer)
                planes_[plane_count_++] = buffer;
        }
    }
    bink::register_frame_buffers(movie_, &buffers_);
    buffer_toggle_ = buffers_.frame_num;
}

// Advances once the play time reaches the end of the frames shown so far. With frame_index_ at 30
// and a rate of 30 over 1, that is at 1.0 s. A speed of 0 stops the clock and holds the picture.
void BinkVideoPlayer::update(f32 dt, RenderInterface* render) {
    play_time_ += f64(dt * speed_);
    if (play_time_ >= f64(frame_index_) * f64(frame_rate_div_) / f64(frame_rate_)) {
        advance_frame(render);
        before_first_update_ = false;
    }
}

// Turns to the other buffer and waits until the renderer has finished reading it, then decodes
// into it. Called with state_ at 0.
void BinkVideoPlayer::start_decode(RenderInterface* render) {
    buffer_toggle_ = buffer_toggle_ == 0 ? 1 : 0;
    if (fence_[buffer_toggle_] != -1) {
        if (render)
            render->wait_for_fence(fence_[buffer_toggle_]);
        fence_[buffer_toggle_] = -1;
    }
    // If the asynchronous decode is refused, the frame is decoded here before returning. state_
    // becomes 1 either way, so advance_frame needs no separate case.
    if (!asynchronous_ || !bink::do_frame_async(movie_, 0, 0))
        bink::do_frame(movie_);
    state_ = 1;
}

// Finishes the decode in flight, or makes one first if there is none, and leaves the next one
// started.
void BinkVideoPlayer::advance_frame(RenderInterface* render) {
    if (state_ == 0)
        start_decode(render);
    if (state_ == 1) {
        if (movie_->last_frame_num == frame_count_) {
            // Without looping, the return leaves state_ at 1: no further decode starts and the
            // textures keep their planes. If looping is turned on later, the next call carries on
            // from here and restarts the clock.
            if (!loop_) {
                if (sound_world_ && audio_feed_)
                    audio_feed_->feed(nullptr, 0);
                return;
            }
            ++times_looped_;
            frame_index_ = 0;
            play_time_ = 0.0;
        }
        // Decoding must be over before the track data and the planes are read below.
        if (asynchronous_)
            bink::do_frame_async_wait(movie_, -1);
        if (movie_->num_tracks) {
            // The size outlives this call because trigger_sound_event may feed the same block
            // again to an event started before the first update.
            audio_size_ = audio_buffer_ ? bink::get_track_data(track_, audio_buffer_) : 0;
            if (sound_world_ && audio_feed_ && audio_size_ > 0)
                audio_feed_->feed(audio_buffer_, audio_size_);
        }
        // Inserts the fence under the current buffer_toggle_, so it has to run before start_decode
        // switches to the other buffer.
        upload_frame(render);
        bink::next_frame(movie_);
        state_ = 0;
        // Turns the movie's frame number, which counts from 1, into the number of frames update
        // measures time against: 31 gives 30.
        frame_index_ = i64(movie_->frame_num) - 1;
    }
    if (state_ == 0)
        start_decode(render);
}

// Points the textures at the current buffer's planes and, with a renderer, sends the change on.
// Texture 1 takes cb and texture 2 takes cr, while register_frame_buffers lists cr before cb.
void BinkVideoPlayer::upload_frame(RenderInterface* render) {
    const bink::BinkFrameBuffer& frame = buffers_.frames[buffers_.frame_num % 2];
    textures_[0]->data[0] = u64(uintptr_t(frame.y_plane.buffer));
    textures_[1]->data[0] = u64(uintptr_t(frame.cb_plane.buffer));
    textures_[2]->data[0] = u64(uintptr_t(frame.cr_plane.buffer));
    // Without a render thread nothing reads the planes.
    if (!render || !textures_allocated_ || !render->rendering_enabled())
        return;
    RenderContext* context = render->resources().new_render_context();
    for (RenderTexture* texture : textures_)
        context->update_resource(texture);
    render->resources().dispatch_render_context(context);
    render->resources().release_render_context(context);
    // Inserted after the dispatch, so reaching it means the updates before it have been handled.
    // start_decode waits on it before this buffer is written again.
    if (fence_[buffer_toggle_] == -1)
        fence_[buffer_toggle_] = render->insert_fence();
}

RenderResource* BinkVideoPlayer::frame_texture(i32 plane) {
    return textures_[plane == 1 || plane == 2 ? plane : 0];
}

// The world is stored even when the event is not played, and from then on advance_frame feeds
// sound for it. A null world stops that feeding.
u32 BinkVideoPlayer::trigger_sound_event(OrvellaWorld* world, u32 event, u32 source) {
    sound_world_ = world;
    if (source == no_source || !world)
        return no_source;
    // A feed an earlier event took is that event's: a second event gets no stream rather than
    // a share of one it would destroy too.
    u32 result = world->trigger_event(event, source, owns_feed() ? audio_feed_ : nullptr, -1);
    // The first frame's audio was decoded at open, before any world could take it.
    if (before_first_update_ && result != no_source && audio_feed_ && audio_size_ != 0)
        audio_feed_->feed(audio_buffer_, audio_size_);
    return result;
}

// The tag is set to this player's address in open; a different tag means an event has taken the
// feed over.
bool BinkVideoPlayer::owns_feed() {
    return audio_feed_ && audio_feed_->owner_tag() == u64(uintptr_t(this));
}

// Called when the feed is released elsewhere. Clearing the member stops advance_frame and the
// destructor from using a feed that is gone; the comparison ignores a source that is not the
// current one.
void BinkVideoPlayer::clear_audio_feed(void* player, StreamSource* source, u64) {
    auto* self = static_cast<BinkVideoPlayer*>(player);
    if (self->audio_feed_ == source)
        self->audio_feed_ = nullptr;
}

// Waits out both buffer fences, then releases the textures. The flags it resets make a second call
// do nothing more.
void BinkVideoPlayer::release_textures(RenderInterface* render) {
    for (i32& fence : fence_) {
        if (fence != -1 && render)
            render->wait_for_fence(fence);
        fence = -1;
    }
    if (!textures_allocated_ || !render)
        return;
    RenderResourceContext* context = render->resources().new_resource_context();
    if (context) {
        for (RenderTexture* texture : textures_)
            context->release(texture);
        render->resources().dispatch_resource_contexts(1, &context);
        render->resources().wait_for_resource_context(context);
    }
    // A last fence after the release lets the render thread pass all earlier work before the
    // destructor frees the planes.
    render->wait_for_fence(render->insert_fence());
    textures_allocated_ = false;
}

// Works from the users of memory back to the memory: the decode and its thread, the track, the
// feed, the movie, and then the planes and the archive the movie used.
BinkVideoPlayer::~BinkVideoPlayer() {
    if (movie_ && asynchronous_)
        bink::do_frame_async_wait(movie_, -1);
    if (asynchronous_) {
        bink::request_stop_async_thread(0);
        bink::wait_stop_async_thread(0);
    }
    if (track_) {
        bink::close_track(track_);
        decoder_allocator_->deallocate(audio_buffer_);
    }
    if (FeedStreamSource* feed = audio_feed_) {
        // Asked before the member is cleared: a feed no event took is the player's to destroy.
        bool owned = owns_feed();
        feed->feed(nullptr, 0);
        audio_feed_ = nullptr;
        if (owned) {
            // The callback is removed before the feed is destroyed, so destroying it does not call
            // back into this half-ended player.
            feed->set_release_callback(nullptr, nullptr, 0);
            destroy_stream_source(feed, *audio_allocator_);
        } else {
            // Its new owner destroys it later: it must not call back into a player that is gone.
            feed->set_release_callback(nullptr, nullptr, feed->owner_tag());
        }
    }
    if (movie_)
        bink::close(movie_);
    // Freed after the movie is closed, because the decoder writes into these planes until then.
    for (u32 i = 0; i < plane_count_; ++i)
        plane_allocator_->deallocate(planes_[i]);
    for (RenderTexture* texture : textures_)
        delete_object(*decoder_allocator_, texture);
    delete_object(*decoder_allocator_, archive_);
}

} // namespace korvalin
