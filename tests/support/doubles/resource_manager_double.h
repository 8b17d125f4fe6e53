// ResourceManagerDouble: serves resources from memory by (type, name), and the missing mark for
// names marked missing; records the types added.
#pragma once

#include "resource/resource_manager.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::test {

class ResourceManagerDouble final : public ResourceManager {
public:
    void* get(u64 type, u64 name) override;
    bool has(u64 type, u64 name) override;
    // A zeroed block of its own per call stands in for the record.
    ResourceType* add_type(u64 type) override;

    void add(const char* type, const char* name, std::vector<uint8_t> data);
    void add_missing(const char* type, const char* name);
    // A "lua" resource holding the bytecode of source.
    void add_lua_bytecode(const char* name, const std::string& source);
    // A "lua" resource holding source as text, as no compiled project would.
    void add_lua_source(const char* name, const std::string& source);

    // Type ids in the order add_type received them, and the block each call returned.
    std::vector<u64> added_types;
    std::vector<ResourceType*> added_records;

private:
    std::deque<std::array<uint64_t, 32>> type_records_;
    std::map<std::pair<u64, u64>, std::vector<uint8_t>> resources_;
    std::map<std::pair<u64, u64>, bool> missing_;
};

} // namespace korvalin::test
