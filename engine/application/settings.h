// The settings: one SJSON file ("settings.ini" unless the command line names another) in the
// data-source directory, with its "INCLUDE"s replaced by the files they name and an optional
// editor settings file laid over it, compiled once into a read-only blob that every subsystem
// reads by key with a default at each use.
//
// Include rule: an object's "INCLUDE" (a name or an array of names) reads name + ".ini", with '/'
// taken as '\', and merges it over that object, later files over earlier ones; the key itself is
// removed. The editor file overrides everything except "boot_package", read before it is merged.
//
// Ownership: the caller owns the blob (from the allocator it gave) and frees it at shutdown;
// views into it live no longer. Threads: read on the main thread during start-up; views may be
// read from any thread afterwards.
//
// Failure: a missing settings file, a syntax error in any settings file, running out of scratch
// memory while reading one, and includes that read more than 256 files for one top-level file
// (an include branching out without end) end the process through the fatal path with a message
// naming the file (and the line, column and message of a syntax error): running on a half-read
// tree would hide the fault. A missing included or editor file, an include of a file that is
// being read already (a cycle, whatever spelling of its name: "./a", "a//", "b/../a" are all
// "a") and an "INCLUDE" that is not text are logged under "Settings" and skipped.
#pragma once

#include "application/settings_reader.h"
#include "foundation/config/binary_config.h"
#include "foundation/text/id_hash.h"

namespace korvalin {

struct ApplicationOptions;

struct LoadedSettings {
    BinaryConfigBlob blob;
    // The IdHash64 of the settings file's "boot_package" text; 0 when it is not text.
    IdHash64 boot_package_id;
};

// Reads the options' settings file (and editor settings file) from their data-source directory.
// Ends start-up, saying what is wrong, when that folder does not exist or (with -data-dir) holds
// no compiled data; compiling and a file-serving host skip the check. An empty folder is the
// current directory.
LoadedSettings load_settings(const ApplicationOptions& options, Allocator& statics);
// The same from a given directory; editor_ini_file "" for none.
LoadedSettings load_settings(const char* directory, const char* ini_file,
                             const char* editor_ini_file, Allocator& statics);

} // namespace korvalin
