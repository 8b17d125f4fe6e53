// load_checked_block: the shared body of the load callbacks of resources read in place. The
// archive's bytes go into a block of their own, 16-byte aligned, and are kept only if `check`
// finds nothing wrong; otherwise "<label> <name> refused: <why>" is logged and null returned, so
// the type's default applies. The caller owns the returned block (the resource manager frees it
// through the allocator). Runs on the loader thread.
#pragma once

#include "foundation/types.h"

namespace korvalin {

class Allocator;
class InputArchive;

// Null when the bytes are acceptable, else why not.
using BlockCheck = const char* (*)(const void* data, u64 size);

void* load_checked_block(const u64* name, InputArchive& archive, Allocator& allocator,
                         BlockCheck check, const char* label);

} // namespace korvalin
