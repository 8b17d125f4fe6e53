// SoundOutput: the connection to the audio device. It holds the audio engine, its mastering
// voice, one reverb submix voice with the reverb effect, and the SpeakerLayout of the device
// (its first member, which scripts read through the sound system).
//
// States: closed (after construction or shutdown), open (after initialize succeeded), lost (open,
// but the default device changed: the lost flag is set from the device listener's thread, and
// the owner shuts the output down and initialises it again in its next update).
//
// Ownership: the sound system builds it from its allocator and deletes it; the voices that play
// through it come from its own "sound_world" allocator. Threads: main thread, except the lost
// flag, which the device listener sets under its owner's lock.
//
// Failure: initialize returns false at the first step that fails, keeping what it made so far;
// the owner then deletes the output (which releases them) and runs without sound.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "platform/xaudio2/reverb.h"
#include "platform/xaudio2/x3daudio.h"
#include "platform/xaudio2/xaudio2.h"
#include "sound/speaker_layout.h"

#include <atomic>

namespace korvalin {

class SoundVoice;
struct SoundRecord;

// An audio device as the audio layer describes it; the name lives only during the call it is
// handed to.
struct SoundDevice {
    const char* name;
    u32 sample_rate;
    u32 channels;
    u32 speaker_mask; // speaker-position bits, front left at bit 0
};

// Hands add every device the audio layer lists, in its order (the default device first), with
// context. Starts an audio engine of its own for the question and opens no device; nothing when
// the engine cannot start. Main thread, before or beside the sound system.
void list_sound_devices(void (*add)(const SoundDevice& device, void* context), void* context);

class SoundOutput {
public:
    // Every output opens the default device; the name is the application's empty text.
    explicit SoundOutput(const char* device_name);
    ~SoundOutput();
    SoundOutput(const SoundOutput&) = delete;
    SoundOutput& operator=(const SoundOutput&) = delete;

    // The engine, a mastering voice at 44100 Hz (else 48000), the layout of device 0, the reverb
    // submix (one channel at the mastering rate) with the default room, and the 3D handle.
    bool initialize();
    // Releases the device objects; the output can be initialised again.
    void shutdown();
    // Whether the device keeps no clock of its own (a WAV file): it plays only as far as
    // advance moves it on, which mixes and writes that much before returning. Nothing happens
    // for a device with a clock, or while closed.
    bool paced_by_frames() const;
    void advance(f32 seconds);
    // The reverb's room from now on; nothing while closed.
    void set_reverb(const xaudio2::ReverbI3DL2Parameters& setting);

    // A voice over a whole record (looped forever when loop is set) or over a stream of the
    // format, sending to the reverb when reverb is set; null while the output is lost or not
    // open, without memory, or for a format the audio layer refuses.
    SoundVoice* create_memory_voice(const SoundRecord& record, bool loop, bool reverb);
    SoundVoice* create_stream_voice(const xaudio2::WaveFormat& format, u32 length, bool reverb);
    // Destroys the voice (without a call to the audio layer while lost) and frees it; nothing
    // for null.
    void destroy_voice(SoundVoice* voice);

    SpeakerLayout layout;
    ProxyAllocator allocator;
    xaudio2::Engine* engine = nullptr;
    xaudio2::MasteringVoice* mastering_voice = nullptr;
    xaudio2::SubmixVoice* reverb_voice = nullptr;
    xaudio2::Effect* reverb_effect = nullptr;
    xaudio2::X3DAudioHandle x3d_handle = {};
    u32 sample_rate = 0; // of the mastering and reverb voices
    std::atomic<u8> lost{0};
};

} // namespace korvalin
