// Stands in for XAudio2: the engine object, its mastering voice and submix voices with effect
// chains, the device list, and the software mixer that feeds the device.
//
// What it covers: creating and initialising an engine; listing devices (index 0 is the default
// device) with their output format; one mastering voice per engine (1 to 8 channels, 1000 to
// 200000 Hz, as the device end accepts); source voices that play queued buffers of 8- or 16-bit
// PCM at a frequency ratio; submix voices (1 to 8 channels) that send to the mastering voice or
// to submix voices of a later processing stage; effect chains whose effects take parameters;
// per-send output matrices and state-variable filters; destroying voices; stopping and starting
// the engine; releasing it.
//
// The device end is picked when the engine is created (create_engine):
// - a test device installed with install_test_device (test_device.h): nothing runs by itself,
//   the test calls Engine::render, and the device can refuse rates or fail a creation;
// - else a WAV file when KORVALIN_SOUND_WAV names one: 16-bit PCM mixed and written on the
//   caller's thread as the caller advances the device (advance_device), so that the file holds
//   the same audio however fast or slow the caller ran; its header completed when it closes;
// - else SDL2 audio on the default device, mixed on SDL's callback thread.
// Without a device the mastering voice cannot be created and the caller runs silently.
//
// Mixing: the engine works in quanta of 10 ms (rate / 100 frames), in floats. Each quantum
// clears the input of every voice; each source voice resamples its next frames into its input
// (linearly); then source voices and, in processing-stage order, submix voices run their effect
// chains and mix their output into the voices they send to, through the send's matrix and
// filter; the mastering voice's buffer, clipped to [-1, 1], is what Engine::render hands out (the
// device's thread, or the test). A send without a matrix of its own maps channel i to channel i,
// and a mono voice to every channel.
//
// Ownership: the caller holds the engine through its reference count (create_engine gives one;
// release drops one; the last release closes the device and frees every voice still attached).
// Voices belong to their engine and end with destroy_voice. Effects are reference counted; a
// voice holds a reference to each effect of its chain until it is destroyed.
//
// Threads: the engine's methods and the voices' may be called from any one thread at a time
// (the sound system's main thread). No call takes a lock the mixing thread holds, and the mixing
// thread neither locks nor allocates: a call checks its arguments, then writes a fixed record
// (start, stop, a buffer, a matrix, a filter, a ratio, effect parameters) into a ring that the
// mixer drains at the start of each quantum, so a change applies from the next quantum. Voices
// come and go through the list of voices the mixer walks, which the calls rebuild and publish
// whole; an old list is freed once no mixing pass that may read it is still running. A voice's
// reported state (get_state) is that of the last quantum's end, plus the buffers submitted since.
// Gains and filters that change move linearly across one quantum from where the last one ended,
// so a sound moved every frame does not step. destroy_voice waits for a mixing pass that may
// still use the voice (one quantum at most) and returns once none does, so the caller may free
// the audio right after; destroy_voice of the mastering voice closes the device. A call finding
// the ring full (4096 records the mixer has not taken in) waits for the mixer to drain it.
//
// Failure: every creation returns a result code (failed() is true for errors) and leaves the out
// pointer null; an invalid description is error_invalid_arg or error_invalid_call, as the
// platform reports them.
#pragma once

#include "platform/xaudio2/command_ring.h"

#include <atomic>
#include <cstdint>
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
// commit_changes of every operation set.
constexpr uint32_t commit_all = 0;
constexpr uint32_t max_channels = 8;
constexpr uint32_t min_sample_rate = 1000;
constexpr uint32_t max_sample_rate = 200000;
// Sends that pass through the voice's output filter.
constexpr uint32_t send_use_filter = 0x80;
// A buffer after which no more will come.
constexpr uint32_t end_of_stream = 0x40;
constexpr uint32_t loop_infinite = 255;
constexpr uint32_t max_buffers_queued = 64;
// The largest parameter block an effect takes.
constexpr uint32_t max_effect_parameter_bytes = 256;
constexpr float default_frequency_ratio = 2.0f;
constexpr float max_frequency_ratio = 1024.0f;
constexpr float min_frequency_ratio = 1.0f / 1024.0f;
// A filter frequency of 1 (in the radian form 2 sin(pi f / rate)) lets everything through.
constexpr float max_filter_frequency = 1.0f;
constexpr float max_filter_one_over_q = 1.5f;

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

    // Called by the engine's calling thread, possibly while the effect processes: they check
    // the parameters and keep them as the ones get_parameters reports, apart from those process
    // reads. At most max_effect_parameter_bytes.
    virtual Result set_parameters(const void* parameters, uint32_t size) = 0;
    virtual Result get_parameters(void* parameters, uint32_t size) const = 0;
    // Called by the mixing thread between quanta with a copy of parameters set_parameters
    // accepted: process uses them from then on. Must not lock or allocate.
    virtual void commit_parameters(const void* parameters, uint32_t size) = 0;
    virtual bool accepts(uint32_t input_channels, uint32_t output_channels) const = 0;
    // The rate of the voice the effect joins, before it first processes (not while mixing).
    virtual void set_sample_rate(uint32_t) {}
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

