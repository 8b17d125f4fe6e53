/*
 * Renders real audio through the mixer and compares the samples with values computed independently
 * in the tests. Audio runs from a source voice, through its resampler, optional send filter and
 * output matrix, into the mastering voice or into a submix with an effect, and comes out
 * interleaved from render. The mixer works in quanta of 441 frames at 44100 Hz, so many lengths
 * here are multiples of 441. Sample data stays in the test's vectors, which have to outlive the
 * voices playing them. The last tests run render on a second thread to check that calls neither
 * wait for a pass nor leave it reading freed audio.
 */
#include "platform/xaudio2/reverb.h"
#include "tests/platform_xaudio2/sine_wave.h"
#include "tests/platform_xaudio2/test_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvalin::xaudio2 {
namespace {

WaveFormat pcm(uint16_t channels, uint32_t rate, uint16_t bits = 16) {
    // Bytes in one frame over all channels: two channels of 16 bits give 4, and 44100 frames of
    // those give 176400 bytes a second.
    uint16_t block = uint16_t(channels * bits / 8);
    return {format_pcm, channels, rate, rate * block, block, bits, 0};
}

// Describes all the samples as one buffer. It stores a pointer to the vector's memory, so the
// vector must stay alive and unresized while the buffer is queued. The size is in bytes, so 1000
// samples give 2000. The loop region keeps its defaults, and with a loop count that repeats the
// whole buffer.
Buffer whole(const std::vector<int16_t>& samples, uint32_t loop_count = 0,
             void* context = nullptr) {
    Buffer buffer;
    buffer.flags = end_of_stream;
    buffer.audio_bytes = uint32_t(samples.size() * sizeof(int16_t));
    buffer.audio_data = reinterpret_cast<const uint8_t*>(samples.data());
    buffer.loop_count = loop_count;
    buffer.context = context;
    return buffer;
}

// Adds short helpers for source voices to the engine fixture. Tests that need a different device
// for each case skip open and call start and master themselves, which leaves mastering null.
class Mixer : public TestEngine {
protected:
    // A stereo device at 44100 Hz with its mastering voice.
    void open(uint32_t channels = 2) {
        TestDevice device;
        device.channels = channels;
        start(device);
        mastering = master(44100);
        ASSERT_NE(mastering, nullptr);
    }

    // Without sends the voice plays into the mastering voice. EXPECT is used because the function
    // returns a value, so a failed creation comes back as null.
    SourceVoice* source(const WaveFormat& format, float max_ratio = 4.0f,
                        const VoiceSends* sends = nullptr) {
        SourceVoice* voice = nullptr;
        EXPECT_EQ(engine->create_source_voice(&voice, &format, 0, max_ratio, nullptr, sends), ok);
        return voice;
    }

    static Result submit(SourceVoice* voice, const Buffer& buffer) {
        return voice->submit_source_buffer(&buffer);
    }

    // Channel c of frame f is at f * channels + c. The count given here must match the mastering
    // voice's channels, since render is told the number of frames alone and would write past a
    // vector sized for fewer channels.
    std::vector<float> render(uint32_t frames, uint32_t channels = 2) {
        std::vector<float> out(size_t(frames) * channels);
        engine->render(out.data(), frames);
        return out;
    }

