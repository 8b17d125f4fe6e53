// Bundle: the reader of one bundle file: a u32 the reader passes over, then one compressed block
// stream whose contents are a u32 entry count N, 32 u64 property slots (0 names no property; the
// others, in slot order, are the bundle's property list), an index of N {u64 type, u64 name} and
// the N entry bodies in index order (foundation/io/bundle_entry.h). Each entry holds variants of
// the resource, one per combination of properties; the preference order picks one
// (resource/property_order.h). Stream data lies raw in the ".stream" companion file.
//
// The package owns the bundle; the bundle owns its file stream, its decompressing stream and its
// tables, all from its "bundle" proxy, which serves both threads below (it locks when the backing
// allocator is not thread safe). The package calls open,
// set_property_order, close, size and bytes_read on the main thread; open_entry runs on the
// loader thread, one request at a time, in index order: the file is read once, strictly forward.
// bytes_read may run while open_entry does. open_stream only reads fields fixed at construction.
//
// Failure: a name longer than 31 bytes is refused (open fails; for the stream name, the stream
// file cannot be opened). open fails, with a logged reason and nothing appended, when the file
// cannot be opened or its header is damaged. A damaged entry, or one asked for that does not lie
// ahead in the index, comes back missing with a logged reason; after damage every later entry
// is missing too. A corrupt compressed block ends the process with a message naming the bundle,
// or, for a bundle made with CorruptBlock::fail (a mod: the user's data, not the game's), makes
// that entry and every later one missing and the bundle damaged().
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/proxy_allocator.h"
#include "resource/compressed_input_stream.h"
#include "resource/file_queue.h"
#include "resource/file_system.h"
#include "resource/package_entry.h"
#include "resource/property_order.h"

namespace korvalin {

struct BundleEntry {
    bool missing = true;
    // Over the chosen variant's data, ahead of the decompressing stream's position.
    InputArchive archive;
    u32 stream_size = 0;
    u32 stream_offset = 0;
};

class Bundle {
public:
    // Longest name kept, with its NUL.
    static constexpr u32 name_size = 32;
    static constexpr u32 property_slots = 32;

    // The bundle's memory comes through a proxy named "bundle" over backing.
    Bundle(FileSystem* fs, const char* name, const char* stream_name,
           Allocator& backing = default_allocator(), CorruptBlock on_corrupt = CorruptBlock::fatal);
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    // Reads the header and appends one entry per index record, type and name set, the rest zero.
    bool open(Array<PackageEntry>& entries);
    // order is most preferred first.
    void set_property_order(const Array<u64>& order);
    BundleEntry open_entry(u64 type, u64 name);
    // The companion's region (offset, size), opened on the file queue.
    FileOpenRequest open_stream(i32 offset, i32 size);
    // Drops the decompressing stream and the file; entries opened later are missing.
    void close();

    u64 size() const { return size_; }
    // Bytes of the file consumed so far; the whole size once closed.
    u64 bytes_read() const;

    // Something read since open was not what a bundle holds: a corrupt block, a cut file.
    bool damaged() const { return content_.failed() || (inflating_ && inflating_->error); }
    const char* name() const { return name_; }
    const char* stream_name() const { return stream_name_; }
    const PropertyOrder& property_order() const { return properties_; }

private:
    BundleEntry read_entry(u64 type, u64 name);
    void damaged(u64 type, u64 name);

    ProxyAllocator allocator_;
    FileSystem* fs_;
    char name_[name_size];
    char stream_name_[name_size];
    bool name_refused_ = false;
    CorruptBlock on_corrupt_;
    // Over the decompressed contents; without a stream when closed.
    InputArchive content_;
    CompressedInputStream* inflating_ = nullptr; // content_'s stream while open
    u32 entry_count_ = 0;
    u32 entries_passed_ = 0;
    u64 size_ = 0;
    PropertyOrder properties_;
};

} // namespace korvalin
