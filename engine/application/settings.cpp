#include "application/settings.h"

#include "application/application_options.h"
#include "foundation/fatal_error.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "platform/os/file.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database_file_system.h"

namespace korvalin {

namespace {

// Reads one settings file (the settings or the editor settings) into tree; every failure but a
// missing optional file ends start-up, naming the file.
void read_settings_or_exit(FileSystem& fs, const char* name, ConfigValue& tree, bool required,
                           Allocator& allocator) {
    SettingsReadError error(allocator);
    if (read_settings(fs, name, tree, allocator, error))
        return;
    const char* path = error.path.c_str();
    switch (error.failure) {
    case SettingsFailure::missing:
        if (required)
            show_fatal_error("Cannot open settings file '%s'.", path);
        log_info("Settings", "Cannot open settings file '%s'; it is skipped.", path);
        return;
    case SettingsFailure::malformed:
        show_fatal_error("Syntax error in settings file '%s' at line %u, column %u:\n%s", path,
                         error.report.line, error.report.column, error.report.text);
    case SettingsFailure::out_of_memory:
        show_fatal_error("Out of memory reading settings file '%s'.", path);
    case SettingsFailure::too_many_files:
        show_fatal_error("Cannot read settings file '%s': the settings have read %u files through "
                         "INCLUDE already, so their includes repeat without end.",
                         path, max_settings_files);
    case SettingsFailure::none:
        return;
    }
}

// Everything starts from the data folder: a folder that is missing, or that is not compiled data
// (a game's source, such as the sample's samples/ folder, is the likely mistake), is said as
// such, with how to make one, instead of as a settings file that cannot be opened.
void check_data_folder(const ApplicationOptions& options) {
    // Compiling makes the folder, and a host serves the files.
    if (options.compile || !options.host.empty())
        return;
    // An empty folder (the program run by its bare name, or "-data-dir @3" with no placeholder 3)
    // is the current directory, as every file system over it reads it: checked as such.
    const char* folder = options.data_source_directory();
    if (!folder[0])
        folder = ".";
    const char* option = options.bundle_mode() ? "-bundle-dir" : "-data-dir";
    os::PathInfo info;
    if (!os::path_info(folder, info))
        show_fatal_error("The data folder '%s' (%s) does not exist.", folder, option);
    if (!info.is_directory)
        show_fatal_error("The data folder '%s' (%s) is a file, not a folder.", folder, option);
    if (options.bundle_mode())
        return;
    String database(default_allocator(), folder);
    database.append("/");
    database.append(exploded_database_file);
    if (!os::path_info(database.c_str(), info))
        show_fatal_error(
            "The data folder '%s' (-data-dir) is not compiled data: it has no %s. The data writer "
            "compiles a game's packages into one: korvalin-data-writer unpacked PACKAGE... "
            "FOLDER (the sample's compiled data is samples/data in the build folder, made by "
            "building the target korvalin_sample_data).",
            folder, exploded_database_file);
}

} // namespace

LoadedSettings load_settings(const ApplicationOptions& options, Allocator& statics) {
    check_data_folder(options);
    return load_settings(options.data_source_directory(), options.ini_file.c_str(),
                         options.editor_ini_file.c_str(), statics);
}

LoadedSettings load_settings(const char* directory, const char* ini_file,
                             const char* editor_ini_file, Allocator& statics) {
    DiskFileSystem fs(directory);
    LoadedSettings result;
    {
        // The trees, the include bookkeeping and the file texts are all scratch: the blob is the
        // one thing that lasts.
        ScopedTempAllocator allocator(thread_temp_pool());
        ConfigValue tree(allocator);
        read_settings_or_exit(fs, ini_file, tree, true, allocator);
        if (tree.kind() != ConfigKind::object)
            tree.make_object();
        const ConfigValue& boot_package = tree.member("boot_package");
        if (boot_package.kind() == ConfigKind::string)
            result.boot_package_id = IdHash64(boot_package.text());
        if (editor_ini_file[0]) {
            ConfigValue editor(allocator);
            read_settings_or_exit(fs, editor_ini_file, editor, false, allocator);
            tree.merge(editor);
        }
        result.blob = write_binary_config(statics, tree, false);
    }
    if (!result.blob.data)
        show_fatal_error("Out of memory compiling the settings of '%s'.", ini_file);
    return result;
}

} // namespace korvalin
