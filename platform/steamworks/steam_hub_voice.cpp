/*
 * Gives a context its voice: samples from a test's microphone or a looping WAV file go out as
 * mu-law packets, and packets are decoded back to PCM. start_voice_recording loads the file if
 * needed and starts the clock, then get_voice takes the samples due since the last call and
 * encodes them. decompress_voice uses no shared state and takes no lock. The rest works on
 * HubVoiceState under that state's own lock, which the file helpers expect to be held.
 */
#include "platform/steamworks/steam_hub_voice.h"

#include "platform/steamworks/steam_hub_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvalin::steamworks {

namespace {

// The bias makes bit 7 the lowest possible top bit of a magnitude, which is exponent 0. The clip
// plus the bias is 32767, so the sum stays within 15 bits.
constexpr int mulaw_bias = 0x84;
constexpr int mulaw_clip = 32635;
constexpr double voice_rate = SteamUserApi::voice_sample_rate;

uint32_t read_le32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint16_t read_le16(const uint8_t* at) {
    return uint16_t(at[0] | at[1] << 8);
}

void read_microphone_file(HubVoiceState& voice) {
    // Set before anything can fail, so the file is tried once per context and a bad one is
    // reported once.
    voice.file_read = true;
    const char* path = std::getenv(voice_microphone_variable);
    if (!path || !*path)
        return;
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(path, "rb")) {
        uint8_t chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(file);
    }
    // A file that didn't open leaves bytes empty, which is refused for its size, so it gets the
    // same message as a wrong format.
    if (!read_voice_wav(bytes.data(), bytes.size(), voice.file))
        std::fprintf(stderr,
                     "%s: '%s' is not a readable WAV file of 16-bit mono PCM at 11025 Hz; the "
                     "microphone is silent.\n",
                     voice_microphone_variable, path);
}

// The file's samples due since the last take, looping; a backlog beyond one packet is skipped,
// as a microphone nobody reads loses what it heard.
size_t take_from_file(HubVoiceState& voice, int16_t* out, size_t most) {
    if (voice.file.empty())
        return 0;
    auto now = std::chrono::steady_clock::now();
    double due = std::chrono::duration<double>(now - voice.taken_until).count() * voice_rate;
    // Moves the clock so that exactly most samples are due; 2048 of them are about 186 ms. The
    // file position doesn't jump, so only time is skipped, not file content.
    if (due > double(most)) {
        voice.taken_until = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(double(most) / voice_rate));
        due = double(most);
    }
    size_t count = size_t(due);
    for (size_t i = 0; i < count; ++i) {
        out[i] = voice.file[voice.file_position];
        voice.file_position = (voice.file_position + 1) % voice.file.size();
    }
    // Advances by the samples taken, not to now, so fractions aren't lost: after 100 ms 1102.5
    // samples are due, 1102 are taken and the half counts towards the next call.
    voice.taken_until += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(count) / voice_rate));
    return count;
}

} // namespace

// Finds the top set bit of the biased magnitude and keeps the four bits below it. For 1000 the sum
// is 1132, whose top bit 10 gives exponent 3 and mantissa 1; 0x31 inverted is 0xCE.
uint8_t voice_mulaw_encode(int16_t sample) {
    int value = sample;
    int sign = value < 0 ? 0x80 : 0;
    if (sign)
        value = -value;
    value = std::min(value, mulaw_clip) + mulaw_bias;
    int exponent = 7;
    for (int mask = 0x4000; exponent > 0 && (value & mask) == 0; mask >>= 1)
        --exponent;
    int mantissa = (value >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | exponent << 4 | mantissa));
}

// Lossy inverse of the encoder: 0xCE gives (8 + 132) << 3 = 1120, less the bias 988, for an
// original 1000. The largest magnitude is 32124, which fits int16_t.
int16_t voice_mulaw_decode(uint8_t byte) {
    int value = uint8_t(~byte);
    int exponent = (value >> 4) & 7;
    int magnitude = (((value & 0x0F) << 3) + mulaw_bias) << exponent;
    magnitude -= mulaw_bias;
    return int16_t((value & 0x80) ? -magnitude : magnitude);
}