    // Set by open; tests name it as the destination when they build a filtered send.
    MasteringVoice* mastering = nullptr;
};

TEST_F(Mixer, OnlyEightAndSixteenBitPcmOfOneToEightChannelsPlays) {
    open();
    WaveFormat vorbis = pcm(2, 44100);
    vorbis.format_tag = 0x566F;
    WaveFormat adpcm = pcm(2, 44100);
    adpcm.format_tag = 0x166;
    WaveFormat bad_block = pcm(2, 44100);
    bad_block.block_align = 3;
    // Each entry breaks one rule: the format tag, the sample size, the channel count at either
    // end, a block of 3 bytes where two 16 bit channels need 4, or a rate that is too low. All of
    // them give error_invalid_call, unlike the ratio below, which is an argument error.
    const WaveFormat refused[] = {
        vorbis,        adpcm,         pcm(2, 44100, 24), pcm(1, 44100, 32),
        pcm(9, 44100), pcm(0, 44100), bad_block,         pcm(1, 100)};
    for (const WaveFormat& format : refused) {
        SourceVoice* voice = nullptr;
        EXPECT_EQ(engine->create_source_voice(&voice, &format), error_invalid_call)
            << format.format_tag << " " << format.channels << "x" << format.bits_per_sample;
        EXPECT_EQ(voice, nullptr);
    }
    // The two ends of the accepted range. The eight channel source also has to find a way into a
    // stereo device.
    for (const WaveFormat& format : {pcm(1, 22050, 8), pcm(8, 48000, 16)})
        EXPECT_NE(source(format), nullptr);
    WaveFormat mono = pcm(1, 44100);
    SourceVoice* voice = nullptr;
    EXPECT_EQ(engine->create_source_voice(&voice, &mono, 0, 2000.0f), error_invalid_arg);
}

TEST_F(Mixer, AMonoToneThroughAOneByTwoMatrixIsTheInputTimesEachGain) {
    open();
    std::vector<int16_t> tone = sine(1000, 100.0);
    SourceVoice* voice = source(pcm(1, 44100));
    // One gain for each output channel: an input of 0.5 gives 0.25 on the left and -0.125 on the
    // right. The negative gain shows that the sign is kept.
    const float gains[] = {0.5f, -0.25f};
    ASSERT_EQ(voice->set_output_matrix(nullptr, 1, 2, gains), ok);
    ASSERT_EQ(submit(voice, whole(tone)), ok);
    ASSERT_EQ(voice->start(), ok);
    std::vector<float> out = render(1200);
    const float lsb = 1.0f / 32768.0f;
    for (uint32_t f = 0; f < 1000; ++f) {
        float in = tone[f] / 32768.0f;
        ASSERT_NEAR(out[2 * f], in * 0.5f, lsb) << f;
        ASSERT_NEAR(out[2 * f + 1], in * -0.25f, lsb) << f;
    }
    // Frame 1000, right after the last sample, is left out of both loops; from 1001 on the silence
    // has to be exact.
    for (uint32_t f = 1001; f < 1200; ++f)
        ASSERT_EQ(out[2 * f], 0.0f) << "silence after the buffer, frame " << f;

    // A matrix of the wrong shape, or for a voice the source does not send to, is refused.
    EXPECT_EQ(voice->set_output_matrix(nullptr, 2, 2, gains), error_invalid_arg);
    EXPECT_EQ(voice->set_output_matrix(nullptr, 1, 1, gains), error_invalid_arg);
    SubmixVoice* elsewhere = nullptr;
    ASSERT_EQ(engine->create_submix_voice(&elsewhere, 2, 44100), ok);
    EXPECT_EQ(voice->set_output_matrix(elsewhere, 1, 2, gains), error_invalid_arg);
}

TEST_F(Mixer, StartsAndStopsOfAnOperationSetWaitForItsCommit) {
    open();
    std::vector<int16_t> tone = sine(4000, 100.0);
    const float gains[] = {0.5f, 0.5f};
    SourceVoice* voices[3];
    // The reference to the pointer lets the loop fill the array. At gain 0.5, two voices in step
    // add up to the plain tone, and a third would push the sum over it.
    for (SourceVoice*& voice : voices) {
        voice = source(pcm(1, 44100));
        ASSERT_EQ(voice->set_output_matrix(nullptr, 1, 2, gains), ok);
        ASSERT_EQ(submit(voice, whole(tone)), ok);
    }
    // The second argument names the operation set. Voices 0 and 1 share set 1, and voice 2 waits
    // in set 2.
    ASSERT_EQ(voices[0]->start(0, 1), ok);
    ASSERT_EQ(voices[1]->start(0, 1), ok);
    ASSERT_EQ(voices[2]->start(0, 2), ok);
    std::vector<float> before = render(441);
    EXPECT_EQ(*std::max_element(before.begin(), before.end()), 0.0f) << "nothing committed";
    // The output must begin at tone[0], so the uncommitted quantum before this did not advance the
    // voices.
    ASSERT_EQ(engine->commit_changes(1), ok);
    std::vector<float> out = render(441);
    for (uint32_t f = 0; f < 441; ++f)
        ASSERT_NEAR(out[2 * f], tone[f] / 32768.0f, 1e-4f) << "two voices of set 1 together, " << f;
    ASSERT_EQ(voices[0]->stop(0, 3), ok);
    // Applies every pending set at once: the stop in set 3 and the start still waiting in set 2.
    ASSERT_EQ(engine->commit_changes(commit_all), ok);
    out = render(441);
    // Voice 1 is one quantum in, at tone[441 + f], while voice 2 begins at tone[f]. With a period
    // of 100 frames they are 41 frames apart in phase, so stopping the wrong voice or restarting
    // one would show.
    for (uint32_t f = 0; f < 441; ++f)
        ASSERT_NEAR(out[2 * f], tone[441 + f] * 0.5f / 32768.0f + tone[f] * 0.5f / 32768.0f, 1e-4f)
            << "the first stopped, the third started: " << f;
}

TEST_F(Mixer, TheFrequencyRatioResamplesAndTheStateCountsWhatPlayed) {
    open();
    std::vector<int16_t> tone = sine(1000, 200.0);
    // Used for their addresses alone, to tell which buffer is current.
    int first = 1, second = 2;
    SourceVoice* voice = source(pcm(1, 44100));
    ASSERT_EQ(submit(voice, whole(tone, 0, &first)), ok);
    ASSERT_EQ(submit(voice, whole(tone, 0, &second)), ok);
    VoiceState state;
    voice->get_state(&state);
    EXPECT_EQ(state.current_buffer_context, &first);
    // The buffer at the head of the queue counts as queued, both before it starts and while it
    // plays.
    EXPECT_EQ(state.buffers_queued, 2u);
    EXPECT_EQ(state.samples_played, 0u);

    ASSERT_EQ(voice->set_frequency_ratio(2.0f), ok);
    ASSERT_EQ(voice->start(), ok);
    // Two quanta of 441 frames: at ratio 2 each output frame is every second source frame, so
    // the first buffer ends after 500 and 1764 source frames have played.
    std::vector<float> out = render(882);
    // At a ratio of 2 every position falls on a whole source frame, so nothing is interpolated and
    // the tolerance can be tiny.
    for (uint32_t f = 0; f < 500; ++f)
        ASSERT_NEAR(out[2 * f], tone[2 * f] / 32768.0f, 1e-6f) << f;
    voice->get_state(&state);
    EXPECT_EQ(state.current_buffer_context, &second);
    EXPECT_EQ(state.buffers_queued, 1u);
    EXPECT_EQ(state.samples_played, 1764u);

    // This quantum asks for 882 source frames, but only 2000 - 1764 = 236 are left, so the queue
    // runs dry and the current context becomes null.
    render(441);
    voice->get_state(&state);
    EXPECT_EQ(state.current_buffer_context, nullptr);
    EXPECT_EQ(state.buffers_queued, 0u);

    float ratio = 0;
    // A ratio above the limit is no error: 100 becomes 4, the maximum that source passes by
    // default.
    voice->set_frequency_ratio(100.0f);
    voice->get_frequency_ratio(&ratio);
    EXPECT_EQ(ratio, 4.0f) << "clamped to the voice's maximum";
}

// Interleaved frames of any channel count and 8 or 16 bits, each channel a different ramp, so a
// frame read from the wrong place or channel shows.
std::vector<uint8_t> ramps(uint32_t frames, uint16_t channels, uint16_t bits) {
    std::vector<uint8_t> bytes;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Both the speed and the starting phase depend on the channel, so swapped channels
            // never carry the same signal.
            double value = std::sin(0.013 * f * (c + 1) + c);
            if (bits == 8) {
                // Samples of 8 bits are unsigned around 128, so the values run from 28 to 228.
                bytes.push_back(uint8_t(128 + std::lrint(100 * value)));
            } else {
                // Goes through int16_t to get the two's complement bits, then stores the low byte
                // first: -20000 is 0xB1E0 and is written as E0, B1.
                auto sample = uint16_t(int16_t(std::lrint(20000 * value)));
                bytes.push_back(uint8_t(sample & 0xFF));
                bytes.push_back(uint8_t(sample >> 8));
            }
        }
    }
    return bytes;
}

