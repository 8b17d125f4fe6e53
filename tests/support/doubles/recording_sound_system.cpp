#include "tests/support/doubles/recording_sound_system.h"

#include "foundation/memory/allocator.h"
#include "foundation/seam_trace.h"
#include "sound/orvella_sound_system.h"

#include <gtest/gtest.h>

namespace korvalin::test {

namespace {

SoundSystemRecorder* installed = nullptr;

class RecordingSoundSystem final : public SoundSystem {
public:
    void update(f32 dt) override {
        seam_trace("SoundSystem::update");
        if (installed)
            installed->updates.push_back(dt);
    }
};

SoundSystem* make_recording_sound_system(Allocator& allocator) {
    return make_object<RecordingSoundSystem>(allocator);
}

} // namespace

SoundSystemRecorder::SoundSystemRecorder() {
    EXPECT_EQ(installed, nullptr) << "one sound system recorder at a time";
    installed = this;
    sound_system_maker = &make_recording_sound_system;
}

SoundSystemRecorder::~SoundSystemRecorder() {
    sound_system_maker = nullptr;
    installed = nullptr;
}

} // namespace korvalin::test
