#include "foundation/text/id_hash.h"

#include <cstdio>

namespace korvalin {

namespace {

// One ring per thread: a shared ring can be overrun by two threads formatting at once.
struct IdTextRing {
    char buffer[200];
    u32 cursor = 0;

    char* take(u32 needed) {
        if (sizeof buffer - cursor < needed)
            cursor = 0;
        return buffer + cursor;
    }
};

thread_local IdTextRing ring_64;
thread_local IdTextRing ring_32;

} // namespace

const char* IdHash64::to_string(IdHash64 value) {
    char* text = ring_64.take(27);
    int n = std::snprintf(text, 22, "#ID[%016llx]", (unsigned long long)value.id);
    ring_64.cursor += u32(n) + 1;
    return text;
}

const char* IdHash32::to_string(IdHash32 value) {
    char* text = ring_32.take(19);
    int n = std::snprintf(text, 14, "#ID[%08x]", value.id);
    ring_32.cursor += u32(n) + 1;
    return text;
}

} // namespace korvalin
