#include "application/settings.h"

#include "application/application_options.h"
#include "foundation/containers/hash_set.h"
#include "foundation/fatal_error.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/murmur_hash.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file.h"
#include "resource/disk_file_system.h"

#include <cstring>

namespace korvalin {

namespace {

enum class WhenMissing { fatal, logged };

// Reads one top-level settings file with everything it includes. The set holds the files being
// read, so that a file that includes itself, directly or through others, is read once.
class SettingsReader {
public:
    SettingsReader(FileSystem& fs, Allocator& allocator)
        : fs_(fs), allocator_(allocator), reading_(allocator) {}

    void read_file(const char* name, ConfigValue& target, WhenMissing when_missing) {
        u64 hash = murmur_hash_64(name, i32(std::strlen(name)), 0);
        reading_.get_or_insert(hash);
        SjsonReport report;
        switch (read_sjson_file(fs_, name, target, report)) {
        case SjsonFileResult::read:
            resolve_includes(target);
            break;
        case SjsonFileResult::missing: {
            String path = opened_path(name);
            if (when_missing == WhenMissing::fatal)
                show_fatal_error("Cannot open settings file '%s'.", path.c_str());
            log_info("Settings", "Cannot open settings file '%s'; it is skipped.", path.c_str());
            break;
        }
        case SjsonFileResult::malformed: {
            String path = opened_path(name);
            show_fatal_error("Syntax error in settings file '%s' at line %u, column %u:\n%s",
                             path.c_str(), report.line, report.column, report.text);
        }
        }
        reading_.erase(hash);
    }

private:
    // For a message: the file's path as the file layer opened it.
    String opened_path(const char* name) {
        String path = fs_.full_path(name, allocator_);
        os::make_native_path(path.data());
        return path;
    }

    void resolve_includes(ConfigValue& value) {
        ConfigObject* members = value.object();
        if (!members)
            return;
        ConfigObjectIterator include = members->find("INCLUDE");
        if (include != members->end()) {
            // The names are copied out first: merging moves the object's entries.
            Array<String> names(allocator_);
            const ConfigValue& listed = include->value;
            if (const Array<ConfigValue>* elements = listed.array()) {
                for (const ConfigValue& element : *elements)
                    take_include_name(element, names);
            } else {
                take_include_name(listed, names);
            }
            members->erase(include);
            for (const String& name : names)
                include_file(name.c_str(), value);
        }
        for (ConfigObjectIterator it = members->begin(); it != members->end(); it.next()) {
            if (it->value.kind() == ConfigKind::object)
                resolve_includes(it->value);
        }
    }

    void take_include_name(const ConfigValue& value, Array<String>& names) {
        if (value.kind() != ConfigKind::string) {
            log_info("Settings", "An INCLUDE that is not a file name is skipped.");
            return;
        }
        push_back_string(names, value.text());
        String& file = names.back();
        file.append(".ini");
        path_to_backslashes(file.data());
    }

    void include_file(const char* file, ConfigValue& into) {
        u64 hash = murmur_hash_64(file, i32(std::strlen(file)), 0);
        if (reading_.find(hash) != hash_chain_end) {
            log_info("Settings", "'%s' is being read already; its INCLUDE is skipped.", file);
            return;
        }
        ConfigValue included(allocator_);
        read_file(file, included, WhenMissing::logged);
        into.merge(included);
    }

    FileSystem& fs_;
    Allocator& allocator_;
    HashSet<u64> reading_;
};

} // namespace

SjsonFileResult read_sjson_file(FileSystem& fs, const char* path, ConfigValue& target,
                                SjsonReport& report) {
    // The stream and the text last only as long as the read; target keeps what it parsed.
    ScopedTempAllocator allocator(thread_temp_pool());
    FileResult<SharedHandle<InputStream>> opened = fs.open_input(path, allocator, false);
    if (!opened.value)
        return SjsonFileResult::missing;
    InputArchive archive(opened.value, 0, opened.value->size);
    String text(allocator);
    if (!read_stream_to_string(archive, text))
        return SjsonFileResult::missing;
    if (sjson_parse({text.c_str(), text.length()}, target, report))
        return SjsonFileResult::malformed;
    return SjsonFileResult::read;
}

LoadedSettings load_settings(const ApplicationOptions& options, Allocator& statics) {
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
        SettingsReader(fs, allocator).read_file(ini_file, tree, WhenMissing::fatal);
        if (tree.kind() != ConfigKind::object)
            tree.make_object();
        const ConfigValue& boot_package = tree.member("boot_package");
        if (boot_package.kind() == ConfigKind::string)
            result.boot_package_id = IdHash64(boot_package.text());
        if (editor_ini_file[0]) {
            ConfigValue editor(allocator);
            SettingsReader(fs, allocator).read_file(editor_ini_file, editor, WhenMissing::logged);
            tree.merge(editor);
        }
        result.blob = write_binary_config(statics, tree, false);
    }
    if (!result.blob.data)
        show_fatal_error("Out of memory compiling the settings of '%s'.", ini_file);
    return result;
}

} // namespace korvalin
