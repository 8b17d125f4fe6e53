/*
 * Exercises the engine against a simulated output device: calls in the right and the wrong order,
 * injected faults, voice lifetime, and the conversion of room settings into the reverb's native
 * parameters. A test describes the hardware in a TestDevice, passes it to start or
 * install_test_device, and later reads from test_device_activity what the engine did with it.
 * Order matters throughout: the engine is initialized first, then a mastering voice opens the
 * device, and then submixes that send to that voice can be made. Teardown runs the other way, and
 * the close and reference counts show who still holds what.
 */
#include "platform/xaudio2/reverb.h"
#include "platform/xaudio2/test_device.h"
#include "platform/xaudio2/xaudio2.h"
#include "tests/platform_xaudio2/test_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace korvalin::xaudio2 {
namespace {

TEST_F(TestEngine, DevicesWithoutAMaskGetTheStandardOneForTheirChannelCount) {
    struct Case {
        uint32_t channels;
        uint32_t mask;
    };
    // Each nonzero mask has as many bits set as there are channels: 0x60F has two in the 6 and
    // four in the F, which makes six. Nine channels have no standard mask, so the expected value
    // is 0 rather than a guess.
    const Case cases[] = {{1, 0x4},   {2, 0x3},   {3, 0xB},   {4, 0x33}, {5, 0x3B},
                          {6, 0x60F}, {7, 0x70F}, {8, 0x63F}, {9, 0x0}};
    for (const Case& c : cases) {
        TestDevice device;
        device.channels = c.channels;
        install_test_device(&device);
        // Every case gets an engine of its own, released at the end of the pass, because the
        // device is a local that goes out of scope there.
        Engine* made = nullptr;
        ASSERT_EQ(create_engine(&made), ok);
        ASSERT_EQ(made->initialize(), ok);
        uint32_t count = 0;
        ASSERT_EQ(made->get_device_count(&count), ok);
        ASSERT_EQ(count, 1u);
        DeviceDetails details;
        ASSERT_EQ(made->get_device_details(0, &details), ok);
        EXPECT_EQ(details.output_format.format.channels, c.channels);
        EXPECT_EQ(details.output_format.channel_mask, c.mask) << c.channels << " channels";
        EXPECT_EQ(details.role, global_default_device);
        EXPECT_STREQ(details.display_name, "Test speakers");
        made->release();
    }
}

TEST_F(TestEngine, RenderGivesSilenceOfTheMasteringVoicesLengthAndChannels) {
    TestDevice device;
    device.channels = 6;
    start(device);
    ASSERT_NE(master(), nullptr);
    // Frames across quantum boundaries (441 frames at 44100 Hz), and nothing past them.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The extra 6 samples are one guard frame. NaN compares unequal to everything, so a sample
    // that render skips fails the check for 0.0, and a guard sample it overwrites stops being NaN.
    // The 1000 frames take two whole quanta and 118 frames of a third.
    std::vector<float> out(1000 * 6 + 6, nan);
    engine->render(out.data(), 1000);
    for (size_t i = 0; i < 1000 * 6; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    for (size_t i = 1000 * 6; i < out.size(); ++i)
        EXPECT_TRUE(std::isnan(out[i]));
    EXPECT_EQ(test_device_activity().channels, 6u);
    EXPECT_EQ(test_device_activity().rate, 44100u);
}

TEST_F(TestEngine, MasteringVoicesNeverExceedEightChannels) {
    TestDevice device;
    device.channels = 12;
    device.channel_mask = 0xFFF;
    start(device);
    MasteringVoice* voice = nullptr;
    // An explicit request for 9 channels is an error, while the default on a 12 channel device is
    // cut to 8 instead of failing.
    EXPECT_EQ(engine->create_mastering_voice(&voice, 9, 44100), error_invalid_arg);
    voice = master();
    ASSERT_NE(voice, nullptr);
    VoiceDetails details;
    voice->get_voice_details(&details);
    EXPECT_EQ(details.input_channels, 8u);
    EXPECT_EQ(details.input_sample_rate, 44100u);
}

TEST_F(TestEngine, ARefusedRateFailsAndAnotherOpens) {
    TestDevice device;
    device.refused_rates = {44100};
    start(device);
    MasteringVoice* voice = nullptr;
    EXPECT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100),
              error_unsupported_format);
    EXPECT_EQ(voice, nullptr);
    // The refused attempt leaves no mastering voice behind. If it did, this call would fail as a
    // second one.
    EXPECT_EQ(engine->create_mastering_voice(&voice, default_channels, 48000), ok);
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(test_device_activity().rate, 48000u);
}