// Reverses ramps for one channel of one frame, scaled to the range the mixer outputs. An 8 bit 228
// gives 100 / 128 = 0.78125. The bytes E0, B1 join to 0xB1E0, and the cast to int16_t makes that
// -20000 again; without it, negative samples would read as large positive ones.
float sample_of(const uint8_t* frame, uint32_t channel, uint16_t bits) {
    if (bits == 8)
        return (float(frame[channel]) - 128.0f) / 128.0f;
    return float(int16_t(uint16_t(frame[2 * channel] | frame[2 * channel + 1] << 8))) / 32768.0f;
}

TEST_F(Mixer, ResamplingAcrossLoopsAndBuffersMatchesInterpolatingTheWholeSequence) {
    // A buffer with a loop region played three times, then a second buffer; the output is
    // linear interpolation over that sequence at the ratio, whatever spans and quanta the mixer
    // cuts it into.
    struct Case {
        uint16_t channels;
        uint16_t bits;
        float ratio;
    };
    const Case cases[] = {{1, 16, 0.73f}, {2, 16, 1.37f}, {3, 16, 3.9f},
                          {1, 8, 2.5f},   {2, 8, 0.31f},  {3, 8, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channels << " channels, " << c.bits << " bits, ratio " << c.ratio);
        TestDevice device;
        device.channels = c.channels;
        start(device);
        ASSERT_NE(master(44100), nullptr);
        // Bytes in a frame, the step between entries of sequence: 4 for two 16 bit channels, 3 for
        // three 8 bit ones.
        uint32_t block = c.channels * c.bits / 8u;
        std::vector<uint8_t> first = ramps(1500, c.channels, c.bits);
        std::vector<uint8_t> second = ramps(700, c.channels, c.bits);
        Buffer looped;
        looped.audio_bytes = uint32_t(first.size());
        looped.audio_data = first.data();
        // Loop positions are in frames. The region runs from 300 up to but not including 1200, and
        // a count of 2 means two passes more after the first.
        looped.loop_begin = 300;
        looped.loop_length = 900;
        looped.loop_count = 2;
        Buffer after;
        after.audio_bytes = uint32_t(second.size());
        after.audio_data = second.data();
        // Pointers to the source frames in the order they should be heard: 1200 up to the loop's
        // end, two more passes of 900, the 300 after the loop, then 700 of the second buffer, 4000
        // in all.
        std::vector<const uint8_t*> sequence;
        for (uint32_t f = 0; f < 1200; ++f)
            sequence.push_back(&first[f * block]);
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t f = 300; f < 1200; ++f)
                sequence.push_back(&first[f * block]);
        }
        for (uint32_t f = 1200; f < 1500; ++f)
            sequence.push_back(&first[f * block]);
        for (uint32_t f = 0; f < 700; ++f)
            sequence.push_back(&second[f * block]);

        SourceVoice* voice = source(pcm(c.channels, 44100, c.bits));
        ASSERT_EQ(submit(voice, looped), ok);
        ASSERT_EQ(submit(voice, after), ok);
        voice->set_frequency_ratio(c.ratio);
        voice->start();
        // The last source frame has no successor to interpolate towards, hence the -1. The result
        // is cut down to whole quanta: at a ratio of 3.9, 3999 / 3.9 gives 1025 frames, which
        // becomes 882.
        uint32_t frames = uint32_t((sequence.size() - 1) / double(c.ratio)) / 441 * 441;
        std::vector<float> out = render(frames, c.channels);
        for (uint32_t f = 0; f < frames; ++f) {
            // Multiplying afresh for each frame keeps rounding errors from adding up in the
            // expected value. At a ratio of 2.5, frame 3 is at 7.5: halfway between source frames
            // 7 and 8, so t is 0.5.
            double position = f * double(c.ratio);
            auto at = size_t(position);
            if (at + 1 >= sequence.size())
                break;
            float t = float(position - double(at));
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                float a = sample_of(sequence[at], ch, c.bits);
                float b = sample_of(sequence[at + 1], ch, c.bits);
                ASSERT_NEAR(out[size_t(f) * c.channels + ch], a + (b - a) * t, 1e-4f)
                    << "frame " << f << ", channel " << ch;
            }
        }
        // Each case has its own engine and device. The engine goes first, before the local device
        // leaves scope.
        engine->release();
        engine = nullptr;
        install_test_device(nullptr);
    }
}

