// Feeds arbitrary bytes to the "package" resource's load callback, in either byte order (the
// first byte chooses). A resource it accepts lists exactly what it says and never more property
// words than an entry holds; one it refuses leaves nothing allocated.
#include "fuzz/fuzz_archive.h"
#include "fuzz/fuzz_check.h"
#include "resource/resource_package.h"

#include <cstdlib>

using namespace korvalin;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto* resource = fuzz_load_resource<PackageResource>(data, size, load_package_resource, 7);
    if (!resource)
        return 0;
    // Each entry takes at least 20 bytes, and the flag byte follows them.
    check(u64(resource->entries.size()) * 20 + 4 + 1 <= size - 1);
    for (const PackageEntry& entry : resource->entries)
        check(entry.properties.count <= 12);
    unload_package_resource(nullptr, resource, fuzz_allocator(), nullptr);
    return 0;
}
