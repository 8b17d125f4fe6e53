#include "resource/file_system.h"

#include "foundation/memory/memory_globals.h"
#include "platform/os/file.h"

namespace korvalin {

namespace {

// Stands in until the path helpers are built: the text before the last '/' or '\'.
String path_directory(const char* path, Allocator& allocator) {
    u32 end = 0;
    for (u32 i = 0; path[i]; ++i) {
        if (path[i] == '/' || path[i] == '\\')
            end = i;
    }
    return String(allocator, path, end);
}

} // namespace

void create_directories_in(FileSystem& fs, const char* directory) {
    if (fs.exists(directory))
        return;
    String parent = path_directory(directory, default_allocator());
    if (!parent.empty())
        create_directories_in(fs, parent.c_str());
    fs.create_directory(directory);
}

void create_parent_directories(FileSystem& fs, const char* file_path) {
    String parent = path_directory(file_path, default_allocator());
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