TEST_F(TestEngine, CallsTheStateDoesNotAllowFail) {
    TestDevice device;
    install_test_device(&device);
    ASSERT_EQ(create_engine(&engine), ok);
    uint32_t count = 0;
    MasteringVoice* voice = nullptr;
    EXPECT_EQ(engine->get_device_count(&count), error_invalid_call);
    EXPECT_EQ(engine->create_mastering_voice(&voice), error_invalid_call);
    // A rejected argument leaves the engine uninitialized, which is why the next initialize still
    // succeeds and the one after it fails.
    EXPECT_EQ(engine->initialize(1), error_invalid_arg);
    ASSERT_EQ(engine->initialize(), ok);
    EXPECT_EQ(engine->initialize(), error_invalid_call);

    SubmixVoice* submix = nullptr;
    EXPECT_EQ(engine->create_submix_voice(&submix, 1, 44100), error_invalid_call)
        << "no mastering voice to send to";
    ASSERT_NE(master(), nullptr);
    EXPECT_EQ(engine->create_mastering_voice(&voice), error_invalid_call) << "a second one";
    EXPECT_EQ(engine->create_submix_voice(&submix, 9, 44100), error_invalid_arg);
    EXPECT_EQ(engine->create_submix_voice(&submix, 1, 48000), error_invalid_arg)
        << "submixes run at the mastering rate";

    SubmixVoice* late = nullptr;
    // The last argument is the processing stage. A submix may send to a later stage but not to its
    // own, so a stage 1 voice is refused as a sender to this one and a stage 0 voice is accepted.
    ASSERT_EQ(engine->create_submix_voice(&late, 2, 44100, 0, 1), ok);
    SendDescriptor to_late{0, late};
    VoiceSends sends{1, &to_late};
    EXPECT_EQ(engine->create_submix_voice(&submix, 2, 44100, 0, 1, &sends), error_invalid_call)
        << "a send to a voice of the same stage";
    EXPECT_EQ(engine->create_submix_voice(&submix, 2, 44100, 0, 0, &sends), ok);
}

TEST_F(TestEngine, WithoutADeviceTheMasteringVoiceFails) {
    TestDevice device;
    device.present = false;
    start(device);
    // Starting from 7 proves that the call writes the zero itself.
    uint32_t count = 7;
    ASSERT_EQ(engine->get_device_count(&count), ok);
    EXPECT_EQ(count, 0u);
    DeviceDetails details;
    EXPECT_EQ(engine->get_device_details(0, &details), error_not_found);
    MasteringVoice* voice = nullptr;
    EXPECT_EQ(engine->create_mastering_voice(&voice, default_channels, 44100), error_not_found);
    // The failure comes before the device is touched: nothing was opened, so nothing needs
    // closing.
    EXPECT_EQ(test_device_activity().opens, 0u);
}

TEST_F(TestEngine, InjectedFaultsFailTheirCreation) {
    TestDevice device;
    device.fail_engine_creation = true;
    install_test_device(&device);
    EXPECT_EQ(create_engine(&engine), error_fail);
    EXPECT_EQ(engine, nullptr);

    // Resetting the whole description clears the previous fault, so the next failure can come from
    // the newly set one alone.
    device = {};
    device.fail_initialize = true;
    install_test_device(&device);
    ASSERT_EQ(create_engine(&engine), ok);
    EXPECT_EQ(engine->initialize(), error_fail);
    // An engine whose initialize failed still exists and has to be released; the one whose
    // creation failed left the pointer null.
    engine->release();
    engine = nullptr;

    device = {};
    device.fail_submix_voice = true;
    device.fail_effect_parameters = true;
    start(device);
    ASSERT_NE(master(), nullptr);
    SubmixVoice* submix = nullptr;
    EXPECT_EQ(engine->create_submix_voice(&submix, 1, 44100), error_fail);
    EXPECT_EQ(submix, nullptr);
}

