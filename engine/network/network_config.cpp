/*
 * Loads the network configuration, checks it and answers look-ups in it. ConfigReader::read goes
 * through the header, the tables in the order of the data, the checks between records and finally
 * the field plans, and stops at the first failure. The order counts: check_object_types measures
 * fields along element chains that check_types has shown to end, and build_plans shifts by field
 * indexes and widths that the checks have bounded. The find methods in turn rely on the id order
 * those checks enforce, and load_network_config hands out a config only when the whole read
 * succeeded.
 */
#include "network/network_config.h"

#include "foundation/io/input_archive.h"
#include "foundation/text/id_hash.h"
#include "network/bit_stream.h"
#include "network/field_encoding.h"
#include "resource/checked_reader.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvalin {

static_assert(std::endian::native == std::endian::little,
              "the configuration hash reads the types as they lie in memory");

namespace {

// Readers of nested arrays recurse once per level; a deeper chain is refused rather than risk the
// stack on data from outside.
constexpr u32 max_array_depth = 16;

// Bytes each record takes in the data at least, for checking counts before anything is made.
constexpr u32 type_bytes = 23;
// Five words of its own and the counts of four lists that may be empty: 36 bytes.
constexpr u32 object_type_bytes = 5 * 4 + 4 * 4;
// The id, the reliable flag, the priority, the session_only flag, the fixed-size name and the
// count of an argument list that may be empty.
constexpr u32 message_bytes = 4 + 1 + 4 + 1 + rpc_message_name_size + 4;

// The largest u32, so a saturated size still fits when value_size narrows it.
constexpr u64 saturated_size = 0xFFFFFFFFull;

// Bytes a value takes in an object's storage, whatever its width on the wire: an int sent in 5
// bits still takes 4 bytes. Strings count 0. chain_size steps through arrays before it asks, so no
// array kind arrives here.
u32 storage_bytes(u8 kind) {
    switch (kind) {
    case field_bool:
    case field_int:
    case field_float: return 4;
    case field_vector3: return 12;
    case field_quaternion: return 16;
    case field_resource_id:
    case field_uint64: return 8;
    default: return 0;
    }
}

// The storage size of a type, walking its element chain without recursion; saturates, and stops
// after max_steps links (the caller's guard against a chain the loader has not yet checked).
u64 chain_size(const PodArray<NetworkFieldType>& types, const NetworkFieldType& type,
               u32 max_steps) {
    // total collects the 4-byte counts and scale the number of innermost elements. For an array of
    // 3 arrays of 10 ints, total goes to 4 and scale to 3, then total to 4 + 4 * 3 = 16 and scale
    // to 30; the ints add 30 * 4, which makes 136.
    u64 total = 0;
    u64 scale = 1;
    const NetworkFieldType* at = &type;
    for (u32 step = 0; at->kind == field_array; ++step) {
        if (step == max_steps || at->element() >= types.size())
            return saturated_size;
        total += 4 * scale;
        scale *= at->max_size();
        // Testing at every link keeps both values below 32 bits, so the 64-bit products of the
        // next link have room.
        if (total >= saturated_size || scale >= saturated_size)
            return saturated_size;
        at = &types[at->element()];
    }
    total += scale * storage_bytes(at->kind);
    return total < saturated_size ? total : saturated_size;
}

// Searches the half-open range from lo to hi, so an empty table gives null at once. The ids must
// rise strictly, or records would be missed. In 10, 20, 30 a search for 30 looks at index 1, moves
// lo to 2 and finds it there.
template <class Record> const Record* bisect(const Array<Record>& records, u32 id) {
    u32 lo = 0, hi = records.size();
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (id > records[mid].id)
            lo = mid + 1;
        else if (id < records[mid].id)
            hi = mid;
        else
            return &records[mid];
    }
    return nullptr;
}

// Callers pass the hash so far as the seed, which chains the blocks and makes their order count.
u64 hash_bytes(const void* bytes, u64 length, u64 seed) {
    return murmur_hash_64(bytes, i32(length), seed);
}

u64 hash_u32s(const PodArray<u32>& values, u64 seed) {
    return hash_bytes(values.data(), u64(values.size()) * 4, seed);
}

