// ApplicationOptions: the command line, parsed once at start into one record that the run keeps
// for its whole life and every later stage reads: the run, the settings loader, start-up, the
// frame loop and the scripts. The options of the data tool-chain are parsed into it as well.
//
// Parsing: each argument is compared whole and case-sensitively with the options; one that takes
// values reads them from the arguments that follow, which are never taken as options. Unknown
// arguments are skipped, "--" ends the parse, a later option overwrites an earlier one (-recompile
// and -map-source-dir add to their lists). "-@N text" sets placeholder N (a digit); a value marked
// expanded has each "@N" replaced by placeholder N as it was then, in one pass, so a placeholder's
// own text is never expanded again; an "@" not followed by a digit stays as it is.
//
// Ownership: every string and list inside the record is its own. recompile points at the texts of
// the argument list, which must outlive the record. Threads: built and read on the main thread.
// Failure: parsing never fails and prints nothing. A number that does not parse reads as 0; an
// option whose values are cut off by the end of the command line is ignored; a tool-chain file
// that cannot be read, or names no usable project, is logged under "ApplicationOptions" and
// changes nothing.
#pragma once

#include "foundation/memory/proxy_allocator.h"
#include "foundation/text/string.h"
#include "resource/virtual_file_system.h"

namespace korvalin {

struct ApplicationOptions {
    explicit ApplicationOptions(const Array<String>& arguments);
    ApplicationOptions(const ApplicationOptions&) = delete;
    ApplicationOptions& operator=(const ApplicationOptions&) = delete;

    // Bundles or the unpacked data directory: without a host, bundles exactly when a bundle
    // directory is given; with a host, as -bundled-project says.
    bool bundle_mode() const;
    // Where the settings, the DLC list and the resources are read: bundle_dir in bundle mode,
    // else data_dir.
    const char* data_source_directory() const;

    // "application_options": every string and list of the record allocates through it.
    ProxyAllocator allocator;

    String data_dir;
    // The directory beside data_dir named "editor".
    String editor_dir;
    bool dump_physics_metadata = false;
    bool compile = false;
    bool compiler_server = false;
    bool thumbnail_server = false;
    bool viewport_provider = false;
    bool continue_flag = false;
    bool install_content = false;
    bool warm_file_cache = false;
    String compile_from_platform;
    String compile_for_platform;
    VirtualFileSystem source_file_system;
    String bundle_dir;
    String host;
    String project;
    String source_platform;
    String window_title;
    bool break_on_lua_crash = false;
    bool bundled_project = false;
    f32 wait_time = 0.0f;
    bool hold = false;
    String ini_file;
    String editor_ini_file;
    f32 wait_after_error = 2.0f;
    i32 port = 0;
    bool pumped = false;
    bool no_file_cache = false;
    bool clear_file_cache = false;
    bool print_version = false;
    bool rendering = true;
    i32 session_id = 0;
    String relay_host;
    i32 relay_port = 14033;
    bool relay_host_given = false;
    Array<const char*> recompile;
    bool strip_debug = false;
    bool enable_remote_cache = false;
    i64 parent_window = 0;
    // -1 where not given; the window then takes its size from the settings.
    i32 rect_x = -1;
    i32 rect_y = -1;
    i32 rect_height = -1;
    i32 rect_width = -1;
    bool crash_dump = false;
};

} // namespace korvalin
