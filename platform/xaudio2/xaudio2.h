// Stands in for XAudio2: the engine object, its mastering voice and submix voices with effect
// chains, the device list, and the software mixer that feeds the device.
//
// What it covers: creating and initialising an engine; listing devices (index 0 is the default
// device) with their output format; one mastering voice per engine (1 to 8 channels, 1000 to
// 200000 Hz, as the device end accepts); submix voices (1 to 8 channels) that send to the
// mastering voice or to submix voices of a later processing stage, each with an effect chain
// whose effects take parameters; destroying voices; stopping and starting the engine; releasing
// it. Source voices and the signal processing of resampling, matrices and filters come later,
// on the same graph (see "Mixing" below).
//
// The device end is picked when the engine is created (create_engine):
// - a test device installed with install_test_device (test_device.h): nothing runs by itself,
//   the test calls Engine::render, and the device can refuse rates or fail a creation;
// - else a WAV file when KORVALIN_SOUND_WAV names one: 16-bit PCM written by the engine's own
//   thread in real time, its header completed when the device closes;
// - else SDL2 audio on the default device, mixed on SDL's callback thread.
// Without a device the mastering voice cannot be created and the caller runs silently.
//
// Mixing: the engine works in quanta of 10 ms (rate / 100 frames). Each quantum clears the input
// of every voice, lets the submix voices run their effect chains in processing-stage order and
// mix their output into the voices they send to, and ends with the mastering voice's buffer,
// which Engine::render hands out (the device's thread, or the test). A send without a matrix of
// its own maps channel i to channel i, and a mono voice to every channel.
//
// Ownership: the caller holds the engine through its reference count (create_engine gives one;
// release drops one; the last release closes the device and frees every voice still attached).
// Voices belong to their engine and end with destroy_voice. Effects are reference counted; a
// voice holds a reference to each effect of its chain until it is destroyed.
//
// Threads: the engine's methods and the voices' may be called from any one thread at a time
// (the sound system's main thread). They take the engine's graph lock, which the mixing thread
// holds for one quantum at a time, so no call waits longer than a quantum. destroy_voice of the
// mastering voice closes the device and returns once no mixing runs.
//
// Failure: every creation returns a result code (failed() is true for errors) and leaves the out
// pointer null; an invalid description is error_invalid_arg or error_invalid_call, as the
// platform reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvalin::xaudio2 {

using Result = int32_t;

constexpr Result ok = 0;
constexpr Result error_fail = int32_t(0x80004005u);
constexpr Result error_invalid_arg = int32_t(0x80070057u);
constexpr Result error_out_of_memory = int32_t(0x8007000Eu);
// No device of that index, or no device at all.
constexpr Result error_not_found = int32_t(0x80070490u);
// The device refuses the sample rate or channel count.
constexpr Result error_unsupported_format = int32_t(0x88890008u);
// A call the engine's state does not allow (before initialize, a second mastering voice, a send
// to a voice of an earlier stage).
constexpr Result error_invalid_call = int32_t(0x88960001u);
constexpr Result error_device_invalidated = int32_t(0x88960004u);

constexpr bool failed(Result result) {
    return result < 0;
}

constexpr uint32_t default_channels = 0;
constexpr uint32_t default_sample_rate = 0;
constexpr uint32_t any_processor = 0xFFFFFFFFu;
constexpr uint32_t commit_now = 0;
constexpr uint32_t max_channels = 8;
constexpr uint32_t min_sample_rate = 1000;
constexpr uint32_t max_sample_rate = 200000;
// Sends that pass through the voice's output filter.
constexpr uint32_t send_use_filter = 0x80;

constexpr uint16_t format_pcm = 1;
constexpr uint16_t format_ieee_float = 3;

// The WAVEFORMATEX layout, field for field.
struct WaveFormat {
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t samples_per_sec = 0;
    uint32_t avg_bytes_per_sec = 0;
    uint16_t block_align = 0;
    uint16_t bits_per_sample = 0;
    uint16_t extra_size = 0;
};

// A wave format with its speaker positions: bit n of channel_mask is speaker position n, and the
// channels are interleaved in ascending bit order.
struct WaveFormatExtensible {
    WaveFormat format;
    uint16_t valid_bits_per_sample = 0;
    uint32_t channel_mask = 0;
    uint16_t sub_format = 0; // format_pcm or format_ieee_float
};

// The roles the default device plays; other devices have none.
enum DeviceRole : uint32_t {
    not_default_device = 0,
    default_console_device = 1,
    default_multimedia_device = 2,
    default_communications_device = 4,
    default_game_device = 8,
    global_default_device = 15,
};

struct DeviceDetails {
    char device_id[256] = {};
    char display_name[256] = {}; // UTF-8
    uint32_t role = not_default_device;
    WaveFormatExtensible output_format; // the device's own mix format
};

// The speaker mask of a device that reports only its channel count, for 1 to 8 channels (the
// channel orders of SDL's and WAV's interleaving); 0 for other counts.
uint32_t standard_channel_mask(uint32_t channels);

// An effect of a voice's chain. It takes parameters of its own layout and turns one quantum of
// the voice's audio into its output (a channel count it accepts).
class Effect {
public:
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    uint32_t add_ref() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Frees the effect with the last reference.
    uint32_t release();