// Reads the data in order and then checks what the records say of each other, stopping at the
// first damage, which it logs once.
class ConfigReader : private CheckedReader {
public:
    ConfigReader(NetworkConfig& config, InputArchive& archive, const u64* name)
        : CheckedReader(archive, name, "Network", "network_config"), config_(config),
          archive_(archive) {}

    bool read() {
        archive_.read_u32(); // the format version: any value reads alike
        config_.session_mode = archive_.read_u32();
        config_.reliable_buffer_size = archive_.read_u32();
        config_.receive_buffer_size = archive_.read_u32();
        if (archive_.failed())
            return damaged("ends inside its header");
        // The reads must keep this order, which is the layout of the data. The checks wait until
        // the tables are in, because an array type may name an element type that stands later in
        // the table.
        return read_types() && values(config_.aux_words, "aux words") &&
               values(config_.aux_bytes, "aux bytes") &&
               values(config_.default_values, "default values") && read_object_types() &&
               read_messages() && check_types() && check_object_types() && check_messages() &&
               build_plans();
    }

private:
    bool read_types() {
        u32 count = 0;
        if (!counted(count, type_bytes, "types"))
            return false;
        if (!config_.types.resize(count))
            return damaged("has more types than memory holds");
        for (NetworkFieldType& type : config_.types) {
            // hash() later reads these records as raw bytes, so a member left unset would show in
            // its result.
            type = {};
            // Reads three neighbouring bytes in one go, bits and interpolated among them; these
            // members must stay next to kind in the struct.
            archive_.read_values(&type.kind, 3);
            type.snap_threshold = archive_.read_value<f32>();
            type.id = archive_.read_u32();
            type.tolerance = archive_.read_value<f32>();
            // Both bounds are kept as raw words; for the kinds with a float range, min() and max()
            // take them as the bits of a float.
            type.lower = archive_.read_u32();
            type.upper = archive_.read_u32();
        }
        return !archive_.failed() || damaged("ends inside its types");
    }

    bool read_object_types() {
        u32 count = 0;
        if (!counted(count, object_type_bytes, "object types"))
            return false;
        if (!config_.object_types.resize(count))
            return damaged("has more object types than memory holds");
        for (GameObjectType& object : config_.object_types) {
            object.id = archive_.read_u32();
            object.storage_size = archive_.read_u32();
            object.default_offset = archive_.read_u32();
            object.priority = archive_.read_value<f32>();
            object.update_rate = archive_.read_value<f32>();
            // The map is read last because read_field_map compares its indexes with field_count(),
            // which needs the field types in place.
            if (!values(object.field_types, "field types") ||
                !values(object.field_ids, "field ids") ||
                !values(object.field_offsets, "field offsets") || !read_field_map(object))
                return false;
        }
        return !archive_.failed() || damaged("ends inside its object types");
    }

    bool read_field_map(GameObjectType& object) {
        u32 count = 0;
        // An entry is two words, the field id and its index, hence at least 8 bytes each.
        if (!counted(count, 8, "field map entries"))
            return false;
        if (!object.field_index_map.reserve(count))
            return damaged("has a field map larger than memory holds");
        for (u32 i = 0; i < count; ++i) {
            u32 id = archive_.read_u32();
            u32 index = archive_.read_u32();
            // Asked before the entry is used, so that values from a read past the end never enter
            // the map.
            if (archive_.failed())
                return damaged("ends inside a field map");
            // field_index() returns these indexes as they are, so one equal to the field count,
            // such as 3 of 3, is refused here.
            if (index >= object.field_count())
                return damaged("maps a field to index %u of %u", index, object.field_count());
            if (!object.field_index_map.set(id, index))
                return damaged("has a field map larger than memory holds");
        }
        return true;
    }

