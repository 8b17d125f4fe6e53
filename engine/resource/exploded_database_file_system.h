// ExplodedDatabaseFileSystem: the ResourceDataSource over an unpacked data directory. The
// directory holds "exploded_database.db" and one file per data item at "data/%02x/%016llx" (the
// item's 64-bit file id: its top byte, then all of it). The database, little-endian and unaligned:
// u32 version, u32 record count N, N records of 36 bytes {u64 type, u64 name, u32 property mask,
// u64 data file id, u64 stream file id} sorted by (type, name) as unsigned values, u32 property
// count M, M u64 property ids, and in version 5 a trailing u32 handed out unchanged.
//
// Owns its disk file system over the directory and its tables, from the tables allocator; opened
// streams come from the caller's allocator. Threads as ResourceDataSource says; the disk file
// system serves several threads at once. Failure: a database that cannot be read whole (missing,
// truncated, counts larger than the file) leaves the object without records and create gives
// null, with the reason logged; see ResourceDataSource for opens.
#pragma once

#include "resource/disk_file_system.h"
#include "resource/property_order.h"
#include "resource/resource_data_source.h"

namespace korvalin {

constexpr const char* exploded_database_file = "exploded_database.db";

// "data/%02x/%016llx" for a file id: 24 characters and the NUL.
struct DataFilePath {
    explicit DataFilePath(u64 file_id);
    char text[25];
};

// Reads a whole database from the archive into the tables (emptied first); false when the data
// does not hold one, and the archive says where it ended.
bool read_exploded_database(InputArchive& archive, Array<DatabaseRecord>& records,
                            Array<u64>& properties, u32& trailing_value);

class ExplodedDatabaseFileSystem final : public ResourceDataSource {
public:
    ExplodedDatabaseFileSystem(const char* data_directory, Allocator& tables);

    // Whether the database was read at construction.
    bool valid() const { return valid_; }

    bool reload() override;
    SharedHandle<InputStream> open_record(const DatabaseRecord& record,
                                          Allocator& allocator) override;
    SharedHandle<InputStream> open(u64 type, u64 name, Allocator& allocator) override;
    SharedHandle<InputStream> open_record_stream(const DatabaseRecord& record,
                                                 Allocator& allocator) override;
    FileOpenRequest open_stream(u64 type, u64 name) override;
    bool has(u64 type, u64 name) override;
    void set_property_order(const Array<u64>& order) override;
    void find_records(u64 type, u64 name, Array<const DatabaseRecord*>& out) override;
    u32 record_properties(const DatabaseRecord& record) override { return record.properties; }
    const Array<u64>& properties() override { return properties_.properties(); }
    bool record_has_stream(const DatabaseRecord& record) override {
        return record.stream_file != 0;
    }
    u64 record_last_modified(const DatabaseRecord& record) override;
    u32 trailing_value() override { return trailing_value_; }
    const char* root_directory() override { return disk_.root(); }

private:
    bool read_database();
    // The records of the pair: [first, end) of the table.
    void find_range(u64 type, u64 name, u32& first, u32& end) const;
    // Null when the pair has no eligible record.
    const DatabaseRecord* choose(u64 type, u64 name) const;
    SharedHandle<InputStream> open_file(u64 file_id, Allocator& allocator);

    DiskFileSystem disk_;
    Allocator& tables_;
    Array<DatabaseRecord> records_;
    PropertyOrder properties_;
    // The order last set, most preferred first: a reload applies it to the new property list.
    Array<u64> order_;
    u32 trailing_value_ = 0xffffffffu;
    bool valid_ = false;
};

// Null when a has no memory or the database cannot be read; delete with delete_object(a, ...).
ExplodedDatabaseFileSystem* create_exploded_database(Allocator& a, const char* data_directory,
                                                     Allocator& tables);

} // namespace korvalin
