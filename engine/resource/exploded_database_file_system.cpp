/*
 * Reads a database of (type, name) records into sorted tables and opens the data files they point
 * to. A lookup finds the run of records with equal pairs, lets the property order pick one variant
 * from it and turns the file id of that record into a path for the disk file system. A new
 * database is parsed into local tables and installed once it has been read whole, so a failed
 * reload leaves the earlier records in use.
 */
#include "resource/exploded_database_file_system.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"

#include <cstdio>

namespace korvalin {

namespace {

// Packed size in the file: 8 + 8 + 4 + 8 + 8. The struct in memory may be padded, so its sizeof
// would not do.
constexpr u32 record_bytes = 36;
// Only this version ends with the trailing value.
constexpr u32 trailing_value_version = 5;
constexpr u32 no_trailing_value = 0xffffffffu;

bool pair_less(const DatabaseRecord& record, u64 type, u64 name) {
    return record.type < type || (record.type == type && record.name < name);
}

bool pair_greater(const DatabaseRecord& record, u64 type, u64 name) {
    return record.type > type || (record.type == type && record.name > name);
}

} // namespace

// Id 0x0123456789abcdef gives "data/01/0123456789abcdef". The shift leaves one byte, so the folder
// part has two digits and the text with its NUL fills the 25 bytes exactly.
DataFilePath::DataFilePath(u64 file_id) {
    std::snprintf(text, sizeof text, "data/%02x/%016llx", unsigned(file_id >> 56),
                  (unsigned long long)file_id);
}

bool read_exploded_database(InputArchive& archive, Array<DatabaseRecord>& records,
                            Array<u64>& properties, u32& trailing_value) {
    records.clear();
    properties.clear();
    trailing_value = no_trailing_value;
    u32 version = archive.read_u32();
    u32 count = archive.read_u32();
    // Checked before the resize, so a damaged count cannot ask for memory that the file could not
    // fill: 1000 records need 36000 bytes in the archive.
    if (archive.failed() || !archive.fits(count, record_bytes))
        return archive.fail();
    records.resize(count);
    if (records.size() != count)
        return archive.fail();
    for (u32 i = 0; i < count; ++i) {
        DatabaseRecord& record = records[i];
        record.type = archive.read_value<u64>();
        record.name = archive.read_value<u64>();
        record.properties = archive.read_u32();
        record.data_file = archive.read_value<u64>();
        record.stream_file = archive.read_value<u64>();
        // Lookups search the table by halves: records out of order would hide resources.
        if (i > 0 && pair_less(record, records[i - 1].type, records[i - 1].name)) {
            // Leaving the loop is enough: the failed archive skips the property list, and the
            // check at the end empties both tables.
            archive.fail();
            break;
        }
    }
    u32 property_count = archive.read_u32();
    if (!archive.failed() && archive.fits(property_count, sizeof(u64))) {
        properties.resize(property_count);
        if (properties.size() == property_count)
            archive.read_values(properties.data(), property_count);
        else
            archive.fail();
    } else {
        archive.fail();
    }
    if (version == trailing_value_version)
        trailing_value = archive.read_u32();
    if (archive.failed()) {
        records.clear();
        properties.clear();
        trailing_value = no_trailing_value;
        return false;
    }
    return true;
}

ExplodedDatabaseFileSystem::ExplodedDatabaseFileSystem(const char* data_directory,
                                                       Allocator& tables)
    : disk_(data_directory), tables_(tables), records_(tables), properties_(tables),
      order_(tables) {
    valid_ = read_database();
}

bool ExplodedDatabaseFileSystem::read_database() {
    FileResult<SharedHandle<InputStream>> file =
        disk_.open_input(exploded_database_file, tables_, false);
    if (!file.value) {
        log_info("data_source", "Cannot read the resource database: %s", file.error);
        return false;
    }
    InputArchive archive(file.value, 0, file.value->size);
    Array<DatabaseRecord> records(tables_);
    Array<u64> properties(tables_);
    u32 trailing_value = no_trailing_value;
    if (!read_exploded_database(archive, records, properties, trailing_value)) {
        log_info("data_source", "The resource database '%s' in '%s' is damaged",
                 exploded_database_file, disk_.root());
        return false;
    }
    // The local array takes the old records and frees them on return, so pointers that
    // find_records gave out earlier are stale from then on.
    records_.swap(records);
    properties_.clear_properties();
    for (u64 id : properties)
        properties_.add_property(id);
    // Mask bits follow the list's positions, which the new data may have moved.
    properties_.set_order(order_);
    trailing_value_ = trailing_value;
    return true;
}

// valid_ stays true after a failed reload, since the earlier tables remain; the return value
// speaks for this read alone.
bool ExplodedDatabaseFileSystem::reload() {
    bool read = read_database();
    valid_ = valid_ || read;
    return read;
}

// Two binary searches: the first finds the first record not below the pair, the second, starting
// there, the first record above it. With (1,1), (2,5), (2,5), (3,0) and the pair (2,5), the first
// search narrows 0..4 to 1 and the second narrows 1..4 to 3, so the range is [1, 3). For a pair
// that is absent both stop at the same place and the range is empty.
void ExplodedDatabaseFileSystem::find_range(u64 type, u64 name, u32& first, u32& end) const {
    u32 low = 0;
    u32 high = records_.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (pair_less(records_[middle], type, name))
            low = middle + 1;
        else
            high = middle;
    }
    first = low;
    high = records_.size();
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (pair_greater(records_[middle], type, name))
            high = middle;
        else
            low = middle + 1;
    }
    end = low;
}

