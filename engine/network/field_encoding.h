// Field values on the wire and in storage: how each FieldKind of a NetworkConfig is written to and
// read from a BitStream, skipped, and compared within its type's tolerance.
//
// Storage (little-endian, NetworkConfig::value_size bytes): BOOL one byte 0 or 1 in a 4-byte slot;
// INT i32; FLOAT f32; VECTOR3 f32 x, y, z; QUATERNION f32 x, y, z, w; STRING nothing; RESOURCE_ID
// and UINT64 u64; ARRAY a u32 count, then max_size element slots, of which 0 .. count-1 are valid.
// Storage pointers need no alignment.
//
// Wire (no type tags: both ends walk the same configuration): BOOL 1 bit; INT value - min in bits
// bits; FLOAT and each VECTOR3 component quantised over [min, max] in bits bits; QUATERNION the
// smallest three in bits bits (bit_stream.h); STRING an 11-bit length, align, the bytes;
// RESOURCE_ID and UINT64 align, then 8 bytes most significant first; ARRAY the count in as many
// bits as max_size has, then the elements. Writers clamp a value to what its type can carry (INT to
// [min, min + 2^bits - 1], floats to [min, max], NaN to min).
//
// Threads: pure functions over caller-owned memory and a caller's stream. Failure: the stream's
// overflow flag is the only report. Reading past the end yields zero bits (0 for 64-bit values); a
// received ARRAY count above max_size, or a STRING longer than the bytes left, sets the flag and
// touches nothing past the data; a writer that runs out of room drops what does not fit.
#pragma once

#include "network/network_config.h"

namespace korvalin {

class BitStream;
class FieldInterpolator;
struct Quaternion;

// Bits of an ARRAY's count: the bit length of max_size (1 gives 1, 5 gives 3, 8 gives 4, 0 gives
// 0).
u32 array_count_bits(u32 max_size);

// A stored value in its wire form, and one read back into storage.
void write_field_value(const void* stored, const NetworkConfig& config,
                       const NetworkFieldType& type, BitStream& stream);
void read_field_value(void* stored, const NetworkConfig& config, const NetworkFieldType& type,
                      BitStream& stream);
void read_object_field(u8* storage, const NetworkConfig& config, const GameObjectType& object,
                       u32 i, BitStream& stream);
// An object's whole field block: every field in field order from its offset, then flushes (the
// writer) or aligns (the reader). Object messages carry no STRING field (it has no storage): the
// object writers, readers and skips pass such fields by. Both walk the type's plan, in one run of
// bits where the type is packed and the stream has room for it, else field by field; the bytes
// are those of write_field_value and read_field_value field by field either way.
// The writer sends the fields mask names (bit i for field i: an update's changed fields), and
// where targets is given, an interpolated field's target rather than its stored value.
void write_object_fields(const NetworkConfig& config, const GameObjectType& object,
                         const u8* storage, BitStream& stream, u64 mask = ~u64(0),
                         const FieldInterpolator* targets = nullptr);
void read_object_fields(const NetworkConfig& config, const GameObjectType& object, u8* storage,
                        BitStream& stream);

// Reading without keeping. skip_field_update reads a changed-field mask of one bit per field
// (bit i for field i) and skips the fields it names; the object and argument skips align at the
// end.
void skip_field_value(const NetworkConfig& config, const NetworkFieldType& type,
                      BitStream& stream);
void skip_object_fields(const NetworkConfig& config, const GameObjectType& object,
                        BitStream& stream);
void skip_field_update(const NetworkConfig& config, const GameObjectType& object,
                       BitStream& stream);
void skip_rpc_arguments(const NetworkConfig& config, const RpcMessageType& message,
                        BitStream& stream);
// A whole RPC payload: the message index byte, the 16-bit session id of a session-only message,
// the arguments. False when the payload is empty or names no message of the configuration: the
// rest of the block cannot be read.
bool skip_rpc_message(const NetworkConfig& config, BitStream& stream);

bool has_interpolated_fields(const NetworkConfig& config, const GameObjectType& object);

// The 4-component distance between a and b or -b, whichever is nearer (the same rotation).
f32 quaternion_distance(const Quaternion& a, const Quaternion& b);
// Whether new_value differs from stored by more than the type's tolerance: BOOL by any change of
// its byte (a tolerance of 3.4028235e38 or more: never), numbers and vectors by their distance,
// 64-bit values by their unsigned difference, ARRAY by its count or any valid element; STRING
// never.
bool field_value_differs(const NetworkConfig& config, const NetworkFieldType& type,
                         const void* stored, const void* new_value);
// Copies a differing value into stored (an ARRAY its count and its differing elements); whether
// anything changed.
bool update_field_value(const NetworkConfig& config, const NetworkFieldType& type, void* stored,
                        const void* new_value);

} // namespace korvalin