    bool read_messages() {
        u32 count = 0;
        if (!counted(count, message_bytes, "messages"))
            return false;
        if (count > max_rpc_messages)
            return damaged("has %u messages, more than %u", count, max_rpc_messages);
        if (!config_.messages.resize(count))
            return damaged("has more messages than memory holds");
        for (RpcMessageType& message : config_.messages) {
            message.id = archive_.read_u32();
            message.reliable = archive_.read_value<u8>();
            message.priority = archive_.read_value<f32>();
            message.session_only = archive_.read_value<u8>();
            archive_.read(message.name, rpc_message_name_size);
            if (!values(message.arguments, "message arguments"))
                return false;
            // The name is a fixed block of bytes; without a NUL inside it, reading it as text
            // would run on into other memory.
            if (!std::memchr(message.name, 0, rpc_message_name_size))
                return damaged("has a message name without its end");
        }
        return !archive_.failed() || damaged("ends inside its messages");
    }

    bool check_types() {
        const PodArray<NetworkFieldType>& types = config_.types;
        for (u32 i = 0; i < types.size(); ++i) {
            const NetworkFieldType& type = types[i];
            switch (type.kind) {
            case field_int:
                if (type.bits < 1 || type.bits > 32)
                    return damaged("gives type %u a width of %u bits", i, type.bits);
                break;
            case field_float:
            case field_vector3:
                if (type.bits < 1 || type.bits > 32)
                    return damaged("gives type %u a width of %u bits", i, type.bits);
                // The quantiser divides by the range.
                if (!std::isfinite(type.min()) || !std::isfinite(type.max()) ||
                    !(type.min() < type.max()))
                    return damaged("gives type %u the range %g to %g", i, double(type.min()),
                                   double(type.max()));
                break;
            case field_quaternion: {
                // A quaternion is 2 bits and three components of equal width, so 5 bits is the
                // least. For widths below 2 the unsigned subtraction wraps to a huge number, and
                // the test below refuses them. The widest accepted is 100 bits, where 98 / 3 gives
                // 32.
                u32 component_bits = (u32(type.bits) - 2) / 3;
                if (type.bits < 5 || component_bits > 32)
                    return damaged("gives quaternion type %u a width of %u bits", i, type.bits);
                break;
            }
            case field_array:
                if (!check_element_chain(i))
                    return false;
                break;
            case field_bool:
            case field_string:
            case field_resource_id:
            case field_uint64: break;
            default: return damaged("gives type %u the kind %u", i, type.kind);
            }
        }
        return true;
    }

    // Follows the element types from one array to the next. A loop has no end of its own and is
    // caught by the depth limit: an array whose element is itself is refused at depth 16. Since
    // value_size walks with the same limit, a chain accepted here is measured to its end.
    bool check_element_chain(u32 first) {
        const PodArray<NetworkFieldType>& types = config_.types;
        u32 at = first;
        for (u32 depth = 0; types[at].kind == field_array; ++depth) {
            if (depth == max_array_depth)
                return damaged("nests the arrays of type %u more than %u deep (or in a loop)",
                               first, max_array_depth);
            // Must come before the step to the element, which uses the index on the table.
            if (types[at].element() >= types.size())
                return damaged("gives array type %u the element type %u of %u", at,
                               types[at].element(), types.size());
            // The first array may itself hold nothing; only arrays met as elements are refused.
            if (depth > 0 && types[at].max_size() == 0)
                // Elements that take no bits: a count read from a few bits would loop billions
                // of times over nothing.
                return damaged("makes array type %u an array of arrays that hold nothing", first);
            at = types[at].element();
        }
        return true;
    }

    bool type_index(u32 index, const char* what) {
        return index < config_.types.size() ||
               damaged("gives %s the type %u of %u", what, index, config_.types.size());
    }

