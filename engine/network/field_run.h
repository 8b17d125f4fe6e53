// Runs of objects of one type: many objects' field blocks written or read at once, with the bytes
// and the values of write_object_fields and read_object_fields called object by object (every
// field sent, no interpolation targets).
//
// A run goes in stages over groups of objects: quantisation of each field across the group in
// structure-of-arrays form (four objects to a vector where the machine has SSE2, eight for
// VECTOR3 and QUATERNION fields where it has AVX2), the fields' wire bits joined per field (a
// VECTOR3's three steps, a QUATERNION's index and smallest three), then each block packed with
// 64-bit words at the offsets its type fixes; a read unpacks the words and turns the group's steps
// back into values the same way. A type takes the staged form when it is packed
// (field_encoding.h), each field's wire bits fit 64 and a block fits 512 bits; other types, a
// stream that stands inside a byte and the end of a stream without the stores' slack go object by
// object.
//
// Threads: pure functions over caller-owned memory and a caller's stream. Failure: as the object
// forms, the stream's overflow flag. Storages may repeat (each field then holds the last object's
// value, as object-by-object reads leave it).
#pragma once

#include "network/network_config.h"

namespace korvalin {

class BitStream;

void write_object_run(const NetworkConfig& config, const GameObjectType& object,
                      const u8* const* storages, u32 count, BitStream& stream);

// The first stage alone, for senders that pack one object's fields for many receivers: each
// object's joined wire bits per sent field (field i's at joined[j][i]; the slots of STRING fields
// untouched). False, with nothing written, where the type does not take the staged form.
bool quantize_object_run(const GameObjectType& object, const u8* const* storages, u32 count,
                         u64* const* joined);
// An object's block from its joined bits: the fields mask names, then a flush; the bytes of
// write_object_fields with that mask and no targets.
void write_joined_fields(const GameObjectType& object, const u64* joined, BitStream& stream,
                         u64 mask = ~u64(0));
void read_object_run(const NetworkConfig& config, const GameObjectType& object, u8* const* storages,
                     u32 count, BitStream& stream);

// Whether VECTOR3 and QUATERNION stages take eight objects at a time where the processor has
// AVX2 (the default) or four, for tests and benchmarks that compare the two: both give the same
// bits. Not to be called while a run is in flight on another thread.
void set_field_run_wide_lanes(bool on);

} // namespace korvalin
