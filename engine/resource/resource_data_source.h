// ResourceDataSource: how the resource system reads an unpacked data directory, where every
// compiled resource is a file of its own and a database maps (type, name) to those files. A
// resource may have several records, its variants for different resource properties, chosen by
// the preference order as bundles choose (resource/property_order.h). Null in a project that
// runs from bundles.
//
// The application owns the data source and destroys it after the loader. open runs on the loader
// thread; has, open_stream and set_property_order on the main thread, never overlapping a choice
// on the loader (no lock guards the order); reload only while no load is in flight.
// Failure: an open that finds no eligible record, or whose file cannot be opened, gives an empty
// handle, and the resource is then missing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_stream.h"
#include "foundation/io/shared_handle.h"
#include "resource/file_queue.h"

namespace korvalin {

struct DatabaseRecord {
    u64 type;
    u64 name;
    u32 properties;  // property mask
    u64 data_file;   // id of the file that holds the data
    u64 stream_file; // id of the file that holds the stream data; 0 for none
};

class ResourceDataSource {
public:
    ResourceDataSource() = default;
    virtual ~ResourceDataSource() = default;
    ResourceDataSource(const ResourceDataSource&) = delete;
    ResourceDataSource& operator=(const ResourceDataSource&) = delete;

    // Reads the database again; false, with the tables kept as they were, when it cannot.
    virtual bool reload() = 0;
    virtual SharedHandle<InputStream> open_record(const DatabaseRecord& record,
                                                  Allocator& allocator) = 0;
    virtual SharedHandle<InputStream> open(u64 type, u64 name, Allocator& allocator) = 0;
    virtual SharedHandle<InputStream> open_record_stream(const DatabaseRecord& record,
                                                         Allocator& allocator) = 0;
    // The chosen record's stream file, opened on the file queue, without a region.
    virtual FileOpenRequest open_stream(u64 type, u64 name) = 0;
    // Whether some record of the pair is eligible with a score that is not negative.
    virtual bool has(u64 type, u64 name) = 0;
    // order is most preferred first.
    virtual void set_property_order(const Array<u64>& order) = 0;
    // Appends every record of the pair, eligible or not, in stored order.
    virtual void find_records(u64 type, u64 name, Array<const DatabaseRecord*>& out) = 0;
    virtual u32 record_properties(const DatabaseRecord& record) = 0;
    virtual const Array<u64>& properties() = 0;
    virtual bool record_has_stream(const DatabaseRecord& record) = 0;
    // Last-write time of the record's data file as a FILETIME; 0 when it cannot be had.
    virtual u64 record_last_modified(const DatabaseRecord& record) = 0;
    virtual u32 trailing_value() = 0;
    virtual const char* root_directory() = 0;
};

} // namespace korvalin