    bool check_object_types() {
        const Array<GameObjectType>& objects = config_.object_types;
        for (u32 t = 0; t < objects.size(); ++t) {
            const GameObjectType& object = objects[t];
            // Equal ids are refused as well, since bisect could return either record.
            if (t > 0 && object.id <= objects[t - 1].id)
                return damaged("has its object types out of id order");
            u32 fields = object.field_count();
            // build_plans keeps one bit per field in 64-bit masks, so this limit must not grow
            // beyond 64.
            if (fields > max_object_fields)
                return damaged("gives an object type %u fields, more than %u", fields,
                               max_object_fields);
            // The three lists are parallel: entry i of each describes field i.
            if (object.field_ids.size() != fields || object.field_offsets.size() != fields)
                return damaged("gives an object type %u field types, %u ids and %u offsets",
                               fields, object.field_ids.size(), object.field_offsets.size());
            // Fields must lie packed, without gaps: a bool, a vector3 and a uint64 have to start
            // at 0, 4 and 16 and end at 24. A string takes no storage, so the field after it has
            // the same offset. Kept in 64 bits, the sum of saturated sizes cannot wrap round to
            // match a 32-bit offset.
            u64 end = 0;
            for (u32 i = 0; i < fields; ++i) {
                if (!type_index(object.field_types[i], "a field"))
                    return false;
                if (object.field_offsets[i] != end)
                    return damaged("places field %u of an object type at %u, not %llu", i,
                                   object.field_offsets[i], (unsigned long long)end);
                // The type index was tested above, before field_type uses it.
                end += config_.value_size(config_.field_type(object, i));
            }
            // Storage larger than the packed fields is accepted.
            if (end > object.storage_size)
                return damaged("packs %llu bytes of fields into %u of storage",
                               (unsigned long long)end, object.storage_size);
            // Added in 64 bits: an offset of 0xFFFFFFFF and a size of 2 would wrap to 1 in 32 bits
            // and pass.
            if (u64(object.default_offset) + object.storage_size > config_.default_values.size())
                return damaged("places a default block outside its %u default bytes",
                               config_.default_values.size());
        }
        return true;
    }

    // After the checks: kinds, widths and offsets are known good.
    bool build_plans() {
        // Works out once per field what depends only on its type, and sums the wire widths in
        // plan_bits.
        for (GameObjectType& object : config_.object_types) {
            if (!object.plan.resize(object.field_count()))
                return damaged("has more fields than memory holds");
            object.plan_bits = 0;
            object.packed = true;
            object.sent_fields = 0;
            object.interpolated_fields = 0;
            for (u32 i = 0; i < object.field_count(); ++i) {
                const NetworkFieldType& type = config_.field_type(object, i);
                FieldStep& step = object.plan[i];
                step = {};
                step.offset = object.field_offsets[i];
                step.kind = type.kind;
                step.type = object.field_types[i];
                step.bits = type.bits;
                // The comparison rests on the order of the kinds: the flag is dropped for those
                // numbered after field_quaternion.
                step.interpolated = type.interpolated && type.kind <= field_quaternion;
                // Bit i stands for field i. An int, a string and a float give binary 101, as
                // strings are left out.
                object.sent_fields |= u64(type.kind != field_string) << i;
                object.interpolated_fields |= u64(step.interpolated) << i;
                // The switch adds the field's width to plan_bits; the difference afterwards is the
                // width of this field alone.
                u32 before = object.plan_bits;
                switch (type.kind) {
                case field_bool:
                    object.plan_bits += 1;
                    break;
                case field_int:
                    step.lowest = type.int_min();
                    object.plan_bits += type.bits;
                    break;
                case field_float:
                case field_vector3:
                    step.min = type.min();
                    step.max = type.max();
                    step.range = step.max - step.min;
                    // The highest code the width can hold, 255 for 8 bits. The shift is done in 64
                    // bits because a width of 32 would shift a 32-bit one out of its range.
                    step.steps = f32((u64(1) << type.bits) - 1);
                    object.plan_bits += type.kind == field_float ? type.bits : 3 * type.bits;
                    break;
                case field_quaternion:
                    // From here step.bits is the width of one component, not of the whole value. A
                    // type of 32 bits gives 10 and takes 2 + 30 bits; one of 31 gives 9 and takes
                    // only 29.
                    step.bits = u8((type.bits - 2) / 3);
                    step.steps = quantize::steps_of(step.bits);
                    object.plan_bits += 2 + 3 * step.bits;
                    break;
                // A string adds no bits and leaves packed as it is.
                case field_string:
                    break;
                default:
                    // Arrays, resource ids and 64-bit values add nothing to plan_bits, so with
                    // packed false the sum does not cover every sent field.
                    object.packed = false;
                    break;
                }
                // Fits a byte: the widest cases are a vector3 with 96 bits and a quaternion with
                // 98.
                step.wire_bits = u8(object.plan_bits - before);
            }
        }
        return true;
    }