// A submix with the reverb, as the sound output builds it.
SubmixVoice* reverb_submix(Engine& engine, Effect* reverb, uint32_t rate = 44100) {
    // The descriptor and chain live until this function returns, while the voice goes on. EXPECT
    // is used because ASSERT needs a function returning void; callers check for null themselves.
    EffectDescriptor descriptor{reverb, true, 1};
    EffectChain chain{1, &descriptor};
    SubmixVoice* voice = nullptr;
    EXPECT_EQ(engine.create_submix_voice(&voice, 1, rate, 0, 0, nullptr, &chain), ok);
    return voice;
}

TEST_F(TestEngine, TheReverbKeepsValidParametersAndRefusesOthers) {
    start();
    ASSERT_NE(master(), nullptr);
    Effect* reverb = nullptr;
    ASSERT_EQ(create_reverb_effect(&reverb), ok);
    SubmixVoice* voice = reverb_submix(*engine, reverb);
    ASSERT_NE(voice, nullptr);

    ReverbParameters native;
    reverb_convert_i3dl2_to_native(i3dl2_preset_default, &native);
    ASSERT_EQ(voice->set_effect_parameters(0, &native, sizeof native), ok);
    // Starts zeroed, so the bytes can match native only if the call filled them in.
    ReverbParameters read{};
    ASSERT_EQ(voice->get_effect_parameters(0, &read, sizeof read), ok);
    EXPECT_EQ(std::memcmp(&read, &native, sizeof read), 0);

    ReverbParameters wrong = native;
    // The room filter gain ends at 0, the value the conversion test sees for a setting that is too
    // high.
    wrong.room_filter_main = 3.0f;
    EXPECT_EQ(voice->set_effect_parameters(0, &wrong, sizeof wrong), error_invalid_arg);
    EXPECT_EQ(voice->set_effect_parameters(0, &native, 40), error_invalid_arg);
    EXPECT_EQ(voice->set_effect_parameters(1, &native, sizeof native), error_invalid_arg);
    // None of the three refused calls, with a bad value, a short size or an effect index past the
    // chain, may have changed the stored parameters.
    ASSERT_EQ(voice->get_effect_parameters(0, &read, sizeof read), ok);
    EXPECT_EQ(read.room_filter_main, native.room_filter_main);

    // Three channels are more than the reverb takes.
    EffectDescriptor wide{reverb, true, 3};
    EffectChain chain{1, &wide};
    SubmixVoice* refused = nullptr;
    EXPECT_EQ(engine->create_submix_voice(&refused, 3, 44100, 0, 0, nullptr, &chain),
              error_invalid_arg);
    // Kept until here because the refused chain above still had to name a live effect.
    reverb->release();
}

TEST_F(TestEngine, AnInjectedParameterFaultFailsTheCall) {
    TestDevice device;
    device.fail_effect_parameters = true;
    start(device);
    ASSERT_NE(master(), nullptr);
    Effect* reverb = nullptr;
    ASSERT_EQ(create_reverb_effect(&reverb), ok);
    // Creation still succeeds with this fault set; it strikes when parameters are sent.
    SubmixVoice* voice = reverb_submix(*engine, reverb);
    reverb->release();
    ReverbParameters native;
    reverb_convert_i3dl2_to_native(i3dl2_preset_default, &native);
    EXPECT_EQ(voice->set_effect_parameters(0, &native, sizeof native), error_fail);
}