// Walks the chunks until the data chunk, which must come after a matching fmt chunk. On false,
// samples is empty, which take_from_file treats as silence.
bool read_voice_wav(const uint8_t* bytes, size_t size, std::vector<int16_t>& samples) {
    samples.clear();
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return false;
    bool format_ok = false;
    // at never passes size, because each step is checked against what is left, so the subtraction
    // can't wrap.
    for (size_t at = 12; size - at >= 8;) {
        uint32_t length = read_le32(bytes + at + 4);
        const uint8_t* body = bytes + at + 8;
        size_t left = size - at - 8;
        if (length > left)
            return false;
        if (std::memcmp(bytes + at, "fmt ", 4) == 0) {
            if (length < 16)
                return false;
            format_ok = read_le16(body) == 1 && read_le16(body + 2) == 1 &&
                        read_le32(body + 4) == SteamUserApi::voice_sample_rate &&
                        read_le16(body + 14) == 16;
            if (!format_ok)
                return false;
        } else if (std::memcmp(bytes + at, "data", 4) == 0) {
            if (!format_ok)
                return false;
            // An odd last byte is dropped: 5 bytes give 2 samples.
            samples.resize(length / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = int16_t(read_le16(body + 2 * i));
            return !samples.empty();
        }
        // Chunks are padded to an even length.
        size_t step = size_t(length) + (length & 1);
        if (step > left)
            return false;
        at += 8 + step;
    }
    return false;
}

void SteamHubContext::start_voice_recording() {
    std::lock_guard<std::mutex> guard(voice.lock);
    if (!voice.file_read && !voice.microphone)
        read_microphone_file(voice);
    // A second start while recording keeps the clock and the samples already due. A start after a
    // stop begins at now, so the pause in between yields nothing.
    if (!voice.recording)
        voice.taken_until = std::chrono::steady_clock::now();
    voice.recording = true;
}

void SteamHubContext::stop_voice_recording() {
    std::lock_guard<std::mutex> guard(voice.lock);
    voice.recording = false;
}

int SteamHubContext::get_voice(void* out, uint32_t capacity, uint32_t& written) {
    std::lock_guard<std::mutex> guard(voice.lock);
    if (!voice.recording)
        return voice_not_recording;
    int16_t samples[2048];
    // One sample becomes one byte, so the capacity in bytes is also a limit in samples.
    size_t most = std::min<size_t>(capacity, sizeof samples / sizeof samples[0]);
    // The microphone's count is capped, since a larger one would make the loop read past the
    // array.
    size_t count = voice.microphone ? std::min(voice.microphone(samples, most), most)
                                    : take_from_file(voice, samples, most);
    if (count == 0)
        return voice_no_data;
    uint8_t* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = voice_mulaw_encode(samples[i]);
    written = uint32_t(count);
    return voice_ok;
}

int SteamHubContext::decompress_voice(const void* packet, uint32_t size, void* out,
                                      uint32_t capacity, uint32_t& written, uint32_t sample_rate) {
    if (sample_rate != voice_sample_rate)
        return voice_unsupported_rate;
    // Doubled in 64 bits, so a huge size can't wrap to a small one and pass the check.
    if (uint64_t(size) * 2 > capacity) {
        written = size * 2;
        return voice_buffer_too_small;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(packet);
    uint8_t* pcm = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < size; ++i) {
        int16_t sample = voice_mulaw_decode(bytes[i]);
        // Copied bytewise because out may not be aligned for int16_t.
        std::memcpy(pcm + 2 * size_t(i), &sample, sizeof sample);
    }
    written = size * 2;
    return voice_ok;
}

void hub_set_microphone(SteamHubContext* context, HubMicrophone microphone) {
    std::lock_guard<std::mutex> guard(context->voice.lock);
    // Waits for a get_voice in progress to finish with the old source. An empty function makes
    // get_voice turn to the file's samples.
    context->voice.microphone = std::move(microphone);
}

bool hub_voice_recording(SteamHubContext* context) {
    std::lock_guard<std::mutex> guard(context->voice.lock);
    return context->voice.recording;
}

} // namespace korvalin::steamworks