    bool check_messages() {
        const Array<RpcMessageType>& messages = config_.messages;
        for (u32 m = 0; m < messages.size(); ++m) {
            // As for the object types, find_message needs strictly rising ids.
            if (m > 0 && messages[m].id <= messages[m - 1].id)
                return damaged("has its messages out of id order");
            for (u32 type : messages[m].arguments) {
                if (!type_index(type, "a message argument"))
                    return false;
            }
        }
        return true;
    }

    NetworkConfig& config_;
    InputArchive& archive_;
};

} // namespace

f32 NetworkFieldType::min() const {
    // Reinterprets the bits and converts nothing: 0x3F800000 reads as 1.0.
    return std::bit_cast<f32>(lower);
}

f32 NetworkFieldType::max() const {
    return std::bit_cast<f32>(upper);
}

i32 GameObjectType::field_index(u32 field_id) const {
    const u32* index = field_index_map.get(field_id);
    // An id that is not in the map gives -1, so the result must be tested before it is used as an
    // index.
    return index ? i32(*index) : -1;
}

// A failed load leaves the config partly filled; the caller must discard it, as
// load_network_config does.
bool NetworkConfig::load(InputArchive& archive, const u64* name) {
    return ConfigReader(*this, archive, name).read();
}

const RpcMessageType* NetworkConfig::find_message(u32 id) const {
    return bisect(messages, id);
}

const GameObjectType* NetworkConfig::find_object_type(u32 id) const {
    return bisect(object_types, id);
}

u32 NetworkConfig::value_size(const NetworkFieldType& type) const {
    // A size beyond 32 bits comes back as 0xFFFFFFFF and not as its wrapped low bits.
    return u32(chain_size(types, type, max_array_depth));
}

// Chains the blocks in a fixed order. Left out are, among others, the buffer sizes, the aux words,
// priorities, update rates, field offsets and the messages' reliable and session_only flags, so
// configurations that differ only in these hash alike.
u64 NetworkConfig::hash() const {
    u64 h = hash_bytes(&session_mode, 4, 15);
    // An empty table leaves the hash as it was; the lists inside the records below are hashed even
    // when empty.
    if (!aux_bytes.empty())
        h = hash_bytes(aux_bytes.data(), aux_bytes.size(), h);
    if (!default_values.empty())
        h = hash_bytes(default_values.data(), default_values.size(), h);
    // Takes the records as they lie in memory, so adding or moving a member of NetworkFieldType
    // changes the hash.
    if (!types.empty())
        h = hash_bytes(types.data(), u64(types.size()) * sizeof(NetworkFieldType), h);
    for (const GameObjectType& object : object_types) {
        h = hash_bytes(&object.id, 4, h);
        h = hash_bytes(&object.storage_size, 4, h);
        h = hash_bytes(&object.default_offset, 4, h);
        h = hash_u32s(object.field_types, h);
        h = hash_u32s(object.field_ids, h);
    }
    for (const RpcMessageType& message : messages) {
        h = hash_bytes(&message.id, 4, h);
        // Covers the whole block, the bytes after the name's NUL included.
        h = hash_bytes(message.name, rpc_message_name_size, h);
        h = hash_u32s(message.arguments, h);
    }
    return h;
}

// storage is the start of the object's whole block, to which the field's offset is added; i has to
// be below the object's field count.
bool NetworkConfig::update_field(const GameObjectType& object, u32 i, u8* storage,
                                 const void* new_value) const {
    return update_field_value(*this, field_type(object, i), storage + object.field_offset(i),
                              new_value);
}

void* load_network_config(void*, const u64* name, InputArchive& archive, Allocator& allocator,
                          RenderResourceContext*, const EntryProperties*) {
    // The allocator serves twice: the object is made from it, and the config receives it as its
    // own argument.
    NetworkConfig* config = make_object<NetworkConfig>(allocator, allocator);
    if (!config)
        return nullptr;
    if (!config->load(archive, name)) {
        delete_object(allocator, config);
        return nullptr;
    }
    return config;
}

// Must be given the allocator the config was loaded with, since the object is returned to it.
void unload_network_config(void*, void* data, Allocator& allocator, RenderResourceContext*) {
    delete_object(allocator, static_cast<NetworkConfig*>(data));
}

} // namespace korvalin
