/*
 * Keeps resource bytes and missing marks in two maps under the same key, the hashes of type and
 * name. Tests fill them by text, while get and has look them up by id.
 */
#include "tests/support/doubles/resource_manager_double.h"

#include "foundation/text/id_hash.h"
#include "tests/support/lua_fixtures.h"

namespace korvalin::test {

namespace {
std::pair<u64, u64> key(const char* type, const char* name) {
    return {IdHash64(type).id, IdHash64(name).id};
}
} // namespace

void* ResourceManagerDouble::get(u64 type, u64 name) {
    // Checked first, so a name marked missing stays missing even if data is added for it. A name
    // in neither map gives null instead, and has is false for both.
    if (missing_.count({type, name}))
        return reinterpret_cast<void*>(resource_missing_mark);
    auto found = resources_.find({type, name});
    return found == resources_.end() ? nullptr : found->second.data();
}

bool ResourceManagerDouble::has(u64 type, u64 name) {
    void* data = get(type, name);
    return data && data != reinterpret_cast<void*>(resource_missing_mark);
}

ResourceType* ResourceManagerDouble::add_type(u64 type) {
    added_types.push_back(type);
    // A deque does not move its elements when it grows at the end, so records handed out earlier
    // stay valid.
    added_records.push_back(reinterpret_cast<ResourceType*>(type_records_.emplace_back().data()));
    return added_records.back();
}

void ResourceManagerDouble::add(const char* type, const char* name, std::vector<uint8_t> data) {
    resources_[key(type, name)] = std::move(data);
}

void ResourceManagerDouble::add_missing(const char* type, const char* name) {
    missing_[key(type, name)] = true;
}

void ResourceManagerDouble::add_lua_bytecode(const char* name, const std::string& source) {
    add("lua", name, lua_resource(compile_lua(source, name)));
}

void ResourceManagerDouble::add_lua_source(const char* name, const std::string& source) {
    add("lua", name, lua_resource(source));
}

} // namespace korvalin::test
