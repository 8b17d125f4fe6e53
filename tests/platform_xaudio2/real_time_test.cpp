// The mixer as a device thread sees it: it never allocates, never waits for the calls, and
// changes of gain or filter do not step the output.
#include "tests/platform_xaudio2/sine_wave.h"
#include "tests/platform_xaudio2/test_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

// Allocations made by a thread that marks itself as the mixing thread. The replacement operators
// below count them for the whole test program; other threads allocate as usual.
std::atomic<uint32_t> mixing_thread_allocations{0};
thread_local bool on_mixing_thread = false;

void* allocate(std::size_t size) {
    if (on_mixing_thread)
        mixing_thread_allocations.fetch_add(1);
    void* memory = std::malloc(size ? size : 1);
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (on_mixing_thread)
        mixing_thread_allocations.fetch_add(1);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

namespace korvalin::xaudio2 {
namespace {

Buffer looped(const std::vector<int16_t>& samples) {
    Buffer buffer;
    buffer.audio_bytes = uint32_t(samples.size() * sizeof(int16_t));
    buffer.audio_data = reinterpret_cast<const uint8_t*>(samples.data());
    buffer.loop_count = loop_infinite;
    return buffer;
}

class MixerRealTime : public TestEngine {
protected:
    void open(bool real_time = false) {
        TestDevice device;
        device.real_time = real_time;
        start(device);
        mastering = master(44100);
        ASSERT_NE(mastering, nullptr);
    }

    SourceVoice* playing(const std::vector<int16_t>& audio, const VoiceSends* sends = nullptr) {
        WaveFormat format{format_pcm, 1, 44100, 88200, 2, 16, 0};
        SourceVoice* voice = nullptr;
        EXPECT_EQ(engine->create_source_voice(&voice, &format, 0, 4.0f, nullptr, sends), ok);
        if (!voice)
            return nullptr;
        Buffer buffer = looped(audio);
        EXPECT_EQ(voice->submit_source_buffer(&buffer), ok);
        EXPECT_EQ(voice->start(), ok);
        return voice;
    }

    MasteringVoice* mastering = nullptr;
    // The voices' audio, freed after TearDown has released the engine.
    std::vector<int16_t> tone;
};

TEST_F(MixerRealTime, TheMixingThreadNeverAllocatesWhileVoicesPlayStopAndMove) {
    open();
    tone = sine(4410, 100.0, 0.5);
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::vector<float> out(2 * 256);
        on_mixing_thread = true;
        while (!done.load())
            engine->render(out.data(), 256);
        on_mixing_thread = false;
    });

    for (int round = 0; round < 40; ++round) {
        // A submix of its own each round, so the voice list changes under the mixer.
        SubmixVoice* bus = nullptr;
        ASSERT_EQ(engine->create_submix_voice(&bus, 2, 44100), ok);
        SendDescriptor sends[2] = {{send_use_filter, mastering}, {send_use_filter, bus}};
        VoiceSends both{2, sends};
        SourceVoice* voices[4];
        for (SourceVoice*& voice : voices)
            voice = playing(tone, &both);
        for (int step = 0; step < 20; ++step) {
            float gain = float(step % 5) / 4.0f;
            const float gains[] = {gain, 1.0f - gain};
            const float silent[] = {0.0f, 0.0f};
            FilterParameters filter{FilterType(step % 3), 0.1f + 0.04f * float(step), 1.0f};
            for (SourceVoice* voice : voices) {
                // Moves the sound from the bus to the mastering voice and back.
                voice->set_output_matrix(mastering, 1, 2, step % 2 ? gains : silent);
                voice->set_output_matrix(bus, 1, 2, step % 2 ? silent : gains);
                voice->set_output_filter_parameters(bus, &filter);
                voice->set_frequency_ratio(1.0f + 0.1f * float(step % 4));
                if (step % 7 == 3)
                    voice->stop();
                else if (step % 7 == 5)
                    voice->start();
                Buffer buffer = looped(tone);
                voice->submit_source_buffer(&buffer);
                VoiceState state;
                voice->get_state(&state);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (SourceVoice* voice : voices)
            voice->destroy_voice();
        bus->destroy_voice();
    }
    done.store(true);
    device.join();
    EXPECT_EQ(mixing_thread_allocations.load(), 0u);
}

// The largest difference between neighbouring samples of the left channel.
float largest_step(const std::vector<float>& out) {
    float largest = 0.0f;
    for (size_t i = 2; i < out.size(); i += 2)
        largest = std::max(largest, std::abs(out[i] - out[i - 2]));
    return largest;
}

TEST_F(MixerRealTime, AGainOrFilterChangedEveryQuantumMovesWithoutSteps) {
    // A 100 Hz sine at half scale changes by at most 0.0072 from one sample to the next; its
    // gain (or filter) jumping every quantum would step the output by a tenth and more.
    // A low-pass opening from 0.01 to 1 lets the tone's full amplitude through within tens of
    // frames, which its own output shows; unramped, it steps by more than a quarter.
    struct Case {
        const char* what;
        bool filter;
        float bound;
    };
    for (const Case& c : {Case{"gain", false, 0.0085f}, Case{"filter", true, 0.02f}}) {
        SCOPED_TRACE(c.what);
        open();
        tone = sine(4410, 441.0, 0.5);
        SendDescriptor filtered{send_use_filter, mastering};
        VoiceSends sends{1, &filtered};
        SourceVoice* voice = playing(tone, &sends);
        std::vector<float> out(2 * 441 * 40);
        for (uint32_t quantum = 0; quantum < 40; ++quantum) {
            bool high = quantum % 2 == 0;
            if (c.filter) {
                FilterParameters filter{FilterType::low_pass, high ? 1.0f : 0.01f, 1.0f};
                ASSERT_EQ(voice->set_output_filter_parameters(nullptr, &filter), ok);
            } else {
                const float gains[] = {high ? 1.0f : 0.2f, 0.0f};
                ASSERT_EQ(voice->set_output_matrix(nullptr, 1, 2, gains), ok);
            }
            engine->render(out.data() + 2 * 441 * quantum, 441);
        }
        float largest = largest_step(out);
        EXPECT_LT(largest, c.bound);
        EXPECT_GT(largest, 0.005f) << "the tone was heard";
        engine->release();
        engine = nullptr;
        install_test_device(nullptr);
    }
}

TEST_F(MixerRealTime, VoiceCallsInATightLoopNeverMakeTheMixerWait) {
    open(true);
    tone = sine(4410, 100.0, 0.1);
    SendDescriptor filtered{send_use_filter, mastering};
    VoiceSends sends{1, &filtered};
    std::vector<SourceVoice*> voices;
    for (int i = 0; i < 16; ++i)
        voices.push_back(playing(tone, &sends));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    uint32_t calls = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (SourceVoice* voice : voices) {
            const float gains[] = {0.3f, float(calls % 10) / 10.0f};
            voice->set_output_matrix(nullptr, 1, 2, gains);
            FilterParameters filter{FilterType::low_pass, float(calls % 10) / 10.0f, 1.0f};
            voice->set_output_filter_parameters(nullptr, &filter);
            voice->set_frequency_ratio(1.0f + float(calls % 3) / 10.0f);
            VoiceState state;
            voice->get_state(&state);
            calls += 4;
        }
    }
    TestDeviceActivity activity = test_device_activity();
    EXPECT_GE(activity.quanta, 25u) << "the device played on";
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the runtime guards each atomic's synchronisation record with a lock
    // of its own, which the main thread's calls on the same ring contend: the mixer's own code
    // never waits, but the instrumented one may. That run is here for the races.
    EXPECT_EQ(activity.waiting_quanta, 0u) << "after " << calls << " calls";
#endif
}

} // namespace
} // namespace korvalin::xaudio2
