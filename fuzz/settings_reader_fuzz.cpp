// Feeds arbitrary bytes to the settings reader as up to six settings files held in memory: the
// input is split at NUL bytes into settings.ini, a.ini, b.ini, c.ini, d\e.ini and f.ini, which can
// include one another under any spelling of their names. However the files include each other,
// the reading ends, opens no more than the cap of files, and a tree that reads whole has no
// INCLUDE left at its top.
#include "application/settings_reader.h"
#include "foundation/io/memory_input_stream.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "fuzz/fuzz_check.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace korvalin;

namespace {

// As the disk would find it: '/' or '\' between parts, "." parts dropped, ".." taking the part
// before it away.
std::string disk_name(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = path;; ++c) {
        if (*c && *c != '/' && *c != '\\') {
            part += *c;
            continue;
        }
        if (part == ".." && !parts.empty())
            parts.pop_back();
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        part.clear();
        if (!*c)
            break;
    }
    std::string name;
    for (const std::string& p : parts)
        name += (name.empty() ? "" : "/") + p;
    return name;
}

// Files in memory, read-only; opening one counts.
class MemoryFileSystem final : public FileSystem {
public:
    std::map<std::string, std::string> files;
    u32 opened = 0;

    void list(const char*, Array<String>&) override {}
    void list_paths(const char*, Array<String>&) override {}
    bool exists(const char* path) override { return files.count(disk_name(path)) != 0; }
    FileResult<u64> last_modified(const char*) override { return {0, "no times"}; }
    FileResult<bool> is_directory(const char*) override { return {false, nullptr}; }
    FileResult<u64> size(const char* path) override {
        auto file = files.find(disk_name(path));
        return file == files.end() ? FileResult<u64>{0, "absent"}
                                   : FileResult<u64>{file->second.size(), nullptr};
    }
    FileResult<SharedHandle<InputStream>> open_input(const char* path, Allocator& allocator,
                                                     bool) override {
        ++opened;
        auto file = files.find(disk_name(path));
        if (file == files.end())
            return {{}, "absent"};
        auto* stream =
            make_object<MemoryInputStream>(allocator, file->second.data(), file->second.size());
        return {SharedHandle<InputStream>::adopt(allocator, stream), nullptr};
    }
    void create_file(const char*) override {}
    void create_directory(const char*) override {}
    void create_directories(const char*) override {}
    void delete_file(const char*) override {}
    void delete_directory(const char*) override {}
    bool rename(const char*, const char*) override { return false; }
    FileResult<SharedHandle<OutputStream>> open_output(const char*, Allocator&, bool) override {
        return {{}, "read-only"};
    }
    String full_path(const char* path, Allocator& allocator) override {
        return String(allocator, path);
    }
};

const char* const file_names[] = {"settings.ini", "a.ini", "b.ini", "c.ini", "d/e.ini", "f.ini"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memory_startup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 1 << 16)
        return 0;
    MemoryFileSystem fs;
    size_t start = 0;
    for (const char* name : file_names) {
        if (start > size)
            break;
        size_t end = start;
        while (end < size && data[end] != 0)
            ++end;
        fs.files[name].assign(reinterpret_cast<const char*>(data) + start, end - start);
        start = end + 1;
    }

    ScopedTempAllocator allocator(thread_temp_pool());
    ConfigValue tree(allocator);
    SettingsReadError error(allocator);
    bool read = read_settings(fs, "settings.ini", tree, allocator, error);
    check(fs.opened <= max_settings_files);
    check(read == (error.failure == SettingsFailure::none));
    if (read && tree.object())
        check(tree.object()->find("INCLUDE") == tree.object()->end());
    return 0;
}
