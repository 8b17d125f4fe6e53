// Reading settings files: one SJSON file into a tree, and one settings file with every file its
// "INCLUDE"s name merged in (the rule is in settings.h).
//
// The files are read through the given file system; trees, names and texts come from the given
// allocator (scratch memory in practice). Any thread may read its own files into its own tree.
// Failure is returned, never logged, except that an include that is missing, names a file being
// read already (a cycle) or is not text is logged under "Settings" and skipped.
#pragma once

#include "foundation/config/sjson_reader.h"
#include "foundation/text/string.h"
#include "resource/file_system.h"

namespace korvalin {

enum class SjsonFileResult { read, missing, malformed, out_of_memory };

// Reads the whole file at path through fs and parses it into target. missing: it cannot be
// opened or read (target untouched); malformed: report says where the text went wrong, and
// target holds what was read before; out_of_memory: there was no scratch memory for the stream
// or the text (target untouched).
SjsonFileResult read_sjson_file(FileSystem& fs, const char* path, ConfigValue& target,
                                SjsonReport& report);

// How many files one settings file may read with everything it includes. A project reads a
// handful; includes that branch out again and again (a file included twice by each file of a
// chain) would read exponentially many.
constexpr u32 max_settings_files = 256;

enum class SettingsFailure {
    none,
    missing,       // the top-level file cannot be opened (a missing include is skipped)
    malformed,     // a file read has a syntax error: report says where
    out_of_memory, // no scratch memory for a file, its text or its tree
    too_many_files // the includes would read more than max_settings_files files
};

struct SettingsReadError {
    explicit SettingsReadError(Allocator& allocator) : path(allocator) {}
    SettingsFailure failure = SettingsFailure::none;
    String path; // the file as the system sees it
    SjsonReport report;
};

// Reads the settings file name with its includes into target; false, with error set, at the
// first failure (target then holds what was read before it). Two spellings of one file name
// ("./a", "a//", "b/../a" and "a" alike) are one file for the cycle test.
bool read_settings(FileSystem& fs, const char* name, ConfigValue& target, Allocator& allocator,
                   SettingsReadError& error);

} // namespace korvalin
