#include "render_objects/video_player.h"

#include "foundation/text/id_hash.h"
#include "render_objects/bink_allocator.h"
#include "renderer/device/render_context.h"
#include "renderer/render_interface.h"
#include "renderer/resources/render_resource.h"
#include "resource/file_queue.h"
#include "sound/orvella_world.h"
#include "sound/stream_source.h"
#include "tests/support/doubles/recorded_render.h"
#include "tests/support/job_pool.h"
#include "tests/support/memory_resources.h"
#include "tools/data_writer/movie_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using data_writer::Movie;

// Frame i is flat: Y = 10 (i + 1), Cr = 100 + i, Cb = 200 - i; a mono 16-bit track at 8000 Hz,
// 800 sample frames a frame at 10 frames a second.
Movie numbered_movie(uint32_t frames) {
    Movie movie;
    movie.width = 20;
    movie.height = 10;
    movie.rate = 10;
    movie.rate_div = 1;
    for (uint32_t i = 0; i < frames; ++i)
        movie.frames.push_back({std::string(200, char(10 * (i + 1))), std::string(50, char(100 + i)),
                                std::string(50, char(200 - i))});
    data_writer::Pcm pcm;
    pcm.rate = 8000;
    pcm.samples.resize(size_t(frames) * 1600);
    for (size_t i = 0; i < pcm.samples.size(); ++i)
        pcm.samples[i] = char(i * 7 + i / 1600);
    movie.audio = pcm;
    return movie;
}

// Keeps every stream an event is started with; the sound system takes it unless told not to.
class RecordingSoundWorld final : public OrvellaWorld {
public:
    RecordingSoundWorld() : OrvellaWorld(nullptr, true) {}
    ~RecordingSoundWorld() override {
        for (StreamSource* stream : taken)
            destroy_stream_source(stream, default_allocator());
    }

    u32 trigger_event(u32, u32 source, StreamSource* stream, i32) override {
        streams.push_back(stream);
        if (stream && take) {
            stream->set_owner_tag(0);
            taken.push_back(stream);
        }
        return source + 1000;
    }

    // The audio the stream has queued, block by block, and whether it ended.
    static std::string drain(StreamSource* stream, bool& ended) {
        std::string audio;
        ended = false;
        for (;;) {
            StreamBuffer buffer = stream->next_buffer();
            if (buffer.finished)
                ended = true;
            if (!buffer.block)
                return audio;
            const auto* record = static_cast<const SoundRecord*>(buffer.block);
            audio.append(reinterpret_cast<const char*>(record->audio()), record->audio_size);
        }
    }

    bool take = true;
    std::vector<StreamSource*> streams;
    std::vector<StreamSource*> taken;
};

// The decoder's memory and the file queue movies stream through.
struct BinkMemory {
    BinkMemory() {
        init_bink_allocator();
        create_file_queue(default_allocator(), registry);
    }
    ~BinkMemory() {
        destroy_file_queue(default_allocator());
        shutdown_bink_allocator();
    }
    ThreadRegistry registry{"main"};
};

// What the render thread saw of the luma texture while it ran each frame's update: the plane's
// first byte, read at that moment. When gated, the render thread runs one render context each
// time the main thread waits for it (and so pumps the window's messages), so it lags the main
// thread as far as the player lets it.
struct SeenFrames final : public RenderWindow {
    void watch(test::RecordingRenderDevice& device) {
        device.on_dispatch = [this](RenderContext& context) {
            {
                std::unique_lock<std::mutex> hold(lock);
                opened.wait(hold, [this] { return passes > 0 || !gated; });
                if (passes > 0)
                    --passes;
            }
            CommandBuffer& commands = context.commands();
            commands.rewind();
            CommandRecord record;
            while (commands.next_record(record)) {
                if (record.kind != render_command_update_texture)
                    continue;
                u32 width;
                std::memcpy(&width, record.payload + 20, 4);
                u64 pointer;
                std::memcpy(&pointer, record.payload + 44, 8);
                if (width == 20) {
                    std::lock_guard<std::mutex> hold(lock);
                    luma.push_back(*reinterpret_cast<const u8*>(uintptr_t(pointer)));
                }
            }
        };
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<int> out(luma.begin(), luma.end());
        luma.clear();
        return out;
    }
    void set_gated(bool value) {
        std::lock_guard<std::mutex> hold(lock);
        gated = value;
        opened.notify_all();
    }