    // Called under the engine's graph lock, never while the effect processes.
    virtual Result set_parameters(const void* parameters, uint32_t size) = 0;
    virtual Result get_parameters(void* parameters, uint32_t size) const = 0;
    virtual bool accepts(uint32_t input_channels, uint32_t output_channels) const = 0;
    // One quantum: frames of input_channels interleaved in, of output_channels out.
    virtual void process(const float* input, uint32_t input_channels, float* output,
                         uint32_t output_channels, uint32_t frames) = 0;

protected:
    Effect() = default;
    virtual ~Effect() = default;

private:
    std::atomic<uint32_t> references_{1};
};

struct EffectDescriptor {
    Effect* effect = nullptr;
    bool initial_state = true; // enabled
    uint32_t output_channels = 0;
};

struct EffectChain {
    uint32_t effect_count = 0;
    const EffectDescriptor* effect_descriptors = nullptr;
};

class Voice;

struct SendDescriptor {
    uint32_t flags = 0; // 0 or send_use_filter
    Voice* output_voice = nullptr;
};

// Null sends: the voice sends to the mastering voice.
struct VoiceSends {
    uint32_t send_count = 0;
    const SendDescriptor* sends = nullptr;
};

struct VoiceDetails {
    uint32_t creation_flags = 0;
    uint32_t input_channels = 0;
    uint32_t input_sample_rate = 0;
};

class Engine;

class Voice {
public:
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    void get_voice_details(VoiceDetails* details) const;
    // Hands parameters to effect effect_index of the chain; they apply from the next quantum.
    Result set_effect_parameters(uint32_t effect_index, const void* parameters, uint32_t size,
                                 uint32_t operation_set = commit_now);
    Result get_effect_parameters(uint32_t effect_index, void* parameters, uint32_t size) const;
    // Takes the voice out of the graph and frees it. A voice that other voices still send to
    // stays, as the platform leaves it.
    void destroy_voice();

protected:
    Voice(Engine& engine, const VoiceDetails& details, uint32_t processing_stage);
    virtual ~Voice();

private:
    friend class Engine;

    struct Send {
        Voice* destination;
        uint32_t flags;
    };
    struct EffectSlot {
        Effect* effect;
        bool enabled;
        uint32_t output_channels;
    };

    // Channels after the effect chain.
    uint32_t output_channels() const;
    // Runs the enabled effects over input_ and returns the buffer that holds the result.
    const float* run_effects(uint32_t frames);

    Engine& engine_;
    VoiceDetails details_;
    uint32_t processing_stage_;
    std::vector<Send> sends_;
    std::vector<EffectSlot> effects_;
    std::vector<float> input_; // one quantum of the voice's input channels
    std::vector<float> stage_[2];
};

class MasteringVoice final : public Voice {
    friend class Engine;
    using Voice::Voice;
};

class SubmixVoice final : public Voice {
    friend class Engine;
    using Voice::Voice;
};

class AudioBackend;

class Engine {
public:
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    uint32_t add_ref();
    // The last release closes the device, then frees every voice still attached and the engine.
    uint32_t release();

    // Finds the devices; the other calls fail with error_invalid_call before it. flags must be 0.
    Result initialize(uint32_t flags = 0, uint32_t processor = any_processor);
    Result get_device_count(uint32_t* count) const;
    Result get_device_details(uint32_t index, DeviceDetails* details) const;

    // Opens the device: the default channel count and rate are the device's (channels capped at
    // max_channels). One per engine.
    Result create_mastering_voice(MasteringVoice** voice,
                                  uint32_t input_channels = default_channels,
                                  uint32_t input_sample_rate = default_sample_rate,
                                  uint32_t flags = 0, uint32_t device_index = 0,
                                  const EffectChain* effect_chain = nullptr);
    Result create_submix_voice(SubmixVoice** voice, uint32_t input_channels,
                               uint32_t input_sample_rate, uint32_t flags = 0,
                               uint32_t processing_stage = 0, const VoiceSends* sends = nullptr,
                               const EffectChain* effect_chain = nullptr);

    // A stopped engine renders silence and moves no voice forward. It starts running when the
    // mastering voice is created.
    Result start_engine();
    void stop_engine();

    // Writes frames into out (the mastering voice's channels, interleaved floats); silence while
    // stopped, nothing at all without a mastering voice. The device's thread calls it; with a
    // test device only the test does, and no thread runs.
    void render(float* out, uint32_t frames);

private:
    friend class Voice;
    friend Result create_engine(Engine** engine);

    explicit Engine(AudioBackend* backend);
    ~Engine();

    Result check_effect_chain(const EffectChain* chain, uint32_t input_channels) const;
    void attach_effects(Voice& voice, const EffectChain* chain);
    void add_voice(Voice* voice);
    void destroy(Voice* voice);
    bool is_destination(const Voice* voice) const;
    void mix_quantum();

    std::atomic<uint32_t> references_{1};
    AudioBackend* backend_;
    bool initialized_ = false;
    bool running_ = false;
    mutable std::mutex graph_lock_;
    MasteringVoice* mastering_ = nullptr;
    std::vector<Voice*> voices_; // submixes in processing-stage order
    uint32_t quantum_frames_ = 0;
    uint32_t quantum_read_ = 0;
    std::vector<float> quantum_; // the mastering voice's last quantum
};

// Makes an engine over the device end picked as the header says; one reference.
Result create_engine(Engine** engine);

} // namespace korvalin::xaudio2
