#include "application/settings_reader.h"

#include "foundation/containers/hash_set.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/murmur_hash.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file.h"

namespace korvalin {

namespace {

// Passes every request on and remembers whether one could not be met, so that running out of
// scratch memory is told apart from a file that is not there or does not parse.
class FailureWatch final : public Allocator {
public:
    explicit FailureWatch(Allocator& backing) : Allocator(nullptr), backing_(backing) {}

    AllocResult allocate(u64 size, u32 alignment) override {
        AllocResult block = backing_.allocate(size, alignment);
        if (!block.pointer && size)
            failed = true;
        return block;
    }
    u64 deallocate(void* pointer) override { return backing_.deallocate(pointer); }
    u64 allocated_size(void* pointer) override { return backing_.allocated_size(pointer); }
    bool is_thread_safe() const override { return backing_.is_thread_safe(); }

    bool failed = false;

private:
    Allocator& backing_;
};

// The name a file is known by in the set of files being read: '\\' between the parts, no empty
// or "." parts, and each ".." taking away the part before it. Spellings of one file such as
// "./settings.ini", "a/../settings.ini" and "settings.ini" are then one name, and a file that
// includes itself under another spelling is still a cycle.
String settings_file_key(const char* name, Allocator& allocator) {
    struct Part {
        const char* text;
        u32 length;
        bool up() const { return length == 2 && text[0] == '.' && text[1] == '.'; }
    };
    Array<Part> parts(allocator);
    const char* start = name;
    for (const char* c = name;; ++c) {
        if (*c && *c != '/' && *c != '\\')
            continue;
        Part part{start, u32(c - start)};
        if (part.up() && !parts.empty() && !parts.back().up())
            parts.pop_back();
        else if (part.length && !(part.length == 1 && part.text[0] == '.'))
            parts.push_back(part);
        if (!*c)
            break;
        start = c + 1;
    }
    String key(allocator);
    for (const Part& part : parts) {
        if (!key.empty())
            key.push_back('\\');
        key.append_n(part.text, part.length);
    }
    return key;
}

// Reads one top-level settings file with everything it includes. The set holds the files being
// read, so that a file that includes itself, directly or through others and under any spelling of
// its name, is read once.
class SettingsReader {
public:
    SettingsReader(FileSystem& fs, Allocator& allocator, SettingsReadError& error)
        : fs_(fs), allocator_(allocator), reading_(allocator_), error_(error) {}

    // False once anything failed: the error is set and nothing more is read.
    bool read_file(const char* name, ConfigValue& target, bool top_level) {
        if (++files_read_ > max_settings_files)
            return fail(SettingsFailure::too_many_files, name);
        u64 hash = name_hash(name);
        reading_.get_or_insert(hash);
        SjsonFileResult result = read_sjson_file(fs_, name, target, error_.report);
        if (allocator_.failed || result == SjsonFileResult::out_of_memory)
            return fail(SettingsFailure::out_of_memory, name);
        switch (result) {
        case SjsonFileResult::read:
            if (!resolve_includes(target))
                return false;
            break;
        case SjsonFileResult::missing:
            if (top_level)
                return fail(SettingsFailure::missing, name);
            log_info("Settings", "Cannot open settings file '%s'; it is skipped.",
                     opened_path(name).c_str());
            break;
        case SjsonFileResult::malformed:
            return fail(SettingsFailure::malformed, name);
        case SjsonFileResult::out_of_memory:
            break;
        }
        reading_.erase(hash);
        return true;
    }

private:
    bool fail(SettingsFailure failure, const char* name) {
        error_.failure = failure;
        error_.path = opened_path(name);
        return false;
    }

    // For a message: the file's path as the file layer opened it.
    String opened_path(const char* name) {
        String path = fs_.full_path(name, allocator_);
        os::make_native_path(path.data());
        return path;
    }

    u64 name_hash(const char* name) {
        String key = settings_file_key(name, allocator_);
        return murmur_hash_64(key.c_str(), i32(key.length()), 0);
    }

    bool resolve_includes(ConfigValue& value) {
        ConfigObject* members = value.object();
        if (!members)
            return true;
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
            for (const String& name : names) {
                if (!include_file(name.c_str(), value))
                    return false;
            }
        }
        for (ConfigObjectIterator it = members->begin(); it != members->end(); it.next()) {
            if (it->value.kind() == ConfigKind::object && !resolve_includes(it->value))
                return false;
        }
        return true;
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

    bool include_file(const char* file, ConfigValue& into) {
        if (reading_.find(name_hash(file)) != hash_chain_end) {
            log_info("Settings", "'%s' is being read already; its INCLUDE is skipped.", file);
            return true;
        }
        ConfigValue included(allocator_);
        if (!read_file(file, included, false))
            return false;
        into.merge(included);
        return true;
    }

    FileSystem& fs_;
    FailureWatch allocator_;
    HashSet<u64> reading_;
    SettingsReadError& error_;
    u32 files_read_ = 0;
};

} // namespace

SjsonFileResult read_sjson_file(FileSystem& fs, const char* path, ConfigValue& target,
                                SjsonReport& report) {
    // The stream and the text last only as long as the read; target keeps what it parsed.
    ScopedTempAllocator scratch(thread_temp_pool());
    FailureWatch allocator(scratch);
    FileResult<SharedHandle<InputStream>> opened = fs.open_input(path, allocator, false);
    if (!opened.value)
        return allocator.failed ? SjsonFileResult::out_of_memory : SjsonFileResult::missing;
    InputArchive archive(opened.value, 0, opened.value->size);
    String text(allocator);
    if (!read_stream_to_string(archive, text))
        return allocator.failed ? SjsonFileResult::out_of_memory : SjsonFileResult::missing;
    if (sjson_parse({text.c_str(), text.length()}, target, report))
        return SjsonFileResult::malformed;
    return SjsonFileResult::read;
}

bool read_settings(FileSystem& fs, const char* name, ConfigValue& target, Allocator& allocator,
                   SettingsReadError& error) {
    error.failure = SettingsFailure::none;
    return SettingsReader(fs, allocator, error).read_file(name, target, true);
}

} // namespace korvalin