TEST_F(Mixer, ALoopedBufferWrapsWithoutASeam) {
    open();
    std::vector<int16_t> period = sine(100, 100.0, 0.9);
    SourceVoice* voice = source(pcm(1, 44100));
    ASSERT_EQ(submit(voice, whole(period, loop_infinite)), ok);
    voice->start();
    // The output is 22 passes of the 100 frame buffer and a bit more, with the seams in many
    // places within a quantum.
    std::vector<float> out = render(5 * 441);
    for (uint32_t f = 0; f < 5 * 441; ++f)
        ASSERT_NEAR(out[2 * f], period[f % 100] / 32768.0f, 1e-6f) << f;
    VoiceState state;
    voice->get_state(&state);
    // An endless loop never finishes its buffer, so it stays in the queue.
    EXPECT_EQ(state.buffers_queued, 1u);

    // A loop count that ends: three passes, then silence.
    SourceVoice* counted = source(pcm(1, 44100));
    // Silences the endless voice, so the output below comes from the counted one alone.
    voice->stop();
    Buffer twice = whole(period, 2);
    ASSERT_EQ(counted->submit_source_buffer(&twice), ok);
    counted->start();
    out = render(400);
    // Three passes of 100 frames end at frame 300: frame 250 is sample 50 of the third pass, and
    // frame 350 is past the end.
    EXPECT_NEAR(out[2 * 250], period[50] / 32768.0f, 1e-6f);
    EXPECT_EQ(out[2 * 350], 0.0f);
}

TEST_F(Mixer, SubmittingChecksTheBufferAndTheQueue) {
    open();
    std::vector<int16_t> audio(100);
    SourceVoice* voice = source(pcm(1, 44100));
    // Frames 90 to 110 of a buffer that has 100. The next one has 3 bytes, which is not a whole
    // number of 2 byte frames, and the last has a loop that would end at 104.
    Buffer past = whole(audio);
    past.play_begin = 90;
    past.play_length = 20;
    Buffer odd = whole(audio);
    odd.audio_bytes = 3;
    Buffer loop_outside = whole(audio, 1);
    loop_outside.loop_begin = 99;
    loop_outside.loop_length = 5;
    for (const Buffer& bad : {past, odd, loop_outside})
        EXPECT_EQ(voice->submit_source_buffer(&bad), error_invalid_arg);
    // The voice is never started, so nothing leaves the queue. All max_buffers_queued places are
    // still free here, which shows that the refused buffers took none. One more is a matter of
    // state, hence error_invalid_call.
    for (uint32_t i = 0; i < max_buffers_queued; ++i)
        ASSERT_EQ(submit(voice, whole(audio)), ok);
    EXPECT_EQ(submit(voice, whole(audio)), error_invalid_call);
}

