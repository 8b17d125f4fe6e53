#include "script/flow/flow_resource.h"

#include <cstring>

namespace korvalin {

namespace {

enum HeaderWord : u32 {
    subflow_count_word = 36,
    subflow_list_word = 40,
};

u32 word(const u8* data, u32 offset) {
    u32 value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

} // namespace

bool FlowResource::check() const {
    if (!data || size < header_size)
        return false;
    u64 count = word(data, subflow_count_word);
    u64 list = word(data, subflow_list_word);
    return count == 0 || (list <= size && count <= (size - list) / 4);
}

u32 FlowResource::subflow_count() const {
    return word(data, subflow_count_word);
}

u32 FlowResource::instance_data_size(ResourceManager&) {
    return 0;
}

void FlowResource::init_subflows(u8*, u8*) {}

} // namespace korvalin
