// PackageEntry: one resource of a package part, as bundles list their index into it and the
// "package" resource stores it: type id, name id and the property words that the load request
// carries to the type's load callback. Plain data, 72 bytes.
#pragma once

#include "foundation/types.h"

namespace korvalin {

struct EntryProperties {
    u32 count;
    u32 words[12];
};

struct PackageEntry {
    u64 type;
    u64 name;
    EntryProperties properties;
};

static_assert(sizeof(PackageEntry) == 72, "the package resource stores entries of 72 bytes");

} // namespace korvalin
