// Test tones for the audio layer's tests: 16-bit mono sines, made on the calling thread. Pure
// functions; they cannot fail.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace korvalin::xaudio2 {

inline constexpr double pi = 3.14159265358979323846;

// A 16-bit mono sine of the given period in frames.
inline std::vector<int16_t> sine(uint32_t frames, double period, double amplitude = 0.5) {
    std::vector<int16_t> samples(frames);
    for (uint32_t i = 0; i < frames; ++i)
        samples[i] = int16_t(std::lrint(amplitude * 32767.0 * std::sin(2 * pi * i / period)));
    return samples;
}

} // namespace korvalin::xaudio2
