/*
 * Reads the rest of an archive into one aligned block and lets the caller's check accept or refuse
 * it. The first fault found is kept and skips the later steps, and every fault leaves through one
 * exit that logs, frees and returns null.
 */
#include "animation/checked_block.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

void* load_checked_block(const u64* name, InputArchive& archive, Allocator& allocator,
                         BlockCheck check, const char* label) {
    u64 size = archive.bytes_left();
    const char* fault = size > 0xFFFFFFFFu ? "it is too large" : nullptr;
    void* block = fault || size == 0 ? nullptr : allocator.allocate(size, 16).pointer;
    // A failed allocation takes this path too, so it is reported as bytes that cannot be read.
    if (!fault && (!block || !archive.read(block, size)))
        fault = size == 0 ? "it has no bytes" : "its bytes cannot be read";
    if (!fault)
        fault = check(block, size);
    if (fault) {
        log_info("animation", "%s %s refused: %s", label, IdHash64::to_string(IdHash64(*name)),
                 fault);
        allocator.deallocate(block);
        return nullptr;
    }
    return block;
}

} // namespace korvalin
