// A compiled bank of sounds (an "orvella_bank" resource) and its ".stream" companion, from a
// text description, one sound a line ("#" starts a comment line):
//
//   sound NAME tone FREQUENCY SECONDS [rate=HZ] [channels=N] [volume=V] [stream]
//   sound NAME noise SECONDS [rate=HZ] [channels=N] [volume=V] [lowpass=HZ] [seed=N] [fade=S]
//         [stream]
//   sound NAME wav PATH [stream]
//   sound NAME ogg PATH [stream]
//
// A tone is a 16-bit sine (rate 44100, 1 channel, volume 0.5 by default). Noise is white noise
// from seed (1 by default, up to 2^32 - 1) through a low-pass (none by default), its loudest sample
// at volume (0.5 by default), faded in and out over fade seconds (0.005 by default): the same
// bytes for the same line, so a bank compiles the same every time. A WAVE file gives its
// 8- or 16-bit PCM, a relative path starting at the base directory. Sounds are keyed by the
// 64-bit id of NAME. With "stream" the audio goes to the companion and the record holds none of
// it; otherwise it follows the record in the bank. An Ogg Vorbis file is kept whole (format tag
// 0x566F); streamed, its header pages stay in the record and the rest goes to the companion.
//
// Layout: {u32 count, u32 0}, 24-byte entries {u64 id, u32 record offset, u32 0, u32 stream
// offset, u32 stream size}, then the records: {u32 audio offset (68), u32 audio size, u32
// frames, u32 mixer group 0, 32 zero bytes, the 18-byte wave format, 2 bytes of padding}, each
// followed by its audio and padded to 4 bytes.
//
// Tool code: std::invalid_argument naming the line for what cannot be written.
#pragma once

#include "tools/data_writer/wave_file.h"

#include <string>

namespace korvalin::data_writer {

struct BankBytes {
    std::string data;
    std::string stream; // the ".stream" companion; empty when every sound is in memory
};

BankBytes orvella_bank(const std::string& text, const std::string& base_directory = ".");

// The sound record over pcm; in memory, its audio follows it.
std::string sound_record(const Pcm& pcm, bool in_memory);

constexpr uint16_t vorbis_format_tag = 0x566F;

// What the first page of an Ogg Vorbis stream says, and its length in frames (the granule
// position of its last page). std::invalid_argument when the bytes are not Ogg Vorbis.
struct OggVorbisInfo {
    uint16_t channels;
    uint32_t rate;
    uint32_t frames;
    size_t header_bytes; // the pages before the first one that carries audio
};
OggVorbisInfo ogg_vorbis_info(const std::string& ogg);

// The stream with its comment count one past the comments its comment packet holds (the page's
// checksum made again): damaged data that a decoder must refuse rather than read past the packet.
// std::invalid_argument when the bytes are not Ogg Vorbis with comments on its second page.
std::string ogg_vorbis_comments_past_packet(const std::string& ogg);

// The sound record over Ogg Vorbis data (tag 0x566F, its channels, rate and frames), the first
// in_memory bytes of the data following it.
std::string vorbis_sound_record(const std::string& ogg, size_t in_memory);

} // namespace korvalin::data_writer
