// CheckedReader: the first reading step of a resource loader whose data comes from outside: counts
// checked against the bytes left before anything is allocated from them, and damage reported once
// as "Resource damaged: NAME.TYPE what" to the loader's log system.
//
// Lives on the loader's stack for one load and borrows the archive and the name; allocates only
// through the arrays it fills. Threads: the resource loader thread of that load. Failure: every
// check returns false after logging; the loader stops at the first false and refuses the resource.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/io/input_archive.h"

#include <cstdio>

namespace korvalin {

class CheckedReader {
public:
    // system: the log system; type: the resource type's extension. Both outlive the reader.
    CheckedReader(InputArchive& archive, const u64* name, const char* system, const char* type)
        : archive_(archive), name_(name), system_(system), type_(type) {}

    InputArchive& archive() { return archive_; }

    // Logs the damage, what the format (a literal of the loader's) says of it, and gives false.
    template <class... Args> bool damaged(const char* format, Args... args) {
        char what[160];
        if constexpr (sizeof...(args) == 0)
            std::snprintf(what, sizeof what, "%s", format);
        else
            std::snprintf(what, sizeof what, format, args...);
        report(what);
        return false;
    }

    // A u32 count of records taking at least min_bytes each in the data: false when the data ends
    // first or holds fewer bytes than the count needs.
    bool counted(u32& count, u32 min_bytes, const char* what);

    // A counted array of plain values.
    template <class T> bool values(PodArray<T>& out, const char* what) {
        u32 count = 0;
        if (!counted(count, sizeof(T), what))
            return false;
        if (!out.resize(count))
            return damaged("has more %s than memory holds", what);
        if (!archive_.read_values(out.data(), count))
            return damaged("ends inside its %s", what);
        return true;
    }

private:
    void report(const char* what);

    InputArchive& archive_;
    const u64* name_;
    const char* system_;
    const char* type_;
};

} // namespace korvalin
