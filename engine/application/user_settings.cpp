/*
 * Loads and saves the tree of user settings as an SJSON file whose path comes from the settings.
 * Both directions get the path from user_settings_path and work in a scratch allocator on the
 * thread's temporary pool, so only the caller's tree outlives a call. Saving builds the whole text
 * in memory, writes it to a temporary file and renames that over the target.
 */
#include "application/user_settings.h"

#include "application/settings.h"
#include "foundation/config/sjson_writer.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file.h"
#include "resource/disk_file_system.h"

namespace korvalin {

namespace {

const char* user_settings_name(BinaryConfigValue settings) {
    // The null default marks a missing name, which user_settings_path and save_user_settings both
    // test for.
    return settings.get("win32").get("user_settings").to_string(nullptr);
}

bool write_file_whole(DiskFileSystem& fs, const char* path, StringBuilder& text,
                      Allocator& scratch) {
    FileResult<SharedHandle<OutputStream>> opened = fs.open_output(path, scratch, false);
    if (!opened.value)
        return false;
    opened.value->write(text.data(), text.size());
    opened.value->flush();
    // The error flag is read after the flush, so that a failure met while flushing counts too.
    return !opened.value->error;
}

} // namespace

bool user_settings_path(BinaryConfigValue settings, String& out) {
    const char* name = user_settings_name(settings);
    String folder(out.allocator());
    if (!name || !app_data_directory(folder))
        return false;
    out.assign(name);
    out.replace_all("%APPDATA%", folder.c_str());
    return true;
}

bool load_user_settings(BinaryConfigValue settings, ConfigValue& user_settings) {
    // Emptied first, so that the early returns below leave no settings from a previous load.
    user_settings.reset();
    ScopedTempAllocator scratch(thread_temp_pool());
    String path(scratch);
    if (!user_settings_path(settings, path))
        return false;
    DiskFileSystem fs("");
    if (!fs.exists(path.c_str()))
        return false;
    ConfigValue tree(scratch);
    SjsonReport report;
    switch (read_sjson_file(fs, path.c_str(), tree, report)) {
    case SjsonFileResult::read:
        // The file is parsed into a scratch tree and assigned only after a successful read, so a
        // broken file leaves nothing half filled. False here means no load error.
        user_settings.assign(tree);
        return false;
    case SjsonFileResult::missing:
        // It exists: an unreadable file is as much a load error as an unparsable one.
        log_info("UserSettings", "Cannot read user settings file '%s'.", path.c_str());
        return true;
    case SjsonFileResult::malformed:
        log_info("UserSettings", "%s", report.text);
        return true;
    case SjsonFileResult::out_of_memory:
        log_info("UserSettings", "Out of memory reading user settings file '%s'.", path.c_str());
        return true;
    }
    return false;
}

bool save_user_settings(BinaryConfigValue settings, const ConfigValue& user_settings) {
    // Tested apart from the path, so that the log can tell a missing name from a missing data
    // folder.
    if (!user_settings_name(settings)) {
        log_info("Application", "Cannot save_user_settings() because no user_settings file has "
                                "been specified for the platform in settings.ini");
        return false;
    }
    ScopedTempAllocator scratch(thread_temp_pool());
    String path(scratch);
    if (!user_settings_path(settings, path)) {
        log_info("Application",
                 "Cannot save_user_settings() because the %%APPDATA%% directory was not found.");
        return false;
    }
    DiskFileSystem fs("");
    String directory = path_directory(path.c_str(), scratch);
    // A bare file name has no folder to create.
    if (!directory.empty())
        fs.create_directories(directory.c_str());

    StringBuilder text(scratch);
    sjson_write(user_settings, text, true);
    // The suffix goes on the end of the full path, which keeps the temporary file in the target's
    // folder, so the rename need not cross volumes.
    String temporary(scratch, path.c_str());
    temporary.append(".tmp");
    if (!write_file_whole(fs, temporary.c_str(), text, scratch)) {
        fs.delete_file(temporary.c_str());
        log_info("Application", "Cannot write user settings to '%s'; '%s' is kept as it was.",
                 temporary.c_str(), path.c_str());
        return false;
    }
    if (!os::rename_replacing(temporary.c_str(), path.c_str())) {
        fs.delete_file(temporary.c_str());
        log_info("Application", "Cannot replace user settings file '%s'; it is kept as it was.",
                 path.c_str());
        return false;
    }
    return true;
}

ConfigValue& user_setting(ConfigValue& user_settings, const char* key) {
    if (user_settings.kind() != ConfigKind::object)
        user_settings.make_object();
    return user_settings.member(key);
}

} // namespace korvalin