// One buffer of a source voice's audio, interleaved in the voice's format. The audio must stay
// valid until the voice has played it or is destroyed. play_length 0 plays from play_begin to
// the end; loop_length 0 loops the play region; loop_count loop_infinite loops forever.
struct Buffer {
    uint32_t flags = 0; // 0 or end_of_stream
    uint32_t audio_bytes = 0;
    const uint8_t* audio_data = nullptr;
    uint32_t play_begin = 0;
    uint32_t play_length = 0;
    uint32_t loop_begin = 0;
    uint32_t loop_length = 0;
    uint32_t loop_count = 0;
    void* context = nullptr;
};

struct VoiceState {
    void* current_buffer_context = nullptr; // of the buffer playing now; null when none
    uint32_t buffers_queued = 0;            // the one playing included
    uint64_t samples_played = 0;            // source frames since creation
};

enum class FilterType : uint32_t { low_pass = 0, band_pass = 1, high_pass = 2 };

// The state-variable filter: frequency in the radian form 2 sin(pi f / rate), 0 .. 1.
struct FilterParameters {
    FilterType type = FilterType::low_pass;
    float frequency = max_filter_frequency;
    float one_over_q = 1.0f;
};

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
    // Gains from each of the voice's output channels (after its effects) to each input channel
    // of destination (null: the voice's only send), at [destination channel x source channels +
    // source channel]. A send without a matrix maps channel i to i, and mono to every channel.
    Result set_output_matrix(Voice* destination, uint32_t source_channels,
                             uint32_t destination_channels, const float* matrix,
                             uint32_t operation_set = commit_now);
    // The filter of a send made with send_use_filter (null: the only send); others refuse it.
    Result set_output_filter_parameters(Voice* destination, const FilterParameters* parameters,
                                        uint32_t operation_set = commit_now);
    // Takes the voice out of the graph and frees it once no mixing pass uses it. A voice that
    // other voices still send to stays, as the platform leaves it.
    void destroy_voice();

protected:
    Voice(Engine& engine, const VoiceDetails& details, uint32_t processing_stage);
    virtual ~Voice();

protected:
    friend class Engine;

    // What a voice's output goes through to one destination. The destination and flags are set
    // at creation; the rest is the mixing thread's.
    struct Send {
        Send(Voice* to, uint32_t send_flags) : destination(to), flags(send_flags) {}

        Voice* destination;
        uint32_t flags;
        // Gains at [destination channel x source channels + source channel], the default mapping
        // filled in: where the last quantum ended and where the next one ends.
        float gains[max_channels * max_channels] = {};
        float target_gains[max_channels * max_channels] = {};
        bool gains_moving = false;
        FilterParameters filter;        // where the last quantum ended
        FilterParameters target_filter; // where the next one ends
        float low[max_channels] = {}; // the filter's state per channel of the voice
        float band[max_channels] = {};
    };
    struct EffectSlot {
        Effect* effect;
        bool enabled;
        uint32_t output_channels;
    };

    // Channels after the effect chain.
    uint32_t output_channels() const;
    Send* find_send(Voice* destination);
    // The mixing thread's side of set_output_matrix (null matrix: the default mapping).
    void set_target_gains(Send& send, const float* matrix);
    // Mixes frames of this voice's output (from channels) into the send's destination, the
    // gains and filter moving from where they were to their targets; snap: at their targets
    // from the first frame (nothing was heard from the voice before).
    void mix_into(Send& send, const float* out, uint32_t from, uint32_t frames, bool snap);
    // Runs the enabled effects over input_ and returns the buffer that holds the result.
    const float* run_effects(uint32_t frames);

    Engine& engine_;
    VoiceDetails details_;
    uint32_t processing_stage_;
    std::vector<Send> sends_;
    std::vector<EffectSlot> effects_;
    // The mixing thread's buffers, sized at creation.
    std::vector<float> input_;    // one quantum of the voice's input channels
    std::vector<float> filtered_; // one quantum of its output channels, through a send's filter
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