// The filter's response, from its difference equations: low += f band; band += f high;
// high = x - low - q band; at the angular frequency w (radians per frame). With d = 1 - z^-1,
// band = low d / f and high = band d / f.
double filter_gain(FilterType type, double f, double q, double w) {
    // z_1 delays by one frame.
    std::complex<double> z_1 = std::exp(std::complex<double>(0, -w));
    std::complex<double> d = 1.0 - z_1;
    // Found by putting band and high, written in terms of low, into the equation for high. The z_1
    // factors are there because high uses low and band from the frame before. For a constant input
    // w is 0, so d is 0 and z_1 is 1: low comes to f * f / (f * f) = 1, and band and high to 0.
    std::complex<double> low = f * f / (d * d + f * f * z_1 + q * f * z_1 * d);
    std::complex<double> band = low * d / f;
    return std::abs(type == FilterType::low_pass    ? low
                    : type == FilterType::band_pass ? band
                                                    : band * d / f);
}

TEST_F(Mixer, TheFilterShapesATone) {
    open();
    // The filter takes 2 sin(pi * cutoff / rate), about 0.765 here. The tones below lie under the
    // cutoff (period 64), on it (8) and above it (4).
    const float frequency = float(2 * std::sin(pi / 8)); // a cutoff at an eighth of the rate
    SendDescriptor filtered{send_use_filter, mastering};
    VoiceSends sends{1, &filtered};
    for (FilterType type : {FilterType::low_pass, FilterType::band_pass, FilterType::high_pass}) {
        for (double period : {64.0, 8.0, 4.0}) {
            std::vector<int16_t> tone = sine(8000, period);
            SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
            FilterParameters parameters{type, frequency, 0.7f};
            ASSERT_EQ(voice->set_output_filter_parameters(nullptr, &parameters), ok);
            submit(voice, whole(tone));
            voice->start();
            std::vector<float> out = render(8000);
            double in_power = 0, out_power = 0;
            // The first half lets the filter settle. The second holds a whole number of half
            // periods for each tone, 125 at period 64, so its power does not depend on where the
            // window begins.
            for (uint32_t f = 4000; f < 8000; ++f) {
                in_power += double(tone[f]) * tone[f] / (32768.0 * 32768.0);
                out_power += double(out[2 * f]) * out[2 * f];
            }
            // Comparing powers ignores the phase shift that the filter adds, which a comparison
            // sample by sample would trip over.
            double gain = std::sqrt(out_power / in_power);
            EXPECT_NEAR(gain, filter_gain(type, frequency, 0.7, 2 * pi / period), 0.01)
                << "type " << uint32_t(type) << ", period " << period;
            // Removes the voice before its tone goes out of scope, and keeps it out of the next
            // measurement.
            voice->destroy_voice();
        }
    }

    // Only a send made with the filter takes filter parameters, and only valid ones.
    SourceVoice* plain = source(pcm(1, 44100));
    FilterParameters low_pass{FilterType::low_pass, 0.5f, 1.0f};
    // This send was made without send_use_filter, so the fault is in the call and not in the
    // parameters, which are valid.
    EXPECT_EQ(plain->set_output_filter_parameters(nullptr, &low_pass), error_invalid_call);
    SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
    // A frequency above 1, then a q of zero and one that is too high. The calls above get by with
    // a frequency of 1 or less and a q of 0.7.
    for (FilterParameters bad : {FilterParameters{FilterType::low_pass, 1.5f, 1.0f},
                                 FilterParameters{FilterType::low_pass, 0.5f, 0.0f},
                                 FilterParameters{FilterType::low_pass, 0.5f, 2.0f}})
        EXPECT_EQ(voice->set_output_filter_parameters(nullptr, &bad), error_invalid_arg);
}