    window::WindowHandle handle() const override { return window::no_window; }
    bool is_main() const override { return false; }
    void take_focus() override {}
    void set_display(bool, i32, i32) override {}
    void pump_messages() override {
        std::lock_guard<std::mutex> hold(lock);
        ++passes;
        opened.notify_all();
    }
    void set_resize_listener(WindowResizeListener*) override {}

    std::mutex lock;
    std::condition_variable opened;
    bool gated = false;
    u32 passes = 0;
    std::vector<u8> luma;
};

class VideoPlayerTest : public testing::Test, protected test::RecordedRender {
protected:
    VideoPlayerTest() {
        seen.watch(*device);
        std::string movie = data_writer::movie_file(numbered_movie(4));
        resources.add_with_stream("bik", "movies/numbers", movie.substr(0, 48), movie);
    }
    ~VideoPlayerTest() override {
        render->flush();
        device->on_dispatch = nullptr;
    }

    BinkVideoPlayer* create(const char* name = "movies/numbers") {
        return static_cast<BinkVideoPlayer*>(VideoPlayer::create(
            allocator, resources.manager(), IdHash64(name).id, render.get(), &pool.jobs));
    }
    void destroy(VideoPlayer* player) { VideoPlayer::destroy(allocator, player, render.get()); }

    // The luma value the player's texture 0 points at: 10 x the frame number.
    static int shown(VideoPlayer* player) {
        auto* texture = static_cast<RenderTexture*>(player->frame_texture(0));
        return *reinterpret_cast<const u8*>(uintptr_t(texture->data[0]));
    }

    BinkMemory memory;
    SeenFrames seen;
    test::MemoryResources resources;
    Allocator& allocator = default_allocator();
};

TEST_F(VideoPlayerTest, TheFirstFrameShowsAtOnceAndTheNextOnceItsTimeHasCome) {
    BinkVideoPlayer* player = create();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->number_of_frames(), 4u);
    EXPECT_EQ(player->current_frame(), 1u);
    EXPECT_EQ(shown(player), 10);
    player->update(0.05f, render.get());
    EXPECT_EQ(player->current_frame(), 1u) << "half a frame's time";
    player->update(0.05f, render.get());
    EXPECT_EQ(player->current_frame(), 2u);
    EXPECT_EQ(shown(player), 20);

    // Speed 2: a frame every 0.05 s.
    player->set_playback_speed(2.0f);
    player->update(0.05f, render.get());
    EXPECT_EQ(player->current_frame(), 3u);
    // Speed 0 holds the frame however long the steps.
    player->set_playback_speed(0.0f);
    for (int i = 0; i < 5; ++i)
        player->update(1.0f, render.get());
    EXPECT_EQ(player->current_frame(), 3u);
    // A long step shows the next frame, never two.
    player->set_playback_speed(2.0f);
    player->update(1.0f, render.get());
    EXPECT_EQ(player->current_frame(), 4u);
    destroy(player);
}

