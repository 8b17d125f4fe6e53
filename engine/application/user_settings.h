// User settings: the player's own choices (display mode, resolution, anything the scripts store)
// in a writable ConfigValue tree beside the read-only settings. The settings string
// win32.user_settings names the file, with "%APPDATA%" standing for the per-user data folder.
//
// Ownership: the caller owns the tree (the application, on the default allocator). Threads: main
// thread only.
//
// Failure: no file name, no data folder or no file gives empty user settings without an error. A
// file that does not parse is logged under "UserSettings" and reported by the load's result, and
// the user settings stay empty. Saving writes a temporary file beside the target, checks every
// write and only then moves it over the old file, so a failed save leaves the old file whole; a
// save that writes nothing logs why under "Application" and returns false.
#pragma once

#include "foundation/config/binary_config.h"
#include "foundation/config/config_value.h"

namespace korvalin {

// The file's path: win32.user_settings with "%APPDATA%" replaced. False when the settings name
// no file or there is no per-user data folder.
bool user_settings_path(BinaryConfigValue settings, String& out);

// Replaces user_settings with the file's tree (nil when there is nothing to read). Returns true
// when a file exists but does not parse, or cannot be read: the load error that scripts may ask
// about before they save over the player's file.
bool load_user_settings(BinaryConfigValue settings, ConfigValue& user_settings);

// Writes the tree as SJSON, arrays one element per line, creating the file's folders first.
// False when nothing was written, or the old file was kept because writing failed.
bool save_user_settings(BinaryConfigValue settings, const ConfigValue& user_settings);

// The value of key, made a member of the root (as nil when absent; the root becomes an object
// first when it is not one). Nil members are not written to the file.
ConfigValue& user_setting(ConfigValue& user_settings, const char* key);

} // namespace korvalin
