/*
 * Opens the default XAudio2 device and builds the graph that sounds play through: an engine, a
 * mastering voice and a reverb submix, plus the 3D audio handle. initialize comes first, since the
 * voice factories return null without an engine or once lost is set. What the factories hand out
 * goes back through destroy_voice, which returns the memory to the output's own allocator.
 * shutdown takes the graph down and clears the pointers that the other methods test.
 * list_sound_devices stands apart and works on a short-lived engine of its own.
 */
#include "sound/sound_output.h"

#include "foundation/memory/memory_globals.h"
#include "platform/xaudio2/reverb.h"
#include "sound/sound_voice.h"

namespace korvalin {

namespace {

constexpr f32 speed_of_sound = 343.5f;

} // namespace

void list_sound_devices(void (*add)(const SoundDevice& device, void* context), void* context) {
    using namespace xaudio2;
    Engine* engine = nullptr;
    if (failed(create_engine(&engine)) || !engine)
        return;
    u32 count = 0;
    // When either call fails, count stays 0, so the loop is skipped and the release below is still
    // reached.
    if (!failed(engine->initialize(0, any_processor)) && !failed(engine->get_device_count(&count))) {
        for (u32 i = 0; i < count; ++i) {
            DeviceDetails details;
            // One unreadable device is passed over and the rest are still listed, so add may be
            // called fewer than count times.
            if (failed(engine->get_device_details(i, &details)))
                continue;
            add({details.display_name, details.output_format.format.samples_per_sec,
                 details.output_format.format.channels, details.output_format.channel_mask},
                context);
        }
    }
    engine->release();
}

SoundOutput::SoundOutput(const char*) : allocator("sound_world", default_allocator()) {}

SoundOutput::~SoundOutput() {
    shutdown();
}

bool SoundOutput::initialize() {
    using namespace xaudio2;
    if (failed(create_engine(&engine)) || !engine)
        return false;
    if (failed(engine->initialize(0, any_processor))) {
        // Released and cleared here because shutdown would otherwise call stop_engine on an engine
        // that never initialised. Later failures leave their objects in the members for shutdown
        // to release.
        engine->release();
        engine = nullptr;
        return false;
    }
    // The first rate that yields a voice wins, and the reverb submix is then created at the same
    // rate.
    for (u32 rate : {44100u, 48000u}) {
        if (!failed(engine->create_mastering_voice(&mastering_voice, default_channels, rate)) &&
            mastering_voice) {
            sample_rate = rate;
            break;
        }
    }
    if (!mastering_voice)
        return false;
    create_reverb_effect(&reverb_effect);

    DeviceDetails details;
    if (!failed(engine->get_device_details(0, &details)))
        layout.set_from_device(details.output_format.format.channels,
                               details.output_format.channel_mask);

    EffectDescriptor reverb{reverb_effect, true, 1};
    EffectChain chain{1, &reverb};
    if (failed(engine->create_submix_voice(&reverb_voice, 1, sample_rate, 0, 0, nullptr, &chain)) ||
        !reverb_voice)
        return false;
    ReverbParameters native;
    // The preset is in I3DL2 terms, while the effect takes native parameters, hence the
    // conversion. Index 0 is the only effect in the chain.
    reverb_convert_i3dl2_to_native(i3dl2_preset_default, &native);
    if (failed(reverb_voice->set_effect_parameters(0, &native, sizeof native, commit_now)))
        return false;

    x3daudio_initialize(details.output_format.channel_mask, speed_of_sound, x3d_handle);
    lost.store(0);
    return true;
}

void SoundOutput::set_reverb(const xaudio2::ReverbI3DL2Parameters& setting) {
    if (!reverb_voice)
        return;
    xaudio2::ReverbParameters native;
    xaudio2::reverb_convert_i3dl2_to_native(setting, &native);
    reverb_voice->set_effect_parameters(0, &native, sizeof native, xaudio2::commit_now);
}

SoundVoice* SoundOutput::create_memory_voice(const SoundRecord& record, bool loop, bool reverb) {
    if (lost.load() || !engine)
        return nullptr;
    SoundVoice* voice = make_object<SoundVoice>(allocator, *this, record.frames);
    // A null from make_object skips this block and is returned as it is.
    if (voice && !voice->create_memory(record, loop, reverb)) {
        delete_object(allocator, voice);
        return nullptr;
    }
    return voice;
}

SoundVoice* SoundOutput::create_stream_voice(const xaudio2::WaveFormat& format, u32 length,
                                             bool reverb) {
    if (lost.load() || !engine)
        return nullptr;
    SoundVoice* voice = make_object<SoundVoice>(allocator, *this, length);
    if (voice && !voice->create_stream(format, reverb)) {
        delete_object(allocator, voice);
        return nullptr;
    }
    return voice;
}

void SoundOutput::destroy_voice(SoundVoice* voice) {
    if (!voice)
        return;
    voice->destroy();
    delete_object(allocator, voice);
}

bool SoundOutput::paced_by_frames() const {
    return engine && engine->device_paced_by_caller();
}

void SoundOutput::advance(f32 seconds) {
    if (engine)
        engine->advance_device(seconds);
}

// Goes from the users to the used: the submix feeds the mastering voice, both belong to the
// engine, and the effect is released after the voice that runs it. Clearing the pointers makes a
// second call, such as the destructor's after an explicit shutdown, do nothing.
void SoundOutput::shutdown() {
    if (reverb_voice)
        reverb_voice->destroy_voice();
    if (mastering_voice)
        mastering_voice->destroy_voice();
    if (engine) {
        engine->stop_engine();
        engine->release();
    }
    if (reverb_effect)
        reverb_effect->release();
    reverb_voice = nullptr;
    mastering_voice = nullptr;
    engine = nullptr;
    reverb_effect = nullptr;
}

} // namespace korvalin
