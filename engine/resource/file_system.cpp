/*
 * Makes missing directories through a FileSystem by walking a path upward to the first one that
 * exists, and asks the platform for the user's data folder.
 */
#include "resource/file_system.h"

#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file.h"

namespace korvalin {

void create_directories_in(FileSystem& fs, const char* directory) {
    if (fs.exists(directory))
        return;
    ScopedTempAllocator temp(thread_temp_pool());
    String parent = path_directory(directory, temp);
    // Parents come first because create_directory needs one: for a\b\c with only a present, the
    // calls make a\b, then a\b\c.
    if (!parent.empty())
        create_directories_in(fs, parent.c_str());
    fs.create_directory(directory);
}

void create_parent_directories(FileSystem& fs, const char* file_path) {
    ScopedTempAllocator temp(thread_temp_pool());
    String parent = path_directory(file_path, temp);
    if (!parent.empty())
        create_directories_in(fs, parent.c_str());
}

bool app_data_directory(String& out) {
    std::string path;
    if (!os::user_data_directory(path))
        return false;
    out.assign(path.c_str(), u32(path.size()));
    return true;
}

} // namespace korvalin
