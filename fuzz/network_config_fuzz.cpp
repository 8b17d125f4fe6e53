// Feeds arbitrary bytes to the loader of network configurations, in both byte orders (byte 0
// chooses). Every answer is null or a configuration whose records keep the promises readers rely
// on: ids sorted, fields packed inside their storage and their defaults, type indices in range,
// the field maps pointing at fields; anything else is a fault.
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "network/network_config.h"

using namespace korvalin;

namespace {

volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* config = fuzz_load_resource<NetworkConfig>(data, size, load_network_config);
    if (!config)
        return 0;
    u64 checksum = config->hash();
    for (const NetworkFieldType& type : config->types)
        checksum += config->value_size(type);
    for (u32 t = 0; t < config->object_types.size(); ++t) {
        const GameObjectType& object = config->object_types[t];
        check(t == 0 || config->object_types[t - 1].id < object.id);
        check(config->find_object_type(object.id) == &object);
        check(object.field_count() <= max_object_fields);
        check(u64(object.default_offset) + object.storage_size <= config->default_values.size());
        u64 end = 0;
        for (u32 i = 0; i < object.field_count(); ++i) {
            check(object.field_types[i] < config->types.size());
            check(object.field_offset(i) == end);
            end += config->value_size(config->field_type(object, i));
            i32 index = object.field_index(object.field_ids[i]);
            // The map comes from the data: a field may be missing from it, never past the fields.
            check(index == -1 || (index >= 0 && u32(index) < object.field_count()));
        }
        check(end <= object.storage_size);
        const u8* defaults = config->default_fields(object);
        for (u32 i = 0; i < object.storage_size; ++i)
            checksum += defaults[i];
    }
    for (u32 m = 0; m < config->messages.size(); ++m) {
        const RpcMessageType& message = config->messages[m];
        check(config->find_message(message.id) == &message);
        for (u32 type : message.arguments)
            check(type < config->types.size());
    }
    check(config->messages.size() <= max_rpc_messages);
    sink = checksum;
    unload_network_config(nullptr, config, fuzz_allocator(), nullptr);
    return 0;
}
