// NetworkConfig: the loaded "network_config" resource, the contract every peer of a game session
// shares: the value types that travel on the wire, the replicated object types with their fields
// and default values, the RPC messages with their arguments, the session topology and the sizes of
// each endpoint's reliable queue and receive store. Peers compare hash() to know they run the
// same contract; the runtime itself never does.
//
// The data (every field in the data's byte order, which the archive reverses when it differs from
// the machine's; floats as their bit patterns; an array is a u32 count, then its elements):
//   u32 version (31; read and ignored), u32 session_mode, u32 reliable_buffer_size,
//   u32 receive_buffer_size;
//   types: per type byte kind, byte bits, byte interpolated, u32 snap_threshold, u32 id,
//     u32 tolerance, u32 min or element, u32 max or max_size (23 bytes);
//   aux_words: u16 each; aux_bytes: bytes; default_values: bytes;
//   object_types: per type u32 id, storage_size, default_offset, priority, update_rate; then
//     field_types, field_ids and field_offsets (u32 each); then the field map: a u32 count and
//     that many pairs {u32 field id, u32 field index};
//   messages: per message u32 id, byte reliable, u32 priority, byte session_only, 64 bytes name,
//     arguments (u32 type indices).
//
// Ownership: the record and all its arrays come from the allocator the resource system hands the
// load callback and go back to it on unload. Threads: loaded on the resource loader thread, read
// on the main thread afterwards; it never changes after loading, so readers take no lock.
//
// Failure: the data is outside input, so the loader checks it before anything trusts it: counts
// against the bytes left, kinds and bit widths, type indices and acyclic ARRAY element chains,
// fields packed in order inside their storage, default blocks inside the default values, at most
// 64 fields per object type and 256 messages, ids sorted without duplicates, message names
// terminated, field-map entries in range. Damaged data (or a load that gets no memory) gives null,
// logged as "Resource damaged: NAME.network_config ..."; the resource manager then answers the
// type's default name.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

enum FieldKind : u8 {
    field_bool = 0,
    field_int = 1,
    field_float = 2,
    field_vector3 = 3,
    field_quaternion = 4,
    field_string = 5,
    field_resource_id = 6,
    field_uint64 = 7,
    field_array = 8,
};

// One value type. Laid out as the 24-byte little-endian image the configuration hash reads.
struct NetworkFieldType {
    u32 id; // IdHash32 of the type's name
    f32 snap_threshold;
    f32 tolerance;
    u8 kind; // FieldKind
    u8 bits;
    u8 interpolated;
    u8 pad;
    u32 lower; // i32 min (INT), f32 min (FLOAT, VECTOR3), type index of the elements (ARRAY)
    u32 upper; // f32 max (FLOAT, VECTOR3), most elements (ARRAY)

    i32 int_min() const { return i32(lower); }
    f32 min() const;
    f32 max() const;
    u32 element() const { return lower; }
    u32 max_size() const { return upper; }
};
static_assert(sizeof(NetworkFieldType) == 24);

// One field of an object type as the object encoders walk it (field_encoding.h), found once when
// the configuration loads instead of for every field of every message: its kind and storage
// offset, and its width and range in the form the quantisation uses.
struct FieldStep {
    u32 offset;
    u8 kind; // FieldKind
    u8 bits; // per value; per component for VECTOR3; per smallest component for QUATERNION
    u8 interpolated; // its type is interpolated and of a kind the interpolator follows
    u8 wire_bits;    // in an object block (BOOL to QUATERNION, at most 98; else 0)
    u32 type;   // index into NetworkConfig::types
    i32 lowest; // INT
    f32 min;    // FLOAT, VECTOR3
    f32 max;
    f32 range; // max - min
    f32 steps; // 2^bits - 1 (FLOAT, VECTOR3, QUATERNION)
};

struct GameObjectType {
    explicit GameObjectType(Allocator& allocator)
        : field_types(allocator), field_ids(allocator), field_offsets(allocator),
          field_index_map(allocator), plan(allocator) {}

    u32 field_count() const { return field_types.size(); }
    u32 field_offset(u32 i) const { return field_offsets[i]; }
    // The index of the field with that IdHash32 id; -1 when the type has none.
    i32 field_index(u32 field_id) const;

