// Feeds arbitrary bytes to the bundle reader as a bundle's decompressed contents (header, index
// and entry bodies), stored in raw blocks so that the block layer stays intact. Every index entry
// is asked for in order under a preference order drawn from the bundle's own properties, some
// entries the index does not list are asked for too, and every archive handed out is read whole.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_files.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"

#include <cstring>
#include <string>

using namespace korvalin;

namespace {

std::string directory;
// Keeps the reads from being optimised away.
volatile u64 sink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    directory = make_fuzz_directory("bundle");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 20)
        return 0;
    std::string file = raw_bundle_file(data, size);
    write_fuzz_file(directory + "/bundle", file.data(), file.size());
    Allocator& allocator = default_allocator();
    DiskFileSystem disk(directory.c_str());
    Bundle bundle(&disk, "bundle", "bundle.stream", allocator);
    Array<PackageEntry> entries(allocator);
    if (!bundle.open(entries))
        return 0;

    const Array<u64>& properties = bundle.property_order().properties();
    Array<u64> order(allocator);
    for (u32 i = properties.size(); i-- > 0;) {
        if (properties[i] % 3 != 0)
            order.push_back(properties[i]);
    }
    bundle.set_property_order(order);

    u64 sum = 0;
    for (u32 i = 0; i < entries.size(); ++i) {
        // Every fourth entry is asked for under a name it does not have, then found no more.
        u64 name = i % 4 == 3 ? entries[i].name ^ 1 : entries[i].name;
        BundleEntry entry = bundle.open_entry(entries[i].type, name);
        if (entry.missing)
            continue;
        u8 piece[4096];
        while (entry.archive.bytes_left() > 0) {
            u64 n = entry.archive.bytes_left() < sizeof piece ? entry.archive.bytes_left()
                                                              : sizeof piece;
            if (!entry.archive.read(piece, n))
                break;
            sum += piece[0];
        }
        sum += entry.stream_offset + entry.stream_size;
    }
    u64 read = bundle.bytes_read();
    bundle.close();
    if (read > bundle.size() || bundle.bytes_read() != bundle.size())
        std::abort();
    sink = sum;
    return 0;
}
