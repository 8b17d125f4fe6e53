// PCM audio for the sound formats: read from a RIFF WAVE file, generated as a tone, or written
// back out as a WAVE file (for fixtures and for comparing what the engine wrote).
//
// Tool code: std::invalid_argument for a file that is not PCM WAVE.
#pragma once

#include <cstdint>
#include <string>

namespace korvalin::data_writer {

constexpr uint16_t format_pcm_tag = 1;

struct Pcm {
    uint16_t channels = 1;
    uint32_t rate = 44100;
    uint16_t bits = 16;  // 8 or 16
    std::string samples; // interleaved, little-endian

    uint32_t frames() const { return uint32_t(samples.size() / (channels * (bits / 8))); }
};

// The first "fmt " and "data" chunks of a WAVE file: 8- or 16-bit integer PCM, 1 to 8 channels
// (the plain or the extensible format).
Pcm read_wave_file(const std::string& bytes);

// A 16-bit sine of that frequency and length, the same in every channel, at volume (0 .. 1 of
// full scale).
Pcm tone(float frequency, float seconds, uint32_t rate = 44100, uint16_t channels = 1,
         float volume = 0.5f);

// White noise from seed through a two-pole low-pass at lowpass Hz (none when 0), scaled so that
// its loudest sample is volume (0 .. 1 of full scale) and faded in and out over fade seconds;
// the same in every channel. The same arguments give the same samples on every machine: the
// generator is integer arithmetic and the filter runs in doubles.
Pcm noise(float seconds, uint32_t rate = 44100, uint16_t channels = 1, float volume = 0.5f,
          float lowpass = 0.0f, uint32_t seed = 1, float fade = 0.005f);

std::string wave_file(const Pcm& pcm);

} // namespace korvalin::data_writer
