// MemoryResources: a real ResourceManager and ResourceLoader over an in-memory data source, for
// tests of code that finds its resources through the manager. Each add loads the resource at
// once (queue_load and flush), so a name is added once; every reference taken is released when
// the object goes.
#pragma once

#include "foundation/threads/thread_registry.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "tests/support/doubles/memory_data_source.h"
#include "tests/support/temp_directory.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::test {

class MemoryResources {
public:
    MemoryResources();
    ~MemoryResources();
    MemoryResources(const MemoryResources&) = delete;
    MemoryResources& operator=(const MemoryResources&) = delete;

    ResourceManager& manager() { return manager_; }
    MemoryDataSource& source() { return source_; }

    // Registers the type (raw bytes, default callbacks) on first use, then loads the resource.
    void add(const char* type, const char* name, std::string bytes);
    // Loads a resource whose stream data (read through the file queue, or directly without one)
    // is a file of the given bytes.
    void add_with_stream(const char* type, const char* name, std::string bytes,
                         const std::string& stream);
    // Loads a resource that the data source lists but cannot open: the manager marks it missing.
    void add_missing(const char* type, const char* name);
    // Releases the reference add took: the resource is unloaded.
    void remove(const char* type, const char* name);
    // A "lua" resource holding the bytecode of source.
    void add_lua_bytecode(const char* name, const std::string& source);
    // A "lua" resource holding source as text, as no compiled project would.
    void add_lua_source(const char* name, const std::string& source);

private:
    void load(u64 type, u64 name);

    ThreadRegistry registry_{"main"};
    MemoryDataSource source_;
    ResourceLoader loader_{&registry_, &source_};
    ResourceManager manager_{&loader_};
    std::vector<std::pair<u64, u64>> loaded_;
    std::unique_ptr<TempDirectory> stream_directory_;
    std::unique_ptr<DiskFileSystem> stream_files_;
};

} // namespace korvalin::test
