// OrvellaBank: a compiled bank of sounds (an "orvella_bank" resource), read in place, and the
// SoundIndex the sound system builds from every loaded bank: sound id to the bank entry that
// supplies it. The audio of a sound lies inside its record, or in the bank's ".stream"
// companion (the entry's stream offset and size) to be read while it plays.
//
// Bank data comes from outside: index_bank enters only the entries whose record and in-memory
// audio lie inside the bank, and a bank whose entry table does not fit is left out whole; each
// case is logged under "[Orvella]". Records must lie on 4-byte boundaries.
//
// Main thread, as the sound system; the index is the caller's.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/types.h"

namespace korvalin {

struct BankEntry {
    u32 sound_id_halves[2]; // a u64 on a 4-byte boundary
    u32 record_offset;      // from the start of the bank
    u32 unused;
    u32 stream_offset; // in the ".stream" companion
    u32 stream_size;   // 0: the sound is held in memory

    u64 sound_id() const { return u64(sound_id_halves[0]) | u64(sound_id_halves[1]) << 32; }
};

struct OrvellaBank {
    u32 entry_count;
    u32 unused;

    const BankEntry* entries() const { return reinterpret_cast<const BankEntry*>(this + 1); }
};

// The WAVEFORMATEX layout, field for field (18 bytes as stored).
struct SoundFormat {
    u16 format_tag; // 0x566F: Ogg Vorbis; anything else plays as PCM
    u16 channels;
    u32 sample_rate;
    u32 bytes_per_second;
    u16 block_align;
    u16 bits_per_sample;
    u16 extra_size;
};

constexpr u16 vorbis_format_tag = 0x566F;

// Also the layout of "wav" resources and of the header a stream returns.
struct SoundRecord {
    u32 audio_offset; // from the start of the record
    u32 audio_size;
    u32 frames;
    u32 mixer_group; // IdHash32, read by "wav" resources
    u8 decoder_data[32];
    SoundFormat format;

    const u8* audio() const { return reinterpret_cast<const u8*>(this) + audio_offset; }
};

// What a record needs as stored: the format ends at byte 66.
constexpr u32 sound_record_size = 66;

struct SoundIndexEntry {
    const SoundRecord* record;
    u32 unused;
    u32 stream_offset;
    u32 stream_size;
    u64 bank; // the bank's name id
    const void* bank_data;
};

using SoundIndex = HashMap<u64, SoundIndexEntry>;

// Enters the bank's sounds into the index; an id already present is overwritten, so of two banks
// the one indexed last wins. size is the bank's byte count.
void index_bank(SoundIndex& index, u64 bank_name, const void* bank, u64 size);

} // namespace korvalin
