// The save-data blob: the body of a save file. A 12-byte little-endian header, then the data as
// one compressed block stream:
//
//   u32 crc  CRC-32 (zlib's) of the 8 + N bytes that follow it
//   u32 N    bytes of the block stream
//   u32 U    bytes of the data, which the block stream's own total must equal
//   N bytes  the block stream
//
// Nothing follows the stream. The blob starts at a caller-chosen offset in its buffer; the bytes
// before it are the caller's.
//
// Reentrant: both functions touch only their arguments and the calling thread's temporary
// memory, where their streams live until they return; the only block that outlives a call is
// the output, from the allocator given.
//
// Failure: encoding fails only when memory runs out (false, out null, size 0). Decoding takes
// the blob as outside input: a buffer too short for its header or its payload, a wrong CRC, a U
// that differs from the stream's total or exceeds what N bytes can inflate to, and a corrupt or
// short block all give false, with out null and size 0; none of them ends the process.
#pragma once

#include "foundation/memory/allocator.h"

namespace korvalin {

inline constexpr u32 savedata_header_size = 12;

// size: in, the bytes of data; out, offset + 12 + N. out: a new block from a of that size, the
// first offset bytes unwritten.
bool savedata_encode(Allocator& a, const void* data, void*& out, u32& size, u32 offset);

// size: in, the bytes of the buffer that holds the blob at offset; out, U. out: a new block from a
// holding the U data bytes, starting at a multiple of 16 (a serialized Lua value read from it
// needs 8).
bool savedata_decode(Allocator& a, const void* blob, void*& out, u32& size, u32 offset);

} // namespace korvalin