// A voice stopped while a tone plays through a filtered send is silent from the next quantum on,
// to the last bit: the filter's state does not ring on. Started again, it goes on from where it
// stopped.
TEST_F(Mixer, AStoppedVoiceFallsSilentAtOnceThroughAFilteredSend) {
    open();
    SendDescriptor filtered{send_use_filter, mastering};
    VoiceSends sends{1, &filtered};
    std::vector<int16_t> tone = sine(4000, 100.0);
    SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
    FilterParameters low_pass{FilterType::low_pass, float(2 * std::sin(pi / 8)), 0.7f};
    ASSERT_EQ(voice->set_output_filter_parameters(nullptr, &low_pass), ok);
    ASSERT_EQ(submit(voice, whole(tone)), ok);
    ASSERT_EQ(voice->start(), ok);
    std::vector<float> playing = render(441);
    // Makes sure that sound is going through the filter, so that there is state in it that could
    // ring when the voice stops.
    EXPECT_GT(*std::max_element(playing.begin(), playing.end()), 0.1f);
    ASSERT_EQ(voice->stop(), ok);
    std::vector<float> stopped = render(441);
    // All 441 frames times 2 channels must equal zero, with no tolerance.
    EXPECT_EQ(std::count(stopped.begin(), stopped.end(), 0.0f), 882);
    VoiceState state;
    voice->get_state(&state);
    // The quantum rendered while stopped does not count. After the restart the count goes on from
    // 441 to 882.
    EXPECT_EQ(state.samples_played, 441u);
    ASSERT_EQ(voice->start(), ok);
    render(441);
    voice->get_state(&state);
    EXPECT_EQ(state.samples_played, 882u);
}

TEST_F(Mixer, TheOutputClipsLoudMixes) {
    open();
    std::vector<int16_t> loud(441, 30000);
    for (int i = 0; i < 3; ++i) {
        SourceVoice* voice = source(pcm(1, 44100));
        submit(voice, whole(loud));
        voice->start();
    }
    std::vector<float> out = render(441);
    // Three voices at 30000 / 32768 add up to about 2.75, which has to be held at full scale.
    EXPECT_EQ(out[100], 1.0f);
}

TEST_F(Mixer, TheReverbTailFallsBySixtyDecibelsInItsDecayTime) {
    open();
    Effect* reverb = nullptr;
    ASSERT_EQ(create_reverb_effect(&reverb), ok);
    EffectDescriptor descriptor{reverb, true, 1};
    EffectChain chain{1, &descriptor};
    SubmixVoice* room = nullptr;
    ASSERT_EQ(engine->create_submix_voice(&room, 1, 44100, 0, 0, nullptr, &chain), ok);
    reverb->release();
    ReverbI3DL2Parameters setting = i3dl2_preset_default;
    // Room and reverb at 0 leave the late tail at full level, while -10000, which is -100 dB,
    // takes the early reflections out of the measurement.
    setting.room = 0;
    setting.reverb = 0;
    setting.reflections = -10000;
    setting.decay_time = 0.5f;
    ReverbParameters native;
    reverb_convert_i3dl2_to_native(setting, &native);
    ASSERT_EQ(room->set_effect_parameters(0, &native, sizeof native), ok);

    // Ten loud frames sent to the room alone. With no direct path to the mastering voice, what the
    // output carries later on is the reverb's tail.
    std::vector<int16_t> click(10, 30000);
    SendDescriptor to_room{0, room};
    VoiceSends sends{1, &to_room};
    SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
    submit(voice, whole(click));
    voice->start();
    std::vector<float> out = render(44100);
    // Mean power in dB over 2205 frames, 50 ms, of the left channel. The start must leave room for
    // that window inside the rendered second.
    auto level = [&](double from_seconds) {
        double power = 0;
        uint32_t begin = uint32_t(from_seconds * 44100);
        for (uint32_t f = begin; f < begin + 2205; ++f)
            power += double(out[2 * f]) * out[2 * f];
        return 10 * std::log10(power / 2205);
    };
    // The windows are 0.5 seconds apart, exactly the decay time, so the level should drop by 60
    // dB. Starting at 0.15 seconds skips the onset of the tail.
    EXPECT_NEAR(level(0.15) - level(0.65), 60.0, 6.0);
}

// A first-order shelf's gain at w (radians per frame): a one-pole low-pass at the cutoff splits
// the signal, and the shelf scales the band below (low) or above the cutoff by gain.
double shelf_gain(bool low, double cutoff_hz, double gain_db, double w) {
    // The pole of the low-pass: a cutoff of 5000 Hz gives about 0.49, and a lower cutoff moves it
    // towards 1.
    double a = std::exp(-2 * pi * cutoff_hz / 44100);
    std::complex<double> lp = (1 - a) / (1.0 - a * std::exp(std::complex<double>(0, -w)));
    double gain = std::pow(10.0, gain_db / 20);
    // At w = 0, lp is 1, so a low shelf gives its full gain and a high shelf gives 1, which is 0
    // dB. Far above the cutoff lp shrinks and the two swap roles.
    return 20 * std::log10(std::abs(low ? 1.0 + (gain - 1) * lp : lp + gain * (1.0 - lp)));
}

