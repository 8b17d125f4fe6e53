// Feeds arbitrary bytes to the unpacked data directory as its database file. A database that is
// accepted is queried for every pair it lists and some it does not, under a preference order
// drawn from its own properties; the data files are absent, so every open must come back empty.
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_files.h"
#include "resource/exploded_database_file_system.h"

#include <string>

using namespace korvalin;

namespace {

std::string directory;
// Keeps the reads from being optimised away.
volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    directory = make_fuzz_directory("database");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    write_fuzz_file(directory + "/exploded_database.db", data, size);

    Allocator& allocator = default_allocator();
    ExplodedDatabaseFileSystem* database =
        create_exploded_database(allocator, directory.c_str(), allocator);
    if (!database)
        return 0;
    Array<u64> order(allocator);
    const Array<u64>& properties = database->properties();
    for (u32 i = 0; i < properties.size() && i < 40; ++i) {
        if (properties[i] & 1)
            order.push_back(properties[i]);
    }
    database->set_property_order(order);

    // The same bytes read from memory give the records to ask for.
    SharedHandle<InputStream> memory = SharedHandle<InputStream>::adopt(
        allocator, make_object<MemoryInputStream>(allocator, data, size));
    InputArchive archive(memory, 0, size);
    Array<DatabaseRecord> records(allocator);
    Array<u64> listed_properties(allocator);
    u32 trailing_value = 0;
    if (!read_exploded_database(archive, records, listed_properties, trailing_value) ||
        trailing_value != database->trailing_value())
        std::abort();
    u64 sum = trailing_value;
    for (u32 i = 0; i < records.size() && i < 64; ++i) {
        const DatabaseRecord& record = records[i];
        Array<const DatabaseRecord*> same(allocator);
        database->find_records(record.type, record.name, same);
        if (same.empty())
            std::abort();
        sum += database->has(record.type, record.name) + database->has(record.type, ~record.name);
        sum += database->record_properties(record) + database->record_has_stream(record);
        if (database->open(record.type, record.name, allocator))
            std::abort();
    }
    delete_object(allocator, database);
    sink = sum;
    return 0;
}
