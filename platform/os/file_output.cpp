#include "platform/os/file_output.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalin::os {

namespace {

std::string native_path(const char* path) {
    std::string result(path);
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}

bool write_all(int descriptor, const void* bytes, uint64_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t written = write(descriptor, at, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += written;
        size -= uint64_t(written);
    }
    return true;
}

} // namespace

bool create_parent_directories(const char* path) {
    std::string native = native_path(path);
    size_t end = native.find_last_of('/');
    if (end == std::string::npos || end == 0)
        return true;
    for (size_t at = native.find('/', 1); at != std::string::npos && at <= end;
         at = native.find('/', at + 1)) {
        std::string directory = native.substr(0, at);
        if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info;
    return stat(native.substr(0, end).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool write_new_file(const char* path, const FilePiece* pieces, uint32_t count) {
    int descriptor =
        open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return false;
    bool written = true;
    for (uint32_t i = 0; i < count && written; ++i)
        written = write_all(descriptor, pieces[i].bytes, pieces[i].size);
    return close(descriptor) == 0 && written;
}

} // namespace korvalin::os
