/*
 * Serves resource bytes and stream requests from two maps keyed by (type, name), with each call
 * that touches them under the one mutex, so a test can add entries while a loader opens others.
 * The maps are separate: has and open look at the items, open_stream at the streams, so a resource
 * needs both adds to have both kinds of data.
 */
#include "tests/support/doubles/memory_data_source.h"

#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"

namespace korvalin::test {

MemoryDataSource::MemoryDataSource() : properties_(default_allocator()) {}

void MemoryDataSource::add(u64 type, u64 name, std::string bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    items_[{type, name}] = Item{true, std::move(bytes)};
}

void MemoryDataSource::add_unopenable(u64 type, u64 name) {
    std::lock_guard<std::mutex> hold(mutex_);
    items_[{type, name}] = Item{false, {}};
}

int MemoryDataSource::opens() {
    std::lock_guard<std::mutex> hold(mutex_);
    return opens_;
}

SharedHandle<InputStream> MemoryDataSource::open(u64 type, u64 name, Allocator& allocator) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Counted before the lookup, so an open that finds nothing or an unopenable item counts too.
    ++opens_;
    auto found = items_.find({type, name});
    if (found == items_.end() || !found->second.openable)
        return {};
    // Refers to the bytes inside the map. Adding other keys leaves a std::map entry where it is;
    // adding this key again replaces its bytes.
    const std::string& bytes = found->second.bytes;
    return SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, bytes.data(), bytes.size()));
}

void MemoryDataSource::add_stream(u64 type, u64 name, FileSystem* fs, std::string path) {
    std::lock_guard<std::mutex> hold(mutex_);
    streams_[{type, name}] = {fs, std::move(path)};
}

FileOpenRequest MemoryDataSource::open_stream(u64 type, u64 name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = streams_.find({type, name});
    if (found == streams_.end())
        return FileOpenRequest(nullptr, "");
    return FileOpenRequest(found->second.first, found->second.second.c_str());
}

bool MemoryDataSource::has(u64 type, u64 name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return items_.count({type, name}) != 0;
}

} // namespace korvalin::test
