/*
 * Puts resources into an in-memory source and loads them through a real manager. Names are hashed
 * to 64-bit ids, the source is told of the entry, and load then queues and flushes the request, so
 * the source must know an entry before load runs. loaded_ gains one pair for each load, and remove
 * and the destructor use it to give the references back.
 */
#include "tests/support/memory_resources.h"

#include "foundation/text/id_hash.h"
#include "tests/support/lua_fixtures.h"
#include "tools/data_writer/lua_chunk.h"

#include <algorithm>

namespace korvalin::test {

MemoryResources::MemoryResources() = default;

MemoryResources::~MemoryResources() {
    // The body runs before the members are destroyed, so the manager, the loader and the stream
    // files still exist here.
    for (const auto& [type, name] : loaded_)
        manager_.release(type, name, nullptr);
}

void MemoryResources::load(u64 type, u64 name) {
    if (!manager_.has_type(type))
        manager_.add_type(type);
    manager_.queue_load(&type, &name, nullptr, nullptr);
    manager_.flush();
    loaded_.push_back({type, name});
}

void MemoryResources::add(const char* type, const char* name, std::string bytes) {
    u64 type_id = IdHash64(type).id;
    u64 name_id = IdHash64(name).id;
    source_.add(type_id, name_id, std::move(bytes));
    load(type_id, name_id);
}

void MemoryResources::add_with_stream(const char* type, const char* name, std::string bytes,
                                      const std::string& stream) {
    if (!stream_directory_) {
        stream_directory_ = std::make_unique<TempDirectory>();
        stream_files_ = std::make_unique<DiskFileSystem>(stream_directory_->path().c_str());
    }
    u64 type_id = IdHash64(type).id;
    u64 name_id = IdHash64(name).id;
    // The underscore keeps pairs apart: ids 1 and 23 give "1_23", ids 12 and 3 give "12_3".
    std::string file = std::to_string(type_id) + "_" + std::to_string(name_id);
    write_whole_file(*stream_directory_ / file, stream);
    // The stream has to be registered before add, which loads the resource at once.
    source_.add_stream(type_id, name_id, stream_files_.get(), file);
    add(type, name, std::move(bytes));
}

void MemoryResources::add_missing(const char* type, const char* name) {
    u64 type_id = IdHash64(type).id;
    u64 name_id = IdHash64(name).id;
    source_.add_unopenable(type_id, name_id);
    load(type_id, name_id);
}

void MemoryResources::remove(const char* type, const char* name) {
    std::pair<u64, u64> held{IdHash64(type).id, IdHash64(name).id};
    auto found = std::find(loaded_.begin(), loaded_.end(), held);
    if (found == loaded_.end())
        return;
    manager_.release(held.first, held.second, nullptr);
    // If the pair stayed in the list, the destructor would release the same reference again.
    loaded_.erase(found);
}

void MemoryResources::add_lua_bytecode(const char* name, const std::string& source) {
    add("lua", name, data_writer::lua_resource(compile_lua(source, name)));
}

void MemoryResources::add_lua_source(const char* name, const std::string& source) {
    add("lua", name, data_writer::lua_resource(source));
}

} // namespace korvalin::test