TEST_F(Mixer, TheReverbsRoomFilterAndShelvesCutTheirBands) {
    // A steady tone into a fully wet reverb: each setting changes the level against the native
    // defaults (after the tail has built up) by its shelf's response at the tone.
    struct Case {
        const char* setting;
        // A plain function pointer, which lambdas without captures convert to; null stands for the
        // defaults in wet_level.
        void (*apply)(ReverbParameters&);
        bool low;
        double cutoff_hz; // the defaults': room filter 5000, low shelf 250, high shelf 4000
        double gain_db;
        double period; // frames
    };
    // Each setting is tried with one tone inside its band and one outside, so a filter that
    // changes the overall level fails too. At 44100 Hz the periods 3, 441 and 2205 are 14700, 100
    // and 20 Hz. The shelf gains are steps of 1 dB with 8 as flat: 0 is -8 dB and 12 is +4 dB.
    const Case cases[] = {
        {"room HF -12 dB", [](ReverbParameters& p) { p.room_filter_hf = -12; }, false, 5000, -12,
         3},
        {"room HF -12 dB", [](ReverbParameters& p) { p.room_filter_hf = -12; }, false, 5000, -12,
         441},
        {"high shelf -8 dB", [](ReverbParameters& p) { p.high_eq_gain = 0; }, false, 4000, -8, 3},
        {"high shelf -8 dB", [](ReverbParameters& p) { p.high_eq_gain = 0; }, false, 4000, -8, 441},
        {"low shelf +4 dB", [](ReverbParameters& p) { p.low_eq_gain = 12; }, true, 250, 4, 2205},
        {"low shelf +4 dB", [](ReverbParameters& p) { p.low_eq_gain = 12; }, true, 250, 4, 3},
    };
    // Measures the output level of one tone with one setting. It builds a new engine each time, so
    // no tail from an earlier measurement is left in the reverb.
    auto wet_level = [&](void (*apply)(ReverbParameters&), double period) {
        TestDevice device;
        start(device);
        master(44100);
        Effect* reverb = nullptr;
        create_reverb_effect(&reverb);
        EffectDescriptor descriptor{reverb, true, 1};
        EffectChain chain{1, &descriptor};
        SubmixVoice* room = nullptr;
        engine->create_submix_voice(&room, 1, 44100, 0, 0, nullptr, &chain);
        reverb->release();
        ReverbParameters parameters;
        // The effect can still be used after the release above because the submix holds a
        // reference. Reading its parameters first means that apply changes one field and the rest
        // keep their defaults.
        reverb->get_parameters(&parameters, sizeof parameters);
        parameters.reflections_gain = -100;
        parameters.reverb_gain = 0;
        if (apply)
            apply(parameters);
        room->set_effect_parameters(0, &parameters, sizeof parameters);
        std::vector<int16_t> tone = sine(44100, period);
        SendDescriptor to_room{0, room};
        VoiceSends sends{1, &to_room};
        SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
        submit(voice, whole(tone));
        voice->start();
        std::vector<float> out = render(44100);
        double power = 0;
        // The second half holds whole periods of all three tones: 7350, 50 and 10.
        for (uint32_t f = 22050; f < 44100; ++f)
            power += double(out[2 * f]) * out[2 * f];
        engine->release();
        engine = nullptr;
        install_test_device(nullptr);
        // This is a sum and not a mean, but each measurement covers the same number of frames, so
        // the factor drops out of the difference.
        return 10 * std::log10(power);
    };
    for (const Case& c : cases) {
        double expected = shelf_gain(c.low, c.cutoff_hz, c.gain_db, 2 * pi / c.period);
        // The reverb's own response at this tone is in both levels and cancels, which leaves the
        // shelf. The tolerance is half a decibel.
        EXPECT_NEAR(wet_level(c.apply, c.period) - wet_level(nullptr, c.period), expected, 0.5)
            << c.setting << ", period " << c.period;
    }
}

// An effect that holds the mixing pass inside process until the test lets it go (or a long
// time-out passes, so a call that waits for the pass fails the test instead of hanging it).
class HeldEffect final : public Effect {
public:
    Result set_parameters(const void*, uint32_t) override { return ok; }
    Result get_parameters(void*, uint32_t) const override { return ok; }
    void commit_parameters(const void*, uint32_t) override {}
    bool accepts(uint32_t, uint32_t) const override { return true; }
    void process(const float* input, uint32_t, float* output, uint32_t, uint32_t frames) override {
        // The wait below gives up the mutex while it sleeps, so the test's thread can enter
        // wait_inside and let_go.
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ = true;
        changed_.notify_all();
        // The condition is checked before sleeping and after every wake-up, so a let_go that came
        // earlier or a spurious wake-up does no harm. The result is false when 20 seconds pass
        // without let_go.
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return let_go_; }))
            timed_out_ = true;
        // Copies one sample for each frame, which is right for the mono chain this effect is used
        // in.
        std::copy(input, input + frames, output);
    }

    void wait_inside() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns at once if the pass got there first, since inside_ stays set.
        changed_.wait(lock, [&] { return inside_; });
    }
    // True when the pass had to give up waiting: something held the test's thread.
    bool let_go() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never set back, so process runs straight through in later passes.
        let_go_ = true;
        changed_.notify_all();
        return timed_out_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool let_go_ = false;
    bool timed_out_ = false;
};