    u32 id = 0;
    u32 storage_size = 0;
    u32 default_offset = 0;
    f32 priority = 0;
    f32 update_rate = 0;
    PodArray<u32> field_types; // type index of each field, in field order
    PodArray<u32> field_ids;
    PodArray<u32> field_offsets;
    HashMap<u32, u32> field_index_map;
    // Every field in field order, built by the loader. packed: every field is a BOOL, INT, FLOAT,
    // VECTOR3, QUATERNION or STRING (which object messages pass by), so that an object's bits,
    // plan_bits in all, go in one run; otherwise the encoders go value by value.
    PodArray<FieldStep> plan;
    u32 plan_bits = 0;
    bool packed = false;
    // Bit i for each field i an object message carries (every kind but STRING), and for each
    // whose FieldStep::interpolated is set.
    u64 sent_fields = 0;
    u64 interpolated_fields = 0;
};

inline constexpr u32 rpc_message_name_size = 64;

struct RpcMessageType {
    explicit RpcMessageType(Allocator& allocator) : arguments(allocator) {}

    u32 id = 0;
    u8 reliable = 0;
    u8 session_only = 0;
    f32 priority = 0;
    char name[rpc_message_name_size] = {};
    PodArray<u32> arguments; // type index of each argument, in order
};

inline constexpr u32 network_config_version = 31;
// The changed-field mask of an object update is 64 bits; a message index is one byte.
inline constexpr u32 max_object_fields = 64;
inline constexpr u32 max_rpc_messages = 256;

class NetworkConfig {
public:
    explicit NetworkConfig(Allocator& allocator)
        : types(allocator), aux_words(allocator), aux_bytes(allocator), default_values(allocator),
          object_types(allocator), messages(allocator) {}

    // Reads and checks the data; false (logged, naming the resource by name) when it is damaged.
    // The record is left partly filled then and only fit to be destroyed.
    bool load(InputArchive& archive, const u64* name);

    // Bisection by id; null when absent. A record's index is its position in its array.
    const RpcMessageType* find_message(u32 id) const;
    const GameObjectType* find_object_type(u32 id) const;

    // Bytes a value of the type takes in field storage: BOOL, INT, FLOAT 4, VECTOR3 12,
    // QUATERNION 16, STRING 0, RESOURCE_ID and UINT64 8, ARRAY 4 + max_size x its element's.
    // Saturates at 0xFFFFFFFF for an ARRAY type no field uses (the loader keeps every field's
    // inside its storage).
    u32 value_size(const NetworkFieldType& type) const;
    const NetworkFieldType& field_type(const GameObjectType& object, u32 i) const {
        return types[object.field_types[i]];
    }
    const u8* default_fields(const GameObjectType& object) const {
        return default_values.data() + object.default_offset;
    }
    // The 64-bit configuration hash; covers neither the buffer sizes, aux_words, an object type's
    // priority, update rate, offsets and map, nor a message's flags and priority.
    u64 hash() const;

    // Copies new_value into field i of storage when it differs from the stored value beyond the
    // field type's tolerance; whether it did.
    bool update_field(const GameObjectType& object, u32 i, u8* storage,
                      const void* new_value) const;

    u32 session_mode = 0;
    u32 reliable_buffer_size = 0;
    u32 receive_buffer_size = 0;
    PodArray<NetworkFieldType> types;
    PodArray<u16> aux_words; // loaded, read by nothing
    PodArray<u8> aux_bytes;  // read by the hash only
    PodArray<u8> default_values;
    Array<GameObjectType> object_types; // sorted by id, unsigned
    Array<RpcMessageType> messages;     // sorted by id, unsigned
};

// The callbacks of the resource type "network_config". It has no bring-in callback.
void* load_network_config(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext* context, const EntryProperties* properties);
void unload_network_config(void* user, void* data, Allocator& allocator,
                           RenderResourceContext* context);

template <> struct ResourceTypeOf<NetworkConfig> {
    static constexpr const char* name = "network_config";
};

} // namespace korvalin
