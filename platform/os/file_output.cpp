/*
 * Writes whole files from a list of byte pieces, by a plain route and a guarded one. The plain
 * calls make the folders above a path and overwrite the file in place. The guarded call splits its
 * path into parts, then walks down from the root holding one open descriptor per folder, so that
 * each step is resolved from a folder already open. That walk is kept in a vector, which a failure
 * reads backwards to remove what the call made.
 */
#include "platform/os/file_output.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvalin::os {

namespace {

std::string native_path(const char* path) {
    std::string result(path);
    for (char& c : result)
        if (c == '\\')
            c = '/';
    return result;
}

// A write may take only part of the data, so the loop advances by what went through. An
// interrupted call is retried; a return of 0 counts as failure, which keeps the loop from
// spinning.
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
    // The search starts at 1 so that a leading slash does not yield an empty folder name. For
    // a/b/c.txt this makes a, then a/b, and stops at the last slash.
    for (size_t at = native.find('/', 1); at != std::string::npos && at <= end;
         at = native.find('/', at + 1)) {
        std::string directory = native.substr(0, at);
        if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what a plain file of that name gives, so the last folder must still prove to
    // be a directory.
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
    // close comes first so that the descriptor is released even after a failed write; its own
    // result counts because a delayed write error can surface there.
    return close(descriptor) == 0 && written;
}

namespace {

// The folders walked by write_file_below, each open, with whether this call made it.
struct WalkedFolder {
    int descriptor;
    std::string name; // in the folder before it
    bool made;
};

// Undoes a failed write: the temporary goes, then the folders this call made, deepest first
// (each only when empty, which it is unless someone else wrote there meanwhile).
void undo_walk(std::vector<WalkedFolder>& walked, const std::string& temporary) {
    if (!temporary.empty())
        unlinkat(walked.back().descriptor, temporary.c_str(), 0);
    // Ends at index 1: entry 0 is the root, which this call did not make.
    for (size_t i = walked.size(); i-- > 1;) {
        if (walked[i].made)
            unlinkat(walked[i - 1].descriptor, walked[i].name.c_str(), AT_REMOVEDIR);
    }
}

void close_walk(std::vector<WalkedFolder>& walked) {
    for (WalkedFolder& folder : walked)
        close(folder.descriptor);
}

// Opens the folder name in parent without following a link, making it when it is missing.
int open_folder(int parent, const char* name, bool& made) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    made = false;
    int folder = openat(parent, name, flags);
    // A link or plain file of this name gives an error other than ENOENT, so only a truly missing
    // folder is made.
    if (folder >= 0 || errno != ENOENT)
        return folder;
    if (mkdirat(parent, name, 0777) != 0)
        return -1;
    made = true;
    return openat(parent, name, flags);
}

} // namespace

bool write_file_below(const char* root, const char* path, const FilePiece* pieces, uint32_t count) {
    std::vector<std::string> parts;
    std::string part;
    // Either separator ends a part, and empty and "." parts drop out: maps\./a//b.txt gives maps,
    // a and b.txt. A leading slash vanishes too, so an absolute path still starts at root.
    for (const char* c = path;; ++c) {
        if (*c && *c != '/' && *c != '\\') {
            part += *c;
            continue;
        }
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
        if (!*c)
            break;
    }
    if (parts.empty())
        return false;

    int top = open(native_path(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return false;
    std::vector<WalkedFolder> walked{{top, "", false}};
    std::string temporary;
    auto fail = [&] {
        // The undo works through the open descriptors, so it must run before they are closed.
        undo_walk(walked, temporary);
        close_walk(walked);
        return false;
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        bool made = false;
        int folder = open_folder(walked.back().descriptor, parts[i].c_str(), made);
        if (folder < 0) {
            // A folder made but not opened again is still this call's to take away.
            if (made)
                unlinkat(walked.back().descriptor, parts[i].c_str(), AT_REMOVEDIR);
            return fail();
        }
        walked.push_back({folder, parts[i], made});
    }

    int folder = walked.back().descriptor;
    const std::string& name = parts.back();
    struct stat existing;
    if (fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode))
        return fail();
    int file = -1;
    for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
        std::string candidate =
            "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        file = openat(folder, candidate.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // The name is recorded only once this call has made the file, so the undo cannot delete a
        // file that someone else owns.
        if (file >= 0)
            temporary = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (file < 0)
        return fail();
    bool written = true;
    for (uint32_t i = 0; i < count && written; ++i)
        written = write_all(file, pieces[i].bytes, pieces[i].size);
    // The rename comes last, after a good close, so a failed write leaves the old file in place.
    if (close(file) != 0 || !written ||
        renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        return fail();
    close_walk(walked);
    return true;
}

} // namespace korvalin::os