TEST_F(VideoPlayerTest, LoopingMoviesCountLoopsAndOthersStayOnTheirLastFrame) {
    BinkVideoPlayer* looping = create();
    BinkVideoPlayer* once = create();
    ASSERT_NE(looping, nullptr);
    ASSERT_NE(once, nullptr);
    once->set_loop(false);
    RecordingSoundWorld sound;
    sound.take = false;
    ASSERT_EQ(once->trigger_sound_event(&sound, 1, 0), 1000u);
    std::vector<int> looping_frames;
    std::vector<int> once_frames;
    bool ended = false;
    for (int i = 0; i < 10; ++i) {
        looping->update(0.1f, render.get());
        once->update(0.1f, render.get());
        looping_frames.push_back(int(looping->current_frame()));
        once_frames.push_back(int(once->current_frame()));
        if (i == 2) {
            EXPECT_EQ(RecordingSoundWorld::drain(sound.streams[0], ended).size(), 4u * 1600)
                << "the first frame's audio at the event, then one frame's an update";
            EXPECT_FALSE(ended);
        }
    }
    // Frame 4's index wraps to 0, so the loop starts again at the very next update.
    EXPECT_EQ(looping_frames, (std::vector<int>{2, 3, 4, 1, 2, 3, 4, 1, 2, 3}));
    EXPECT_EQ(looping->times_looped(), 2u);
    EXPECT_EQ(once_frames, (std::vector<int>{2, 3, 4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(once->times_looped(), 0u);
    EXPECT_EQ(shown(once), 40);
    RecordingSoundWorld::drain(sound.streams[0], ended);
    EXPECT_TRUE(ended) << "the feed hears the end once the last frame has been shown";
    destroy(looping);
    destroy(once);
}

TEST_F(VideoPlayerTest, TexturesAreThreePlanesInTheLayoutOfFormatOne) {
    BinkVideoPlayer* player = create();
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->frame_format(), 1);
    EXPECT_TRUE(player->has_audio());
    struct Case {
        i32 plane;
        u32 texture;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 0}, Case{-1, 0}}) {
        auto* texture = static_cast<RenderTexture*>(player->frame_texture(c.plane));
        auto* expected = static_cast<RenderTexture*>(player->frame_texture(i32(c.texture)));
        EXPECT_EQ(texture, expected) << c.plane;
    }
    u8 values[3];
    for (u32 i = 0; i < 3; ++i) {
        auto* texture = static_cast<RenderTexture*>(player->frame_texture(i32(i)));
        EXPECT_EQ(texture->pixel_format, 19u);
        EXPECT_EQ(texture->width, i ? 10u : 20u);
        EXPECT_EQ(texture->height, i ? 5u : 10u);
        EXPECT_EQ(texture->reserved, 1u);
        EXPECT_EQ(texture->depth, 1u);
        EXPECT_EQ(texture->mip_levels, 1u);
        EXPECT_NE(texture->handle, no_render_handle);
        ASSERT_EQ(texture->data.size(), 1u);
        values[i] = *reinterpret_cast<const u8*>(uintptr_t(texture->data[0]));
    }
    // Texture 1 shows the third plane record (Cb), texture 2 the second (Cr).
    EXPECT_EQ(values[0], 10);
    EXPECT_EQ(values[1], 200);
    EXPECT_EQ(values[2], 100);
    destroy(player);
}

