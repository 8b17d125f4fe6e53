/*
 * Moves PCM audio between WAVE bytes and a Pcm value, and synthesizes test sounds into the same
 * form. Reading walks the chunks, takes the layout from the format chunk and returns at the first
 * data chunk. The two generators compute one value per frame and repeat it for each channel,
 * keeping the default 16 bits. Writing puts a fixed 44-byte header before the samples unchanged.
 */
#include "tools/data_writer/wave_file.h"

#include "tools/data_writer/put_bytes.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace korvalin::data_writer {

namespace {

uint32_t read_u32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // Goes from the highest byte down, so 44 AC 00 00 gives 0xAC44, 44100. The uint8_t cast keeps
    // bytes of 0x80 and up from sign-extending over the rest.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

uint16_t read_u16(const std::string& bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

} // namespace

Pcm read_wave_file(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        throw std::invalid_argument("not a RIFF WAVE file");
    Pcm pcm;
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        std::string id = bytes.substr(at, 4);
        uint64_t size = read_u32(bytes, at + 4);
        // The loop condition guarantees at + 8 <= bytes.size(), so this subtraction cannot wrap.
        if (size > bytes.size() - at - 8)
            throw std::invalid_argument("chunk '" + id + "' runs past the end of the file");
        if (id == "fmt ") {
            if (size < 16)
                throw std::invalid_argument("the format chunk is too short");
            uint16_t tag = read_u16(bytes, at + 8);
            // The extensible format names its real format at the start of its sub-format.
            if (tag == 0xFFFE && size >= 40)
                tag = read_u16(bytes, at + 8 + 24);
            pcm.channels = read_u16(bytes, at + 10);
            pcm.rate = read_u32(bytes, at + 12);
            pcm.bits = read_u16(bytes, at + 22);
            if (tag != format_pcm_tag || (pcm.bits != 8 && pcm.bits != 16) || pcm.channels == 0 ||
                pcm.channels > 8 || pcm.rate == 0)
                throw std::invalid_argument("only 8- or 16-bit PCM of 1 to 8 channels is read");
            format = true;
        } else if (id == "data") {
            // The frame size below comes from the format chunk; without it the defaults in Pcm
            // would be used.
            if (!format)
                throw std::invalid_argument("the data chunk comes before the format chunk");
            pcm.samples = bytes.substr(at + 8, size);
            uint32_t frame = pcm.channels * (pcm.bits / 8u);
            // Drops a partial last frame: 10 bytes of 16-bit stereo have 4-byte frames and are cut
            // to 8.
            pcm.samples.resize(pcm.samples.size() / frame * frame);
            return pcm;
        }
        // Chunks are padded to an even length that their size leaves out: size 5 advances 14
        // bytes.
        at += 8 + size + (size & 1);
    }
    throw std::invalid_argument("no format and data chunks");
}

Pcm tone(float frequency, float seconds, uint32_t rate, uint16_t channels, float volume) {
    Pcm pcm;
    pcm.channels = channels;
    pcm.rate = rate;
    uint32_t frames = uint32_t(std::lround(double(seconds) * rate));
    const double pi = 3.14159265358979323846;
    for (uint32_t f = 0; f < frames; ++f) {
        // The phase comes from the frame index rather than a running sum, so rounding errors do
        // not build up.
        double value = volume * std::sin(2.0 * pi * frequency * f / rate);
        int16_t sample = int16_t(std::lround(value * 32767.0));
        for (uint16_t c = 0; c < channels; ++c)
            put(pcm.samples, uint16_t(sample));
    }
    return pcm;
}

Pcm noise(float seconds, uint32_t rate, uint16_t channels, float volume, float lowpass,
          uint32_t seed, float fade) {
    uint32_t frames = uint32_t(std::lround(double(seconds) * rate));
    std::vector<double> values(frames);
    // The seed is scrambled first: xorshift32 from a small state starts with a run of samples
    // near -1, a thump; and it never leaves 0.
    uint32_t state = (seed ^ 0x9E3779B9u) * 0x85EBCA6Bu;
    // The multiplier is odd, so only the seed 0x9E3779B9 scrambles to 0.
    state = state ? state : 1;
    // Two one-pole stages: a gentler slope than one, and still no ringing.
    const double pi = 3.14159265358979323846;
    // With a at 1 both stages pass the white noise through unchanged.
    double a = lowpass > 0.0f ? 1.0 - std::exp(-2.0 * pi * lowpass / rate) : 1.0;
    double first = 0.0, second = 0.0, loudest = 0.0;
    for (uint32_t f = 0; f < frames; ++f) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        double white = double(state) / 2147483648.0 - 1.0;
        first += a * (white - first);
        second += a * (first - second);
        values[f] = second;
        // The peak is known only after the whole pass, hence the buffer and the second loop.
        loudest = std::fmax(loudest, std::fabs(second));
    }
    // Capped at half the length so the two fades meet in the middle instead of overlapping.
    double fade_frames = std::fmin(double(fade) * rate, frames / 2.0);
    double scale = loudest > 0.0 ? volume / loudest : 0.0;
    Pcm pcm;
    pcm.channels = channels;
    pcm.rate = rate;
    for (uint32_t f = 0; f < frames; ++f) {
        // Distance to the nearer end from the frame's centre, at least 0.5; a fade of 0 therefore
        // never reaches the division.
        double edge = std::fmin(f + 0.5, frames - f - 0.5);
        double gain = edge < fade_frames ? 0.5 - 0.5 * std::cos(pi * edge / fade_frames) : 1.0;
        int16_t sample = int16_t(std::lround(values[f] * scale * gain * 32767.0));
        for (uint16_t c = 0; c < channels; ++c)
            put(pcm.samples, uint16_t(sample));
    }
    return pcm;
}

std::string wave_file(const Pcm& pcm) {
    std::string out = "RIFF";
    // The 36 bytes are "WAVE" (4), the format chunk (8 + 16) and the data chunk's header (8).
    put(out, uint32_t(36 + pcm.samples.size()));
    out += "WAVEfmt ";
    put(out, uint32_t(16));
    put(out, uint16_t(format_pcm_tag));
    put(out, pcm.channels);
    put(out, pcm.rate);
    put(out, uint32_t(pcm.rate * pcm.channels * (pcm.bits / 8)));
    put(out, uint16_t(pcm.channels * (pcm.bits / 8)));
    put(out, pcm.bits);
    out += "data";
    put(out, uint32_t(pcm.samples.size()));
    return out + pcm.samples;
}

} // namespace korvalin::data_writer
