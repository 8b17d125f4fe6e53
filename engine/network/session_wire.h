// The aligned numbers of session messages: a writer closes its partial byte first, a reader drops
// the unread bits of its loaded byte, then whole bytes go most significant first.
//
// Inline helpers over a caller's BitStream; failure is the stream's overflow flag.
#pragma once

#include "network/bit_stream.h"

namespace korvalin {

inline void write_aligned_u64(BitStream& writer, u64 value) {
    writer.flush();
    u8 bytes[8];
    for (u32 i = 0; i < 8; ++i)
        bytes[i] = u8(value >> (56 - 8 * i));
    writer.write_bytes(bytes, 8);
}

inline u64 read_aligned_u64(BitStream& reader) {
    reader.align();
    u8 bytes[8];
    reader.read_bytes(bytes, 8);
    u64 value = 0;
    for (u8 byte : bytes)
        value = value << 8 | byte;
    return value;
}

inline void write_aligned_u32(BitStream& writer, u32 value) {
    writer.flush();
    writer.write_u16(u16(value >> 16));
    writer.write_u16(u16(value));
}

inline u32 read_aligned_u32(BitStream& reader) {
    reader.align();
    u32 high = reader.read_u16();
    return high << 16 | reader.read_u16();
}

inline void write_aligned_u16(BitStream& writer, u16 value) {
    writer.flush();
    writer.write_u16(value);
}

inline u16 read_aligned_u16(BitStream& reader) {
    reader.align();
    return reader.read_u16();
}

} // namespace korvalin