// A voice that plays queued buffers of 8- or 16-bit PCM, resampled (linearly) to the mastering
// rate at its frequency ratio. Created stopped.
class SourceVoice final : public Voice {
public:
    Result start(uint32_t flags = 0, uint32_t operation_set = commit_now);
    Result stop(uint32_t flags = 0, uint32_t operation_set = commit_now);
    // error_invalid_call when max_buffers_queued are queued; error_invalid_arg for a buffer
    // whose regions do not fit its audio.
    Result submit_source_buffer(const Buffer* buffer);
    // Marks that the queue may run dry without a glitch being an error (stream end).
    Result discontinuity();
    void get_state(VoiceState* state) const;
    // Clamped to [min_frequency_ratio, the voice's maximum].
    Result set_frequency_ratio(float ratio, uint32_t operation_set = commit_now);
    void get_frequency_ratio(float* ratio) const;

private:
    friend class Engine;
    SourceVoice(Engine& engine, const VoiceDetails& details, const WaveFormat& format,
                float max_ratio);

    struct Queued {
        Buffer buffer;
        uint32_t position; // next frame to read
        uint32_t end;      // of the play region
        uint32_t loops_left;
    };

    // The calling thread's: at once, or held for the operation set's commit.
    void set_running(bool running, uint32_t operation_set);
    // The mixing thread's side of submit_source_buffer: the queue never holds more than
    // max_buffers_queued, as submit_source_buffer counts them.
    void enqueue(const Queued& queued);
    // Reports the queue and the frames played as get_state answers them (mixing thread).
    void publish_state();
    // The next source frame into frame; false when the queue is dry.
    bool read_frame(float* frame);
    // Drops the front buffer, played out.
    void finish_front();
    // One quantum at the mastering rate into input_.
    void render(uint32_t frames, uint32_t output_rate);
    // As many of frames output frames as the front buffer's run up to its next loop point or
    // end can feed, interpolated straight from that run; 0 when the next frame crosses one.
    uint32_t render_span(float* out, uint32_t frames, uint64_t step);
    // One output frame from previous_ and next_, reading across boundaries frame by frame.
    void render_frame(float* out, uint64_t step);

    WaveFormat format_;
    float max_ratio_;
    // The calling thread's: the latest ratio, and a start or stop made with an operation set,
    // waiting for the set's commit.
    float requested_ratio_ = 1.0f;
    uint32_t deferred_set_ = commit_now;
    bool deferred_running_ = false;
    // Buffers submitted since creation, and the contexts of the last max_buffers_queued of them
    // by submission number: the one playing is number finished_.
    uint64_t submitted_ = 0;
    void* contexts_[max_buffers_queued] = {};
    // Published by the mixing thread at each quantum's end.
    std::atomic<uint64_t> finished_{0};
    std::atomic<uint64_t> reported_samples_{0};
    // The mixing thread's own.
    float ratio_ = 1.0f;
    bool running_ = false;
    bool heard_ = false; // the last quantum played something of the voice
    Queued queue_[max_buffers_queued];
    uint32_t queue_front_ = 0;
    uint32_t queue_count_ = 0;
    uint64_t buffers_finished_ = 0;
    uint64_t samples_played_ = 0;
    // The linear resampler sits between two source frames, at a fraction in 1 / 2^32 steps:
    // fixed point keeps the position exact over any length of play.
    bool primed_ = false;
    bool dry_ = false; // the last read found the queue empty
    uint32_t fraction_ = 0;
    float previous_[max_channels] = {};
    float next_[max_channels] = {};
    // previous_, next_ and the source frames after them, decoded for render_span.
    std::vector<float> window_;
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
    // PCM of 8 or 16 bits and 1 to 8 channels; any other format is error_invalid_call. Sends
    // go to the mastering voice or to submix voices; max_ratio is at most max_frequency_ratio.
    Result create_source_voice(SourceVoice** voice, const WaveFormat* format, uint32_t flags = 0,
                               float max_ratio = default_frequency_ratio,
                               const void* callback = nullptr, const VoiceSends* sends = nullptr,
                               const EffectChain* effect_chain = nullptr);
    Result create_submix_voice(SubmixVoice** voice, uint32_t input_channels,
                               uint32_t input_sample_rate, uint32_t flags = 0,
                               uint32_t processing_stage = 0, const VoiceSends* sends = nullptr,
                               const EffectChain* effect_chain = nullptr);

