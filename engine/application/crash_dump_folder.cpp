#include "application/crash_dump_folder.h"

#include "platform/os/file.h"
#include "platform/os/file_output.h"
#include "platform/steamworks/steam_dump.h"

#include <cstdlib>

namespace korvalin {

std::string choose_crash_dump_folder() {
    const char* named = std::getenv("KORVALIN_STEAM_DUMPS");
    std::string folder;
    if (named) {
        folder = named;
    } else if (os::user_data_directory(folder)) {
        folder += "/korvalin/crash_dumps";
        // The parents of a file inside it: the folder itself included.
        if (!os::create_parent_directories((folder + "/dump").c_str()))
            folder.clear();
    }
    steamworks::set_minidump_directory(folder.c_str());
    return folder;
}

} // namespace korvalin
