// ResourceManagerDouble: serves resources from memory by (type, name), and the missing mark for
// names marked missing.
#pragma once

#include "resource/resource_manager.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::test {

class ResourceManagerDouble final : public ResourceManager {
public:
    void* get(u64 type, u64 name) override;

    void add(const char* type, const char* name, std::vector<uint8_t> data);
    void add_missing(const char* type, const char* name);
    // A "lua" resource holding the bytecode of source.
    void add_lua_bytecode(const char* name, const std::string& source);
    // A "lua" resource holding source as text, as no compiled project would.
    void add_lua_source(const char* name, const std::string& source);

private:
    std::map<std::pair<u64, u64>, std::vector<uint8_t>> resources_;
    std::map<std::pair<u64, u64>, bool> missing_;
};

} // namespace korvalin::test