TEST_F(VideoPlayerTest, AnEventStartedBeforeTheFirstUpdateGetsTheFirstFramesAudio) {
    Movie movie = numbered_movie(4);
    BinkVideoPlayer* player = create();
    ASSERT_NE(player, nullptr);
    RecordingSoundWorld sound;
    EXPECT_EQ(player->trigger_sound_event(&sound, 5, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_TRUE(sound.streams.empty()) << "no source: no event";
    EXPECT_EQ(player->trigger_sound_event(&sound, 5, 3), 1003u);
    ASSERT_EQ(sound.streams.size(), 1u);
    ASSERT_NE(sound.streams[0], nullptr);
    player->update(0.1f, render.get());
    bool ended = false;
    EXPECT_EQ(RecordingSoundWorld::drain(sound.streams[0], ended),
              data_writer::frame_audio(movie, 0) + data_writer::frame_audio(movie, 1));
    // The event took the feed: a second event gets none of it.
    EXPECT_EQ(player->trigger_sound_event(&sound, 5, 3), 1003u);
    EXPECT_EQ(sound.streams[1], nullptr);
    destroy(player);
    EXPECT_TRUE(RecordingSoundWorld::drain(sound.streams[0], ended).empty());
    EXPECT_TRUE(ended) << "a player that goes ends the stream it gave away";
}

TEST_F(VideoPlayerTest, TheRenderThreadReadsEachFrameBeforeItsPlanesAreWrittenAgain) {
    u32 swap_chain = render->add_window(&seen, false);
    seen.set_gated(true);
    BinkVideoPlayer* first = create();
    BinkVideoPlayer* second = create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    second->set_playback_speed(0.5f);
    for (int i = 0; i < 12; ++i) {
        first->update(0.1f, render.get());
        second->update(0.1f, render.get());
    }
    render->flush();
    // Every texture update the render thread ran saw the frame that was shown with it: the
    // decoder never wrote a plane the render thread had still to read.
    // The opens show frame 1 each; then the first shows a frame every update and loops after
    // frame 4, the second (at half speed) every other update, and at once after its frame 4.
    std::vector<int> expected = {10, 10};
    int first_frames[12] = {2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1};
    int second_frames[12] = {0, 2, 0, 3, 0, 4, 1, 0, 2, 0, 3, 0};
    for (int i = 0; i < 12; ++i) {
        expected.push_back(10 * first_frames[i]);
        if (second_frames[i])
            expected.push_back(10 * second_frames[i]);
    }
    EXPECT_EQ(seen.take(), expected);
    seen.set_gated(false);

    destroy(first);
    EXPECT_EQ(second->current_frame(), 3u);
    second->update(0.2f, render.get());
    EXPECT_EQ(second->current_frame(), 4u) << "the other player's end leaves this one decoding";
    destroy(second);
    render->remove_window(&seen, swap_chain);
}

// A movie with audio gets a feed of half a megabyte at open; a player whose feed no event took
// frees it when it goes. Rounds of players (the first fills the caches that stay) leave the
// default allocator, which the feed comes from, where they found it, give or take what other
// threads hold for a moment: far less than one feed.
TEST_F(VideoPlayerTest, PlayersLeaveNoAudioFeedBehind) {
    RecordingSoundWorld sound;
    sound.take = false;
    auto round = [&](bool event) {
        BinkVideoPlayer* player = create();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(player->has_audio());
        if (event) {
            EXPECT_EQ(player->trigger_sound_event(&sound, 5, 3), 1003u);
        }
        player->update(0.1f, render.get());
        destroy(player);
        render->flush();
    };
    round(false);
    i64 before = i64(default_allocator().total_allocated());
    for (bool event : {false, true, false, true})
        round(event);
    EXPECT_LT(i64(default_allocator().total_allocated()) - before, 64 * 1024);
}

TEST_F(VideoPlayerTest, DestroyReleasesTheTexturesOnTheRenderThreadFirst) {
    BinkVideoPlayer* player = create();
    ASSERT_NE(player, nullptr);
    u32 handles[3];
    for (u32 i = 0; i < 3; ++i)
        handles[i] = player->frame_texture(i32(i))->handle;
    device->take();
    destroy(player);
    std::vector<std::string> destroyed = device->calls_starting({"destroy_texture"});
    ASSERT_EQ(destroyed.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "destroy_texture 0x%08x", handles[i]);
        EXPECT_EQ(destroyed[i], text);
    }
}

TEST_F(VideoPlayerTest, AMovieThatCannotBeOpenedGivesNoPlayer) {
    resources.add_with_stream("bik", "movies/broken", "", "not a movie at all");
    EXPECT_EQ(create("movies/broken"), nullptr);
    EXPECT_EQ(create("movies/absent"), nullptr);
}

} // namespace
} // namespace korvalin