TEST_F(TestEngine, DestroyingVoicesKeepsADestinationAndClosesTheDeviceWithTheMaster) {
    start();
    MasteringVoice* voice = master();
    Effect* reverb = nullptr;
    ASSERT_EQ(create_reverb_effect(&reverb), ok);
    SubmixVoice* submix = reverb_submix(*engine, reverb);
    reverb->release(); // the voice holds its own reference

    // With a sender left, the call has no effect on the device. The same call succeeds further
    // down, once the submix is gone.
    voice->destroy_voice(); // the submix still sends to it
    EXPECT_EQ(test_device_activity().closes, 0u);
    // Filled with 1.0 so that silence has to be written, not just left in place.
    std::vector<float> out(441 * 2, 1.0f);
    engine->render(out.data(), 441);
    EXPECT_EQ(out[0], 0.0f);

    submix->destroy_voice();
    voice->destroy_voice();
    EXPECT_EQ(test_device_activity().closes, 1u);
    // A closed device can be opened again by the same engine, here at another rate, which makes
    // the second open.
    MasteringVoice* again = master(48000);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(test_device_activity().opens, 2u);
}

TEST_F(TestEngine, ReleasingTheEngineFreesTheVoicesStillAttached) {
    start();
    ASSERT_NE(master(), nullptr);
    Effect* reverb = nullptr;
    ASSERT_EQ(create_reverb_effect(&reverb), ok);
    ASSERT_NE(reverb_submix(*engine, reverb), nullptr);
    // The count rises from 2 to 3 here and falls back to 2 on the next line. Releasing the engine
    // drops the voice's share, which leaves 1, so the last release returns 0.
    EXPECT_EQ(reverb->add_ref(), 3u); // ours, the voice's, this one
    reverb->release();
    engine->release(); // the address sanitizer reports what it would leak
    engine = nullptr;
    EXPECT_EQ(test_device_activity().closes, 1u);
    EXPECT_EQ(reverb->release(), 0u);
}

TEST_F(TestEngine, AStoppedEngineRendersSilenceUntilStarted) {
    start();
    ASSERT_NE(master(), nullptr);
    engine->stop_engine();
    // No source is playing, so the point is that a stopped engine still overwrites the caller's
    // buffer instead of leaving the 1.0 values there.
    std::vector<float> out(441 * 2, 1.0f);
    engine->render(out.data(), 441);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(engine->start_engine(), ok);
}

TEST(ReverbConversion, MapsTheRoomModelIntoTheNativeRanges) {
    ReverbParameters native;
    reverb_convert_i3dl2_to_native(i3dl2_preset_default, &native);
    EXPECT_EQ(native.wet_dry_mix, 100.0f);
    EXPECT_EQ(native.room_filter_main, -100.0f);
    EXPECT_EQ(native.room_filter_hf, 0.0f);
    EXPECT_EQ(native.reflections_gain, -100.0f);
    EXPECT_EQ(native.reverb_gain, -100.0f);
    EXPECT_EQ(native.reflections_delay, 20u);
    EXPECT_EQ(native.reverb_delay, 40u);
    EXPECT_EQ(native.decay_time, 1.0f);
    EXPECT_EQ(native.early_diffusion, 15u);
    EXPECT_EQ(native.high_eq_gain, 4u);
    EXPECT_EQ(native.high_eq_cutoff, 8u);
    EXPECT_EQ(native.room_filter_freq, 5000.0f);

    // Values beyond the native ranges, and NaN, land inside them.
    ReverbI3DL2Parameters wild = i3dl2_preset_default;
    // Room levels are in hundredths of a decibel: 500 means 5 dB and is cut to 0, and 4000 means
    // 40 dB and is cut to 20. A delay of 1 second is 1000 ms and is cut to 85.
    wild.room = 500;
    wild.reverb = 4000;
    wild.reverb_delay = 1.0f;
    // A NaN fails every ordered comparison, so a plain pair of limit checks would let it through.
    // It has to come out as the shortest decay, 0.1.
    wild.decay_time = std::numeric_limits<float>::quiet_NaN();
    wild.hf_reference = 100000.0f;
    reverb_convert_i3dl2_to_native(wild, &native);
    EXPECT_EQ(native.room_filter_main, 0.0f);
    EXPECT_EQ(native.reverb_gain, 20.0f);
    EXPECT_EQ(native.reverb_delay, 85u);
    EXPECT_EQ(native.decay_time, 0.1f);
    EXPECT_EQ(native.room_filter_freq, 20000.0f);
    EXPECT_EQ(native.high_eq_cutoff, 14u);
}

} // namespace
} // namespace korvalin::xaudio2
