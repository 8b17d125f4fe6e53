/*
 * Wraps POSIX file calls for callers whose paths may be joined with '\': each path passed in is
 * converted by native_path before it reaches the system. Transfers loop until the size is met, the
 * file ends or an error stops them, and report how far they got. The two renames differ in what
 * they do with an existing target: one refuses it, the other replaces it with syncs around the
 * change.
 */
#include "platform/os/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvalin::os {

namespace {

// Converts a copy, so the caller's text stays as it was; the replacement is one character for one,
// so the length holds. The path must not be null.
std::string native_path(const char* path) {
    std::string result(path);
    make_native_path(result.data());
    return result;
}

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t file_time_epoch_offset = 11644473600;

} // namespace

void make_native_path(char* path) {
    for (char* c = path; c && *c; ++c) {
        if (*c == '\\')
            *c = '/';
    }
}

FileHandle open_file_for_reading(const char* path) {
    int file = open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return invalid_file_handle;
    // Opening a directory read-only succeeds on POSIX, so the type is checked here and the
    // descriptor closed again before refusing.
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(file);
        return invalid_file_handle;
    }
    return file;
}

FileHandle open_file_for_writing(const char* path, bool truncate) {
    // Without truncate an existing file keeps its bytes, and writing starts at offset 0 over them.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int file = open(native_path(path).c_str(), flags, 0666);
    return file < 0 ? invalid_file_handle : file;
}

// O_EXCL makes the existence test and the creation one step: if the name is taken, even by a
// dangling symbolic link, the call fails and nothing is opened.
FileHandle create_file_for_writing(const char* path) {
    int file =
        open(native_path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return file < 0 ? invalid_file_handle : file;
}

bool close_file(FileHandle file) {
    return file >= 0 && close(file) == 0;
}

// Leaves the file position alone, since pread takes its own offset. Fewer bytes with failed false
// means the end was reached: 100 bytes asked at offset 50 of a 120-byte file give 70 from the
// first pread, 0 from the second, and a result of 70. Bytes read before an error are still
// counted.
FileTransfer read_file_at(FileHandle file, uint64_t offset, void* destination, uint64_t size) {
    FileTransfer transfer{0, false};
    char* at = static_cast<char*>(destination);
    // A system read may deliver less than asked without the file ending or failing: go on.
    while (transfer.bytes < size) {
        ssize_t done =
            pread(file, at + transfer.bytes, size - transfer.bytes, off_t(offset + transfer.bytes));
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            transfer.failed = true;
        if (done <= 0)
            break;
        transfer.bytes += uint64_t(done);
    }
    return transfer;
}

FileTransfer write_file(FileHandle file, const void* source, uint64_t size) {
    FileTransfer transfer{0, false};
    const char* at = static_cast<const char*>(source);
    while (transfer.bytes < size) {
        ssize_t done = write(file, at + transfer.bytes, size - transfer.bytes);
        if (done < 0 && errno == EINTR)
            continue;
        // Size is still above zero here, so a write of 0 bytes is no progress; it counts as
        // failure, or the loop could run forever.
        if (done <= 0) {
            transfer.failed = true;
            break;
        }
        transfer.bytes += uint64_t(done);
    }
    return transfer;
}

bool seek_file(FileHandle file, uint64_t offset) {
    return lseek(file, off_t(offset), SEEK_SET) == off_t(offset);
}

bool tell_file(FileHandle file, uint64_t& offset) {
    // Moving by 0 from the current position reports it without changing it. Descriptors that
    // cannot seek, such as pipes, fail and leave offset untouched.
    off_t at = lseek(file, 0, SEEK_CUR);
    if (at < 0)
        return false;
    offset = uint64_t(at);
    return true;
}

bool file_size(FileHandle file, uint64_t& size) {
    struct stat status;
    if (fstat(file, &status) != 0)
        return false;
    size = uint64_t(status.st_size);
    return true;
}

bool path_info(const char* path, PathInfo& info) {
    struct stat status;
    // stat follows symbolic links, so info describes the link's target, and a dangling link gives
    // false.
    if (stat(native_path(path).c_str(), &status) != 0)
        return false;
    info.is_directory = S_ISDIR(status.st_mode);
    info.size = uint64_t(status.st_size);
    info.last_write_time = file_time_from_unix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    return true;
}

bool list_directory(const char* path, DirectoryVisitor visit, void* user) {
    DIR* directory = opendir(native_path(path).c_str());
    if (!directory)
        return false;
    // The entries "." and ".." are passed on too. The name belongs to the directory stream and may
    // be overwritten by the next readdir, so a visitor that keeps it must copy it.
    while (dirent* entry = readdir(directory))
        visit(user, entry->d_name);
    closedir(directory);
    return true;
}

bool create_directory(const char* path) {
    return mkdir(native_path(path).c_str(), 0777) == 0;
}

bool delete_file(const char* path) {
    return unlink(native_path(path).c_str()) == 0;
}

bool delete_directory(const char* path) {
    return rmdir(native_path(path).c_str()) == 0;
}

bool rename_without_replace(const char* from, const char* to) {
    std::string source = native_path(from);
    std::string target = native_path(to);
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Just these two errors say that the flag or the call is unsupported. Another one, such as
    // EEXIST for a taken target, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the no-replace flag: a hard link also refuses an existing target.
    if (link(source.c_str(), target.c_str()) != 0)
        return false;
    // The file now has both names. If the old one cannot be removed, the new one is taken back, so
    // that a failure leaves the source where it was.
    if (unlink(source.c_str()) != 0) {
        unlink(target.c_str());
        return false;
    }
    return true;
}

namespace {

// Waits until what was written to the file or directory at path is on the disk.
bool sync_path(const char* path, int flags) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (descriptor < 0)
        return false;
    bool synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
}

} // namespace

bool rename_replacing(const char* from, const char* to) {
    std::string source = native_path(from);
    std::string target = native_path(to);
    // The new file's bytes reach the disk before the rename does: after a power loss the name
    // holds the old file or the whole new one, never an empty one. The directory is synced
    // after, so that the rename itself lasts.
    if (!sync_path(source.c_str(), 0))
        return false;
    if (std::rename(source.c_str(), target.c_str()) != 0)
        return false;
    // The directory to sync is what precedes the last slash: "save/a.dat" gives "save", "a.dat"
    // gives ".", and "/a.dat" gives "/", where the cut alone would leave an empty path.
    size_t slash = target.find_last_of('/');
    std::string directory = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    // The rename has already taken effect, so the outcome of this sync does not change the result.
    sync_path(directory.c_str(), O_DIRECTORY);
    return true;
}

bool link_file(const char* from, const char* to) {
    return link(native_path(from).c_str(), native_path(to).c_str()) == 0;
}

bool user_data_directory(std::string& path) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and HOME is tried instead. The directory is only named
    // here, not created, and path keeps its value on failure.
    if (data_home && data_home[0] == '/') {
        path = data_home;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (!home || !home[0])
        return false;
    path = std::string(home) + "/.local/share";
    return true;
}

// Counts 100-nanosecond steps since 1601, dropping the remainder: 0 seconds and 250 nanoseconds
// give 116444736000000002. Seconds must not be below -11644473600, or the unsigned result wraps.
uint64_t file_time_from_unix(int64_t seconds, uint32_t nanoseconds) {
    return uint64_t(seconds + file_time_epoch_offset) * 10000000u + nanoseconds / 100;
}

} // namespace korvalin::os
