// The hub's voice: each context's microphone and the codec of its voice packets.
//
// A context records only between start_voice_recording and stop_voice_recording. Its microphone
// is, in this order: the source a test gave it (hub_set_microphone); else the WAV file that the
// environment variable KORVALIN_STEAM_MICROPHONE names (16-bit PCM, mono, 11025 Hz; read at the
// first start, played in a loop at the pace of the monotonic clock); else nothing, which is
// silence (get_voice answers voice_no_data). A file that cannot be read or has another format is
// silence too, with one line on stderr.
//
// The codec is our own and trivial: one 8-bit mu-law byte per sample, 11025 samples a second, so
// a packet of n bytes decodes to 2n bytes of PCM. Every byte decodes, so no packet is corrupt.
//
// Ownership: the state lives in its context. Threads: each context's voice has its own lock, so
// any thread may call; the microphone runs under it and must not call back into the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace korvalin::steamworks {

class SteamHubContext;

// Writes up to most samples (16-bit mono at 11025 Hz) that it holds now; returns how many.
using HubMicrophone = std::function<size_t(int16_t* out, size_t most)>;

struct HubVoiceState {
    std::mutex lock;
    bool recording = false;
    HubMicrophone microphone;
    bool file_read = false;
    std::vector<int16_t> file;
    size_t file_position = 0;
    // When the samples not yet taken from the file began.
    std::chrono::steady_clock::time_point taken_until;
};

inline constexpr const char* voice_microphone_variable = "KORVALIN_STEAM_MICROPHONE";

void hub_set_microphone(SteamHubContext* context, HubMicrophone microphone);
bool hub_voice_recording(SteamHubContext* context);

uint8_t voice_mulaw_encode(int16_t sample);
int16_t voice_mulaw_decode(uint8_t byte);
// The samples of a WAV file of the microphone's format; false for anything else.
bool read_voice_wav(const uint8_t* bytes, size_t size, std::vector<int16_t>& samples);

} // namespace korvalin::steamworks