    // A stopped engine renders silence and moves no voice forward. It starts running when the
    // mastering voice is created.
    Result start_engine();
    void stop_engine();

    // Applies the starts and stops made with the operation set (commit_all: with any set) at
    // once, so that voices started together begin in the same quantum.
    Result commit_changes(uint32_t operation_set);

    // Writes frames into out (the mastering voice's channels, interleaved floats); silence while
    // stopped, nothing at all without a mastering voice. The device's thread calls it; with a
    // test device only the test does, and no thread runs.
    void render(float* out, uint32_t frames);

    // Whether the device mixes only as its caller advances it (the WAV file), keeping to no
    // clock of its own.
    bool device_paced_by_caller() const;
    // For such a device: mixes and writes, before returning, the whole quanta due once seconds
    // more have passed since the device opened. Nothing for other devices, without a mastering
    // voice, or for a time that is not finite and positive.
    void advance_device(double seconds);

private:
    friend class Voice;
    friend class SourceVoice;
    friend Result create_engine(Engine** engine);

    // One change for the mixer, as the calls write it into the ring.
    struct Command {
        enum class Kind : uint8_t { start, stop, submit, matrix, filter, ratio, effect_parameters };
        Command() : matrix{} {}

        Kind kind = Kind::start;
        uint32_t index = 0; // of the send, or of the effect
        uint32_t size = 0;  // of the effect parameters
        Voice* voice = nullptr;
        union {
            SourceVoice::Queued queued;
            float matrix[max_channels * max_channels];
            FilterParameters filter;
            float ratio;
            unsigned char parameters[max_effect_parameter_bytes];
        };
    };
    static constexpr uint32_t command_capacity = 4096;

    // The voices one mixing pass walks; published whole, never changed after.
    struct MixGraph {
        std::vector<SourceVoice*> sources;
        std::vector<Voice*> voices; // submixes in processing-stage order
    };
    // Something the mixer may still read, freed once passes_ended_ reaches passes (every pass
    // that began before it left use has ended) and the ring's reader has passed ring_position
    // (no record left names it).
    struct Retired {
        MixGraph* graph;
        Voice* voice;
        uint64_t passes;
        uint64_t ring_position;
    };

    explicit Engine(AudioBackend* backend);
    ~Engine();

    Result check_effect_chain(const EffectChain* chain, uint32_t input_channels) const;
    // The sends of a new voice of processing stage (sources come before every stage).
    Result collect_sends(const VoiceSends* sends, bool source, uint32_t processing_stage,
                         std::vector<Voice::Send>& targets) const;
    void attach_effects(Voice& voice, const EffectChain* chain);
    void add_voice(Voice* voice);
    void destroy(Voice* voice);
    bool is_destination(const Voice* voice) const;
    // A slot for a record, waiting while the ring is full; stage and publish it after filling.
    Command& reserve_command(Command::Kind kind, Voice* voice);
    // Applies the published records as the start of a quantum would, without mixing.
    void take_in_commands();
    void send_command(Command::Kind kind, Voice* voice);
    // Publishes the lists of sources_ and voices_ as the mixer's; the previous one is retired.
    void publish_graph();
    // Waits until no pass that began before now is running.
    void wait_for_passes();
    // Frees what the mixer can no longer reach; everything at once when nothing mixes.
    void reclaim(bool everything = false);
    // Takes in one record (mixing thread).
    void apply(Command& command);
    void mix_quantum();

    std::atomic<uint32_t> references_{1};
    AudioBackend* backend_;
    bool initialized_ = false;
    std::atomic<bool> running_{false};
    // The calling thread's view of the graph.
    std::atomic<MasteringVoice*> mastering_{nullptr};
    std::vector<SourceVoice*> sources_;
    std::vector<Voice*> voices_; // submixes in processing-stage order
    std::vector<Retired> retired_;
    CommandRing<Command, command_capacity> commands_;
    // The mixer's: the list it walks, and its passes begun and ended (a pass begins before it
    // reads the list and the ring, so a caller that has published a new list and sees the
    // count of passes begun knows which passes may still read the old one).
    std::atomic<MixGraph*> graph_{nullptr};
    std::atomic<uint64_t> passes_begun_{0};
    std::atomic<uint64_t> passes_ended_{0};
    uint32_t quantum_frames_ = 0;
    uint32_t quantum_read_ = 0;
    std::vector<float> quantum_; // the mastering voice's last quantum
};

// Makes an engine over the device end picked as the header says; one reference.
Result create_engine(Engine** engine);

} // namespace korvalin::xaudio2