const DatabaseRecord* ExplodedDatabaseFileSystem::choose(u64 type, u64 name) const {
    u32 first = 0;
    u32 end = 0;
    find_range(type, name, first, end);
    VariantChoice choice(properties_);
    // The index offered is the place in the whole table, so the chosen one needs no offset from
    // first.
    for (u32 i = first; i < end; ++i)
        choice.offer(i, records_[i].properties);
    return choice.chosen() ? &records_[choice.index()] : nullptr;
}

SharedHandle<InputStream> ExplodedDatabaseFileSystem::open_file(u64 file_id, Allocator& allocator) {
    DataFilePath path(file_id);
    FileResult<SharedHandle<InputStream>> file = disk_.open_input(path.text, allocator, false);
    if (!file.value)
        log_info("data_source", "Missing data file: %s", file.error);
    return static_cast<SharedHandle<InputStream>&&>(file.value);
}

SharedHandle<InputStream> ExplodedDatabaseFileSystem::open_record(const DatabaseRecord& record,
                                                                  Allocator& allocator) {
    return open_file(record.data_file, allocator);
}

SharedHandle<InputStream> ExplodedDatabaseFileSystem::open(u64 type, u64 name,
                                                           Allocator& allocator) {
    const DatabaseRecord* record = choose(type, name);
    if (!record) {
        log_info("data_source", "No data for %s %s under the property order",
                 IdHash64::to_string(IdHash64(type)), IdHash64::to_string(IdHash64(name)));
        return {};
    }
    return open_file(record->data_file, allocator);
}

// A record without a stream has id 0, which opens nothing and logs a missing file;
// record_has_stream tells beforehand.
SharedHandle<InputStream>
ExplodedDatabaseFileSystem::open_record_stream(const DatabaseRecord& record, Allocator& allocator) {
    return open_file(record.stream_file, allocator);
}

FileOpenRequest ExplodedDatabaseFileSystem::open_stream(u64 type, u64 name) {
    // Without a record the request names file 0, which the directory never holds.
    const DatabaseRecord* record = choose(type, name);
    DataFilePath path(record ? record->stream_file : 0);
    // The path text is copied by the request and by the queue, so it may die with this call. The
    // file system goes as a pointer: this object must outlive the queued open.
    return FileOpenRequest(&disk_, path.text);
}

bool ExplodedDatabaseFileSystem::has(u64 type, u64 name) {
    const DatabaseRecord* record = choose(type, name);
    return record && properties_.score(record->properties) >= 0;
}

void ExplodedDatabaseFileSystem::set_property_order(const Array<u64>& order) {
    order_.assign(order);
    properties_.set_order(order);
}

// Appends to out without emptying it, and takes the pair's variants whether or not the property
// order admits them.
void ExplodedDatabaseFileSystem::find_records(u64 type, u64 name,
                                              Array<const DatabaseRecord*>& out) {
    u32 first = 0;
    u32 end = 0;
    find_range(type, name, first, end);
    for (u32 i = first; i < end; ++i)
        out.push_back(&records_[i]);
}

u64 ExplodedDatabaseFileSystem::record_last_modified(const DatabaseRecord& record) {
    DataFilePath path(record.data_file);
    return disk_.last_modified(path.text).value;
}

// The database keeps a reference to tables for later reloads, so that allocator must outlive it.
ExplodedDatabaseFileSystem* create_exploded_database(Allocator& a, const char* data_directory,
                                                     Allocator& tables) {
    ExplodedDatabaseFileSystem* database =
        make_object<ExplodedDatabaseFileSystem>(a, data_directory, tables);
    if (database && !database->valid()) {
        delete_object(a, database);
        return nullptr;
    }
    return database;
}

} // namespace korvalin
