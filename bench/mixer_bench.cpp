// The audio layer's mixer: 64 and 256 looping voices (16-bit, half mono and half stereo, at
// 44100 Hz resampled to a 48000 Hz output at slightly different pitches), each through its
// output matrix and a low-pass filter, with a send to a reverb, into stereo and 5.1 outputs.
// One iteration renders one second of audio, so the time per iteration is the CPU time per
// second of audio.
//
// Against: a plain float loop doing the same matrix gains over samples already in float, with
// no resampling, filtering or reverb (the floor any mixer pays), and OpenAL Soft's loopback
// device rendering the same voices (sources with pitch, gain, a low-pass direct filter and an
// auxiliary reverb send).
#include "platform/xaudio2/reverb.h"
#include "platform/xaudio2/test_device.h"
#include "platform/xaudio2/xaudio2.h"

#include "bench/bench_ratios.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <AL/efx.h>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvalin {
namespace {

using namespace xaudio2;

// Times three mixers on the same voice list, with tone, channels_of and pitch_of as the shared
// source of samples, channel counts and pitches. Each benchmark takes the voice count from
// range(0) and the output channels from range(1), does its setup outside the timed loop, and then
// fills a one-second interleaved float buffer per iteration. The engine and OpenAL variants build
// a graph of voices or sources that keeps its play positions between iterations, while the plain
// loop starts again from the first frame.
constexpr uint32_t output_rate = 48000;
constexpr uint32_t source_rate = 44100;
constexpr double pi = 3.14159265358979323846;

const bool ratios = bench::add_ratio_rules(
    {{"BM_plain_loop_mix", "BM_engine_mix"}, {"BM_openal_mix", "BM_engine_mix"}});

// One second of a tone per channel count, interleaved.
std::vector<int16_t> tone(uint32_t channels) {
    std::vector<int16_t> samples(size_t(source_rate) * channels);
    // Channel 0 carries 220 Hz and channel 1 carries 330 Hz. Both complete whole cycles in the one
    // second of samples, so a looping voice wraps without a jump in the wave.
    for (uint32_t f = 0; f < source_rate; ++f) {
        for (uint32_t c = 0; c < channels; ++c)
            samples[size_t(f) * channels + c] =
                int16_t(8000 * std::sin(2 * pi * (220 + 110 * c) * f / source_rate));
    }
    return samples;
}

// The result doubles as the index into the audio and buffer arrays, which is why their slot 0
// stays empty.
uint32_t channels_of(int voice) {
    return voice % 2 == 0 ? 1 : 2;
}

// Ratios run from 1.000 to 1.016 and repeat every 17 voices: voice 20 gets 20 % 17 = 3, so 1.003.
float pitch_of(int voice) {
    return 1.0f + 0.001f * float(voice % 17);
}

void BM_engine_mix(benchmark::State& state) {
    int voices = int(state.range(0));
    uint32_t outputs = uint32_t(state.range(1));
    TestDevice device;
    device.channels = outputs;
    device.sample_rate = output_rate;
    install_test_device(&device);
    Engine* engine = nullptr;
    create_engine(&engine);
    engine->initialize();
    MasteringVoice* master = nullptr;
    // The matrices and the render buffer below are sized for the test device's channel count, so
    // the master has to come up with that same count.
    engine->create_mastering_voice(&master, default_channels, output_rate);
    Effect* reverb = nullptr;
    create_reverb_effect(&reverb);
    EffectDescriptor descriptor{reverb, true, 1};
    EffectChain chain{1, &descriptor};
    SubmixVoice* room = nullptr;
    engine->create_submix_voice(&room, 1, output_rate, 0, 0, nullptr, &chain);
    // Drops only this function's reference, and only after the room was created with the chain
    // that points at the effect. From here on the effect is reached through the room, as number 0
    // of its chain.
    reverb->release();
    ReverbI3DL2Parameters hall = i3dl2_preset_default;
    // I3DL2 levels are in hundredths of a decibel, so these are -10 dB and -5 dB.
    hall.room = -1000;
    hall.reverb = -500;
    ReverbParameters native;
    reverb_convert_i3dl2_to_native(hall, &native);
    room->set_effect_parameters(0, &native, sizeof native);

    std::vector<int16_t> audio[3] = {{}, tone(1), tone(2)};
    SendDescriptor sends[2] = {{send_use_filter, master}, {send_use_filter, room}};
    VoiceSends list{2, sends};
    for (int v = 0; v < voices; ++v) {
        uint32_t channels = channels_of(v);
        // Bytes per frame: stereo gives 2 * 2 = 4, and so 44100 * 4 = 176400 bytes per second in
        // the format.
        uint16_t block = uint16_t(channels * 2);
        WaveFormat format{
            format_pcm, uint16_t(channels), source_rate, source_rate * block, block, 16, 0};
        SourceVoice* voice = nullptr;
        engine->create_source_voice(&voice, &format, 0, 4.0f, nullptr, &list);
        // One gain for each pair of source and output channel, 2 * 6 = 12 for stereo into 5.1.
        // They are all equal, so the order of the matrix does not matter here.
        std::vector<float> matrix(size_t(channels) * outputs, 0.3f);
        voice->set_output_matrix(master, channels, outputs, matrix.data());
        std::vector<float> send(channels, 0.2f);
        voice->set_output_matrix(room, channels, 1, send.data());
        FilterParameters low_pass{FilterType::low_pass, 0.6f, 1.0f};
        voice->set_output_filter_parameters(master, &low_pass);
        voice->set_frequency_ratio(pitch_of(v));
        Buffer buffer;
        buffer.audio_bytes = uint32_t(audio[channels].size() * sizeof(int16_t));
        buffer.audio_data = reinterpret_cast<const uint8_t*>(audio[channels].data());
        // The samples last about one second and the number of iterations is not known here;
        // without the loop later iterations would mix voices that had ended.
        buffer.loop_count = loop_infinite;
        voice->submit_source_buffer(&buffer);
        voice->start();
    }
    std::vector<float> out(size_t(output_rate) * outputs);
    for (auto _ : state) {
        engine->render(out.data(), output_rate);
        benchmark::DoNotOptimize(out.data());
    }
    // The engine goes first, while the sample vectors its buffers point to and the device still
    // exist. The device is a local, so its pointer must be uninstalled before the function
    // returns.
    engine->release();
    install_test_device(nullptr);
}

void BM_plain_loop_mix(benchmark::State& state) {
    int voices = int(state.range(0));
    uint32_t outputs = uint32_t(state.range(1));
    std::vector<float> audio[3];
    for (uint32_t channels : {1u, 2u}) {
        for (int16_t sample : tone(channels))
            audio[channels].push_back(sample / 32768.0f);
    }
    // Sized for stereo voices; a mono voice reads only the first outputs entries, since its index
    // is o * 1 + 0.
    std::vector<float> gains(size_t(2) * outputs, 0.3f);
    std::vector<float> out(size_t(output_rate) * outputs);
    for (auto _ : state) {
        // Voices are added into the buffer, so it has to start from silence in each iteration.
        std::fill(out.begin(), out.end(), 0.0f);
        for (int v = 0; v < voices; ++v) {
            uint32_t channels = channels_of(v);
            const float* in = audio[channels].data();
            for (uint32_t f = 0; f < output_rate; ++f) {
                // Source frames are read one for one and wrap at the end: output frame 44100 reads
                // source frame 0 again.
                const float* frame = in + size_t(f % source_rate) * channels;
                float* mixed = out.data() + size_t(f) * outputs;
                for (uint32_t o = 0; o < outputs; ++o) {
                    float sum = 0.0f;
                    for (uint32_t c = 0; c < channels; ++c)
                        sum += gains[o * channels + c] * frame[c];
                    mixed[o] += sum;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// F cannot be deduced, so each use names the function type, and the cast does not check that it
// fits the name string.
template <class F> F extension(const char* name) {
    return reinterpret_cast<F>(alGetProcAddress(name));
}

void BM_openal_mix(benchmark::State& state) {
    int voices = int(state.range(0));
    uint32_t outputs = uint32_t(state.range(1));
    // Looked up with a null device because this function is what creates the device.
    auto open_loopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(
        alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(
        alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ALCdevice* device = open_loopback ? open_loopback(nullptr) : nullptr;
    if (!device || !render) {
        state.SkipWithError("OpenAL Soft's loopback device is not available");
        return;
    }
    // Key and value pairs ended by a 0. The channel layout and float type must agree with the
    // render buffer, which holds outputs floats per frame.
    ALCint attributes[] = {ALC_FREQUENCY,
                           ALCint(output_rate),
                           ALC_FORMAT_CHANNELS_SOFT,
                           outputs == 6 ? ALC_5POINT1_SOFT : ALC_STEREO_SOFT,
                           ALC_FORMAT_TYPE_SOFT,
                           ALC_FLOAT_SOFT,
                           ALC_MONO_SOURCES,
                           voices,
                           ALC_STEREO_SOURCES,
                           voices,
                           ALC_MAX_AUXILIARY_SENDS,
                           1,
                           0};
    ALCcontext* context = alcCreateContext(device, attributes);
    alcMakeContextCurrent(context);

    // These lookups go through alGetProcAddress, so they come after the context is made current.
    auto gen_slots = extension<LPALGENAUXILIARYEFFECTSLOTS>("alGenAuxiliaryEffectSlots");
    auto delete_slots = extension<LPALDELETEAUXILIARYEFFECTSLOTS>("alDeleteAuxiliaryEffectSlots");
    auto slot_i = extension<LPALAUXILIARYEFFECTSLOTI>("alAuxiliaryEffectSloti");
    auto gen_effects = extension<LPALGENEFFECTS>("alGenEffects");
    auto delete_effects = extension<LPALDELETEEFFECTS>("alDeleteEffects");
    auto effect_i = extension<LPALEFFECTI>("alEffecti");
    auto gen_filters = extension<LPALGENFILTERS>("alGenFilters");
    auto delete_filters = extension<LPALDELETEFILTERS>("alDeleteFilters");
    auto filter_i = extension<LPALFILTERI>("alFilteri");
    auto filter_f = extension<LPALFILTERF>("alFilterf");
    ALuint slot = 0, effect = 0, filter = 0;
    gen_slots(1, &slot);
    gen_effects(1, &effect);
    effect_i(effect, AL_EFFECT_TYPE, AL_EFFECT_REVERB);
    // The slot takes a copy of the effect's state when it is attached, so the reverb type has to
    // be set before this line.
    slot_i(slot, AL_EFFECTSLOT_EFFECT, ALint(effect));
    gen_filters(1, &filter);
    filter_i(filter, AL_FILTER_TYPE, AL_FILTER_LOWPASS);
    filter_f(filter, AL_LOWPASS_GAINHF, 0.5f);

    std::vector<int16_t> audio[3] = {{}, tone(1), tone(2)};
    ALuint buffers[3] = {};
    // Fills slots 1 and 2, so that a channel count picks its buffer.
    alGenBuffers(2, buffers + 1);
    alBufferData(buffers[1], AL_FORMAT_MONO16, audio[1].data(),
                 ALsizei(audio[1].size() * sizeof(int16_t)), source_rate);
    alBufferData(buffers[2], AL_FORMAT_STEREO16, audio[2].data(),
                 ALsizei(audio[2].size() * sizeof(int16_t)), source_rate);
    std::vector<ALuint> sources(voices);
    alGenSources(voices, sources.data());
    for (int v = 0; v < voices; ++v) {
        ALuint source = sources[v];
        alSourcei(source, AL_BUFFER, ALint(buffers[channels_of(v)]));
        alSourcei(source, AL_LOOPING, AL_TRUE);
        alSourcef(source, AL_PITCH, pitch_of(v));
        alSourcef(source, AL_GAIN, 0.3f);
        // Spreads the sources over x = -2 to 2 in front of the listener: voice 3 sits at x = 1.
        // OpenAL by default places only mono buffers in space, so stereo voices ignore this.
        alSource3f(source, AL_POSITION, float(v % 5) - 2.0f, 0.0f, -1.0f);
        alSourcei(source, AL_DIRECT_FILTER, ALint(filter));
        // Feeds the reverb slot through send 0, the one send asked for in the context attributes,
        // with no filter on that path.
        alSource3i(source, AL_AUXILIARY_SEND_FILTER, ALint(slot), 0, AL_FILTER_NULL);
    }
    alSourcePlayv(voices, sources.data());
    std::vector<float> out(size_t(output_rate) * outputs);
    for (auto _ : state) {
        // A loopback device produces samples only when asked, so the call runs at full speed and
        // not at playback pace.
        render(device, out.data(), output_rate);
        benchmark::DoNotOptimize(out.data());
    }
    // Sources go first because OpenAL refuses to delete buffers and effect slots that a source
    // still uses. The context must be released before it is destroyed, and destroyed before the
    // device can close.
    alDeleteSources(voices, sources.data());
    alDeleteBuffers(2, buffers + 1);
    delete_filters(1, &filter);
    delete_slots(1, &slot);
    delete_effects(1, &effect);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}

// Gives four runs per mixer, with voices first and outputs second to match range(0) and range(1).
// An iteration is one second of audio, so 10 ms means 1% of real time.
void mix_sizes(benchmark::internal::Benchmark* benchmark) {
    for (int outputs : {2, 6}) {
        for (int voices : {64, 256})
            benchmark->Args({voices, outputs});
    }
    benchmark->ArgNames({"voices", "outputs"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_engine_mix)->Apply(mix_sizes);
BENCHMARK(BM_plain_loop_mix)->Apply(mix_sizes);
BENCHMARK(BM_openal_mix)->Apply(mix_sizes);

} // namespace
} // namespace korvalin
