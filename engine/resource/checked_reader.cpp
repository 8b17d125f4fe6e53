/*
 * Reads element counts, checks them against the data the archive holds, and logs damage under the
 * resource's name and type.
 */
#include "resource/checked_reader.h"

#include "foundation/log.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

bool CheckedReader::counted(u32& count, u32 min_bytes, const char* what) {
    // count keeps the value read even when it is refused, so callers must test the result.
    count = archive_.read_u32();
    if (archive_.failed())
        return damaged("ends before its %s", what);
    if (!archive_.fits(count, min_bytes))
        return damaged("counts %u %s, more than its data holds", count, what);
    return true;
}

void CheckedReader::report(const char* what) {
    log_info(system_, "Resource damaged: %s.%s %s",
             name_ ? IdHash64::to_string(IdHash64(*name_)) : "?", type_, what);
}

} // namespace korvalin
