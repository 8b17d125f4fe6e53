/*
 * Puts a silent sound system in place of the real one by way of the global sound_system_maker. The
 * recorder's constructor stores itself in installed and sets the maker; systems built through the
 * maker then look installed up whenever they are updated or asked about pacing. They keep no
 * pointer to the recorder, so one that outlives it finds null and does nothing. installed has no
 * lock, which is why all of this belongs on one thread.
 */
#include "tests/support/doubles/recording_sound_system.h"

#include "foundation/memory/allocator.h"
#include "sound/orvella_sound_system.h"

#include <gtest/gtest.h>

namespace korvalin::test {

namespace {

SoundSystemRecorder* installed = nullptr;

// Records its updates; every other operation answers as a system without a project would.
class RecordingSoundSystem final : public SoundSystem {
public:
    void update(f32 dt) override {
        if (!installed)
            return;
        // The callback runs before the time is stored: during the third update it sees two entries
        // in updates.
        if (installed->on_update)
            installed->on_update();
        installed->updates.push_back(dt);
    }
    void refresh_banks() override {}
    u32 create_sound_space() override { return no_index; }
    void destroy_sound_space(u32) override {}
    void stop_all(u32) override {}
    void pause_all(u32, f32) override {}
    void resume_all(u32, f32) override {}
    void set_listener_pose(u32, u32, const SoundPose&) override {}
    void set_listener_mode(u32, u32, u32) override {}
    void set_listener_size(u32, u32, const Vector3&) override {}
    void set_listener_mask(u32, u32) override {}
    bool has_environment(u32) override { return false; }
    void set_environment(u32, u32) override {}
    void blend_environments(u32, u32, const u32*, const f32*) override {}
    u32 create_source(u32) override { return no_index; }
    void destroy_source(u32) override {}
    void stop_source_bound(u32) override {}
    void set_source_pose(u32, const SoundPose&) override {}
    void clear_source_pose(u32) override {}
    bool is_source_active(u32) override { return false; }
    u32 trigger_event(u32, u32, StreamSource*, i32) override { return no_index; }
    bool has_event(u32) override { return false; }
    bool is_playing(u32) override { return false; }
    void stop(u32) override {}
    void set_finished_callback(u32, u32, const FinishedCallback&) override {}
    void pause(u32, f32) override {}
    void resume(u32, f32) override {}
    void set_bus_volume(u32, f32) override {}
    f32 bus_volume(u32) override { return -1.0f; }
    void set_bus_pitch(u32, f32) override {}
    void set_bus_reverb_volume(u32, f32) override {}
    void set_bus_speaker_volume(u32, u32, f32) override {}
    void set_parameter_bits(u32, u32, u32) override {}
    void set_parameter(u32, u32, f32) override {}
    SoundOutput* output() override { return nullptr; }
    // Read afresh on every call, so a test can change the flag while the system runs. Without a
    // recorder the answer is false.
    bool paced_by_frames() override { return installed && installed->paced_by_frames; }
    const SpeakerLayout* speaker_layout() override { return nullptr; }
    void request_device_reset() override {}
    void forget_bank(const void*) override {}
};

SoundSystem* make_recording_sound_system(Allocator& allocator) {
    return make_object<RecordingSoundSystem>(allocator);
}

} // namespace

SoundSystemRecorder::SoundSystemRecorder() {
    // EXPECT_EQ marks the test as failed but does not stop it, so a second recorder still takes
    // over the lines below.
    EXPECT_EQ(installed, nullptr) << "one sound system recorder at a time";
    installed = this;
    sound_system_maker = &make_recording_sound_system;
}

// Sets the maker to null rather than to an earlier value. Systems already built are not destroyed
// here; their owner does that.
SoundSystemRecorder::~SoundSystemRecorder() {
    sound_system_maker = nullptr;
    installed = nullptr;
}

} // namespace korvalin::test