TEST_F(Mixer, CallsMadeDuringAMixingPassDoNotWaitForItAndApplyFromTheNextQuantum) {
    open();
    auto* held = new HeldEffect;
    EffectDescriptor descriptor{held, true, 1};
    EffectChain chain{1, &descriptor};
    SubmixVoice* submix = nullptr;
    ASSERT_EQ(engine->create_submix_voice(&submix, 1, 44100, 0, 0, nullptr, &chain), ok);
    std::thread device([&] { render(441); });
    // Without this the calls below could run before the pass begins and prove nothing.
    held->wait_inside();

    // Every call but destroy_voice, made while the pass is held.
    std::vector<int16_t> tone(2000, 16384);
    SendDescriptor filtered{send_use_filter, mastering};
    VoiceSends sends{1, &filtered};
    SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(submit(voice, whole(tone)), ok);
    EXPECT_EQ(voice->start(), ok);
    EXPECT_EQ(voice->set_frequency_ratio(1.0f), ok);
    const float gains[] = {0.5f, 0.25f};
    EXPECT_EQ(voice->set_output_matrix(nullptr, 1, 2, gains), ok);
    // At a frequency and q of 1 this low-pass returns its input unchanged. For a first sample of
    // 0.5, high, band and low all become 0.5, and from then on low keeps up with the input. The
    // levels checked at the end therefore depend on the matrix alone.
    FilterParameters open_filter{FilterType::low_pass, 1.0f, 1.0f};
    EXPECT_EQ(voice->set_output_filter_parameters(nullptr, &open_filter), ok);
    EXPECT_EQ(submix->set_effect_parameters(0, gains, sizeof gains), ok);
    VoiceState state;
    voice->get_state(&state);
    EXPECT_EQ(state.buffers_queued, 1u) << "a submitted buffer counts at once";
    engine->stop_engine();
    EXPECT_EQ(engine->start_engine(), ok);

    // Has to come before the join, which would otherwise sit out the whole time-out.
    bool timed_out = held->let_go();
    device.join();
    EXPECT_FALSE(timed_out) << "a call waited for the mixing pass";
    // Gives up the test's own reference; the submix keeps the effect for the next render.
    held->release();

    std::vector<float> out = render(441);
    // The tone is 16384 / 32768 = 0.5, and gains of 0.5 and 0.25 make it 0.25 and 0.125.
    EXPECT_NEAR(out[0], 0.25f, 1e-6f) << "the matrix set during the pass applies in the next";
    EXPECT_NEAR(out[1], 0.125f, 1e-6f);
    voice->get_state(&state);
    // One quantum's worth: the voice started during the held pass and did not play in it.
    EXPECT_EQ(state.samples_played, 441u);
}

TEST_F(Mixer, VoicesComeAndGoWhileTheMixingThreadRuns) {
    open();
    std::atomic<bool> stop{false};
    std::thread device([&] {
        // Blocks of 256 frames do not line up with quanta of 441, so the calls below meet the
        // mixer at ever different points.
        std::vector<float> out(2 * 256);
        while (!stop.load())
            engine->render(out.data(), 256);
    });
    SendDescriptor filtered{send_use_filter, mastering};
    VoiceSends sends{1, &filtered};
    for (int i = 0; i < 200; ++i) {
        // Each voice's audio is freed right after the voice: the mixer must be done with it.
        auto audio = std::make_unique<std::vector<int16_t>>(sine(4410, 50.0));
        SourceVoice* voice = source(pcm(1, 44100), 4.0f, &sends);
        // The endless loop guarantees that the voice still has audio to read when it is destroyed.
        submit(voice, whole(*audio, loop_infinite));
        voice->start();
        const float gains[] = {0.5f, 0.5f};
        voice->set_output_matrix(nullptr, 1, 2, gains);
        voice->set_frequency_ratio(1.0f + float(i % 3));
        VoiceState state;
        voice->get_state(&state);
        // Must not return while a pass can still read this voice's samples, because the vector is
        // freed as soon as the loop body ends.
        voice->destroy_voice();
    }
    // The thread has to be told to stop and then joined before the test ends, since it uses the
    // engine and the local flag.
    stop.store(true);
    device.join();
}

} // namespace
} // namespace korvalin::xaudio2
