// Feeds arbitrary bytes to a package's bundles: the first byte says how many patches there are
// (0 to 3); the rest is split at every "\n--\n" into the decompressed contents of the base bundle
// and of each patch, stored in raw blocks so that the block layer stays intact. Opening names a
// damaged bundle or lists every part, newest patch first; every entry of every part is then read
// as the loader would read it, under a preference order drawn from the bundles' properties.
#include "foundation/memory/memory_globals.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_files.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/resource_package.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalin;

namespace {

std::string directory;
// Keeps the reads from being optimised away.
volatile u64 sink;

constexpr u64 package_name = 0x1234;
constexpr u32 most_patches = 3;

std::string file_name(i32 patch) {
    char name[64];
    if (patch < 0)
        std::snprintf(name, sizeof name, "%016llx", (unsigned long long)package_name);
    else
        std::snprintf(name, sizeof name, "%016llx.patch_%d", (unsigned long long)package_name,
                      patch);
    return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    directory = make_fuzz_directory("patch_bundles");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 1 || size > 1 << 18)
        return 0;
    u32 patches = data[0] % (most_patches + 1);
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> contents;
    for (size_t at = 0; contents.size() <= patches;) {
        size_t end = rest.find("\n--\n", at);
        contents.push_back(rest.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? rest.size() : end + 4;
    }
    for (u32 i = 0; i <= most_patches; ++i)
        std::remove((directory + "/" + file_name(i32(i))).c_str());
    for (u32 i = 0; i <= patches; ++i) {
        const std::string& bytes = contents[i];
        std::string file = raw_bundle_file(reinterpret_cast<const u8*>(bytes.data()), bytes.size());
        write_fuzz_file(directory + "/" + file_name(i32(i) - 1), file.data(), file.size());
    }

    Allocator& allocator = default_allocator();
    DiskFileSystem disk(directory.c_str());
    ResourcePackage package(allocator, nullptr);
    u64 name = package_name;
    Array<u64> order(allocator);
    const char* damaged = package.open_bundles(disk, &name, &order, nullptr);
    Array<ResourcePackagePart*>& parts = package.parts();
    if (damaged) {
        bool named = false;
        for (u32 i = 0; i <= patches; ++i)
            named |= file_name(i32(i) - 1) == damaged;
        check(named);
        return 0;
    }
    check(parts.size() == patches + 1);
    for (u32 i = 0; i < parts.size(); ++i)
        check(file_name(i32(patches) - 1 - i32(i)) == parts[i]->bundle()->name());

    u64 sum = 0;
    for (ResourcePackagePart* part : parts) {
        Bundle& bundle = *part->bundle();
        const Array<u64>& properties = bundle.property_order().properties();
        for (u32 i = properties.size(); i-- > 0;) {
            if (properties[i] % 3 != 0)
                order.push_back(properties[i]);
        }
        bundle.set_property_order(order);
        for (const PackageEntry& entry : part->entries()) {
            BundleEntry opened = bundle.open_entry(entry.type, entry.name);
            if (opened.missing)
                continue;
            u8 piece[4096];
            while (opened.archive.bytes_left() > 0) {
                u64 n = opened.archive.bytes_left() < sizeof piece ? opened.archive.bytes_left()
                                                                   : sizeof piece;
                if (!opened.archive.read(piece, n))
                    break;
                sum += piece[0];
            }
        }
        bundle.close();
    }
    sink = sum;
    return 0;
}
