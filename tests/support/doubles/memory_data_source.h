// MemoryDataSource: a data source that serves resources from bytes in memory by (type, name),
// for tests that need a real loader and manager without files. Resources may be added while the
// loader runs; the bytes of a resource must not be replaced while a load of it is in flight.
#pragma once

#include "resource/resource_data_source.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvalin::test {

class MemoryDataSource final : public ResourceDataSource {
public:
    MemoryDataSource();

    void add(u64 type, u64 name, std::string bytes);
    // Listed, so has is true, but every open fails, as when its data file has gone.
    void add_unopenable(u64 type, u64 name);
    // Opens asked for so far.
    int opens();

    bool reload() override { return true; }
    SharedHandle<InputStream> open_record(const DatabaseRecord&, Allocator&) override { return {}; }
    SharedHandle<InputStream> open(u64 type, u64 name, Allocator& allocator) override;
    SharedHandle<InputStream> open_record_stream(const DatabaseRecord&, Allocator&) override {
        return {};
    }
    // The stream data of a resource: the file at path on fs, opened on the file queue.
    void add_stream(u64 type, u64 name, FileSystem* fs, std::string path);
    // Only resources given add_stream have stream data; for others the request opens nothing.
    FileOpenRequest open_stream(u64 type, u64 name) override;
    bool has(u64 type, u64 name) override;
    void set_property_order(const Array<u64>&) override {}
    void find_records(u64, u64, Array<const DatabaseRecord*>&) override {}
    u32 record_properties(const DatabaseRecord&) override { return 0; }
    const Array<u64>& properties() override { return properties_; }
    bool record_has_stream(const DatabaseRecord&) override { return false; }
    u64 record_last_modified(const DatabaseRecord&) override { return 0; }
    u32 trailing_value() override { return 0; }
    const char* root_directory() override { return ""; }

private:
    struct Item {
        bool openable = true;
        std::string bytes;
    };

    std::mutex mutex_;
    std::map<std::pair<u64, u64>, Item> items_;
    std::map<std::pair<u64, u64>, std::pair<FileSystem*, std::string>> streams_;
    Array<u64> properties_;
    int opens_ = 0;
};

} // namespace korvalin::test
