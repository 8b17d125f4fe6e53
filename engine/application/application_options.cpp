/*
 * Turns the command line into the options record. The constructor fills in defaults, takes the
 * data directory from the program's own path and walks the arguments once, left to right, looking
 * each up in a table whose actions write the record through an OptionParser. Options act as soon
 * as they are met, so order counts: "-@N" must come before the option that refers to it,
 * "-compile-for" before "-toolchain", and a later option overwrites an earlier one that sets the
 * same field. Paths derived from the data directory wait until the walk is over.
 */
#include "application/application_options.h"

#include "application/settings.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/string_helpers.h"
#include "platform/os/file.h"
#include "steam/crash_handlers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace korvalin {

namespace {

// Decimal, as the C conversions read it: text that is no number gives 0; out of range saturates.
i32 parse_int(const char* text) {
    // Read as 64 bits, since long has only 32 on Windows and the range tests could not see an
    // overflow there: "3000000000" gives INT_MAX. Reading stops at the first character that is no
    // digit, so "12ab" gives 12.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return i32(value);
}

// As with parse_int, text that does not start with a number gives 0, and what follows the number
// is ignored.
f32 parse_float(const char* text) {
    return std::strtof(text, nullptr);
}

// Null both when value is not an object and when it lacks the key. The result points into value,
// so it is good only while value stays alive and unchanged.
const ConfigValue* member_of(const ConfigValue& value, const char* key) {
    const ConfigObject* members = value.object();
    if (!members)
        return nullptr;
    ConfigObjectIterator found = members->find(key);
    return found == members->end() ? nullptr : &found->value;
}

// Takes null, so it can be wrapped straight around member_of; a member that is absent and one that
// is not a string look the same to the caller.
const char* text_of(const ConfigValue* value) {
    return value && value->kind() == ConfigKind::string ? value->text() : nullptr;
}

// Lives only as long as the constructor's walk over the arguments; the placeholders go with it,
// and only their expanded text stays in the options.
class OptionParser {
public:
    explicit OptionParser(ApplicationOptions& options)
        : options(options), placeholders_(options.allocator) {
        // One slot for each digit, so the index taken from a character '0' to '9' is always in
        // range. A placeholder that was never set expands to nothing.
        placeholders_.resize(10);
    }

    // Stores text with each "@N" replaced by placeholder N. A placeholder's text is searched in
    // turn, so references nest; placeholders that refer to each other in a cycle would never end,
    // so the substitutions stop at a bound far above any real nesting, leaving the rest as it is.
    void set_expanded(String& target, const char* text) {
        constexpr u32 most_substitutions = 1024;
        // With placeholder 1 "D:/build" and placeholder 2 "@1/data", the text "@2/win32" becomes
        // "@1/data/win32" and then "D:/build/data/win32".
        String expanded(options.allocator, text);
        u32 from = 0;
        for (u32 done = 0; done < most_substitutions; ++done) {
            // Fetched anew in each pass, because the replacement below may move the text to
            // another buffer.
            const char* start = expanded.c_str();
            const char* found = std::strchr(start + from, '@');
            // An "@" without a digit after it is ordinary text: "user@host" passes through
            // unchanged.
            while (found && !(found[1] >= '0' && found[1] <= '9'))
                found = std::strchr(found + 1, '@');
            if (!found)
                break;
            u32 at = u32(found - start);
            // Copied first: the placeholder may be the text being expanded.
            String value(options.allocator, placeholders_[u32(found[1] - '0')].c_str());
            // Two characters go, the "@" and its digit, so "@12" is placeholder 1 followed by a
            // "2". Stepping back one character afterwards matters for "@@1" with placeholder 1 set
            // to "2": the result "@2" is itself a reference.
            expanded.replace_range(at, 2, value.c_str());
            // What comes before is free of references, but for an "@" that now meets a digit.
            from = at ? at - 1 : 0;
        }
        target = expanded;
    }

    // The text is kept unexpanded, since references in it are resolved only on use. It may
    // therefore name a placeholder that is set later, provided both are set before the option that
    // uses them.
    void set_placeholder(char digit, const char* text) {
        if (digit >= '0' && digit <= '9')
            placeholders_[u32(digit - '0')].assign(text);
    }

    void read_toolchain(const char* directory);

    ApplicationOptions& options;

private:
    Array<String> placeholders_;
};

// Sets up compiling from the project selected in the tool-chain's configuration. Both failure
// paths log and return before the first write to the options, so they stay as they were and
// start-up goes on.
void OptionParser::read_toolchain(const char* directory) {
    Allocator& allocator = options.allocator;
    String path = path_join(directory, "settings\\ToolChainConfiguration.config", allocator);
    // Opened and shown as the file layer opens it.
    os::make_native_path(path.data());
    DiskFileSystem fs("");
    ConfigValue config(allocator);
    SjsonReport report;
    SjsonFileResult read = read_sjson_file(fs, path.c_str(), config, report);
    if (read != SjsonFileResult::read) {
        log_info("ApplicationOptions", "Cannot read tool-chain configuration '%s'%s%s",
                 path.c_str(), read == SjsonFileResult::malformed ? ": " : ".",
                 read == SjsonFileResult::malformed ? report.text : "");
        return;
    }
    const char* core_root = text_of(member_of(config, "CoreRootPath"));
    const ConfigValue* index = member_of(config, "ProjectIndex");
    const ConfigValue* projects = member_of(config, "Projects");
    const ConfigValue* project = nullptr;
    if (projects && projects->array()) {
        // Without "ProjectIndex" the first project is taken. An index out of range selects none,
        // which ends in the log message below.
        i32 i = index ? index->as_int() : 0;
        if (i >= 0 && u32(i) < projects->size())
            project = &(*projects->array())[u32(i)];
    }
    const char* source = project ? text_of(member_of(*project, "SourceDirectory")) : nullptr;
    const char* base = project ? text_of(member_of(*project, "DataDirectoryBase")) : nullptr;
    if (!source || !base) {
        log_info("ApplicationOptions",
                 "Tool-chain configuration '%s' names no project with a source and a data "
                 "directory.",
                 path.c_str());
        return;
    }

    // The default is "win32", so this is empty only when "-compile-for" was given a text that
    // expands to nothing.
    if (options.compile_for_platform.empty())
        options.compile_for_platform = "win32";
    options.compile = true;
    options.continue_flag = true;
    options.data_dir = base;
    // A project whose data base is its source directory gets a sibling directory, which keeps
    // compiled data out of the source: "D:/game" for both gives "D:/game_data/win32", while a base
    // of "D:/out" gives "D:/out/win32".
    if (std::strcmp(base, source) == 0)
        options.data_dir.append("_data");
    options.data_dir.append("/");
    options.data_dir.append(options.compile_for_platform.c_str());
    options.source_file_system.set_root(source);
    // Asked only after set_root, so that it looks in this project's source. A project with its own
    // "core" keeps it; otherwise "CoreRootPath" is used, and the tool-chain directory comes last,
    // if it has a "core".
    if (options.source_file_system.exists("core"))
        return;
    if (core_root)
        options.source_file_system.mount("core", core_root);
    else if (DiskFileSystem(directory).exists("core"))
        options.source_file_system.mount("core", directory);
}

using OptionAction = void (*)(OptionParser& parser, const String* values);

// The action gets a pointer to the first of value_count arguments that follow the option. With a
// count of 0 it must not read through that pointer, as the option may be the last argument.
struct OptionRule {
    const char* name;
    u32 value_count;
    OptionAction action;
};

using Options = ApplicationOptions;

// The member pointer is a template argument, so each instance is a plain function that fits
// OptionAction. Value is false for "-no-rendering", which clears a flag that is otherwise on.
template <bool Options::*Flag, bool Value = true> void set_flag(OptionParser& p, const String*) {
    p.options.*Flag = Value;
}

template <String Options::*Field> void set_expanded(OptionParser& p, const String* v) {
    p.set_expanded(p.options.*Field, v[0].c_str());
}

// Numbers are read as given, without placeholders: "@1" is no number and gives 0.
template <i32 Options::*Field> void set_int(OptionParser& p, const String* v) {
    p.options.*Field = parse_int(v[0].c_str());
}

template <f32 Options::*Field> void set_float(OptionParser& p, const String* v) {
    p.options.*Field = parse_float(v[0].c_str());
}

// name + ".ini", then expanded.
template <String Options::*Field> void set_ini_name(OptionParser& p, const String* v) {
    // Works on a copy, as the arguments are const. With placeholder 3 set to "user", "@3" becomes
    // "@3.ini" and then "user.ini".
    String name(v[0]);
    name.append(".ini");
    p.set_expanded(p.options.*Field, name.c_str());
}

// Both project options write the same two fields, so the last one given decides the name and the
// flag together.
template <bool Bundled> void set_project(OptionParser& p, const String* v) {
    p.set_expanded(p.options.project, v[0].c_str());
    p.options.bundled_project = Bundled;
}

// In the order they are tested. "-@N" is matched by its prefix before these.
const OptionRule option_rules[] = {
    {"-data-dir", 1, set_expanded<&Options::data_dir>},
    {"-dump-physics-metadata", 0, set_flag<&Options::dump_physics_metadata>},
    {"-thumbnail-server", 0, set_flag<&Options::thumbnail_server>},
    {"-viewport-provider", 0, set_flag<&Options::viewport_provider>},
    {"-compile", 0, set_flag<&Options::compile>},
    {"-compiler-server", 0, set_flag<&Options::compiler_server>},
    {"-compile-from", 1,
     [](OptionParser& p, const String* v) {
         p.options.compile = true;
         p.set_expanded(p.options.compile_from_platform, v[0].c_str());
         // The source platform follows the platform compiled from, unless a later
         // "-source-platform" changes it alone.
         p.set_expanded(p.options.source_platform, v[0].c_str());
     }},
    {"-compile-for", 1,
     [](OptionParser& p, const String* v) {
         p.options.compile = true;
         p.set_expanded(p.options.compile_for_platform, v[0].c_str());
     }},
    {"-continue", 0, set_flag<&Options::continue_flag>},
    {"-source-platform", 1, set_expanded<&Options::source_platform>},
    {"-source-dir", 1,
     [](OptionParser& p, const String* v) {
         String root(p.options.allocator);
         p.set_expanded(root, v[0].c_str());
         p.options.source_file_system.set_root(root.c_str());
     }},
    {"-bundle-dir", 1, set_expanded<&Options::bundle_dir>},
    {"-strip-debug", 0, set_flag<&Options::strip_debug>},
    {"-warm-file-cache", 0, set_flag<&Options::warm_file_cache>},
    {"-install-content", 0, set_flag<&Options::install_content>},
    {"-wait", 1, set_float<&Options::wait_time>},
    {"-hold", 0, set_flag<&Options::hold>},
    {"-ini", 1, set_ini_name<&Options::ini_file>},
    {"-editor-ini", 1, set_ini_name<&Options::editor_ini_file>},
    {"-window", 1,
     [](OptionParser& p, const String* v) {
         p.options.parent_window = i64(parse_int(v[0].c_str()));
     }},
    {"-window-title", 1, [](OptionParser& p, const String* v) { p.options.window_title = v[0]; }},
    {"-break-on-lua-crash", 0, set_flag<&Options::break_on_lua_crash>},
    {"-rect", 4,
     [](OptionParser& p, const String* v) {
         p.options.rect_x = parse_int(v[0].c_str());
         p.options.rect_y = parse_int(v[1].c_str());
         p.options.rect_width = parse_int(v[2].c_str());
         p.options.rect_height = parse_int(v[3].c_str());
     }},
    {"-crash-dump", 0, set_flag<&Options::crash_dump>},
    {"-full-dump", 0, [](OptionParser&, const String*) { set_crash_full_dump(true); }},
    {"-enable-remote-cache", 0, set_flag<&Options::enable_remote_cache>},
    {"-host", 1, set_expanded<&Options::host>},
    {"-project", 1, set_project<false>},
    {"-bundled-project", 1, set_project<true>},
    {"-wait-after-error", 1, set_float<&Options::wait_after_error>},
    {"-port", 1, set_int<&Options::port>},
    {"-relay-host", 1,
     [](OptionParser& p, const String* v) {
         p.set_expanded(p.options.relay_host, v[0].c_str());
         // Records that the option was present, which the host text alone cannot show when it is
         // empty.
         p.options.relay_host_given = true;
     }},
    {"-relay-port", 1, set_int<&Options::relay_port>},
    {"-pumped", 0, set_flag<&Options::pumped>},
    {"-no-file-cache", 0, set_flag<&Options::no_file_cache>},
    {"-clear-file-cache", 0, set_flag<&Options::clear_file_cache>},
    {"-recompile", 1,
     [](OptionParser& p, const String* v) { p.options.recompile.push_back(v[0].c_str()); }},
    {"-version", 0, set_flag<&Options::print_version>},
    {"-no-rendering", 0, set_flag<&Options::rendering, false>},
    {"-session-id", 1, set_int<&Options::session_id>},
    {"-toolchain", 1, [](OptionParser& p, const String* v) { p.read_toolchain(v[0].c_str()); }},
    {"-map-source-dir", 2,
     [](OptionParser& p, const String* v) {
         // Both values are used literally, without placeholders.
         p.options.source_file_system.mount(v[0].c_str(), v[1].c_str());
     }},
};

} // namespace

// allocator has to be declared ahead of the strings and arrays in the class, because they are
// constructed from it.
ApplicationOptions::ApplicationOptions(const Array<String>& arguments)
    : allocator("application_options", default_allocator()), data_dir(allocator),
      editor_dir(allocator), compile_from_platform(allocator),
      compile_for_platform(allocator, "win32"), source_file_system(""), bundle_dir(allocator),
      host(allocator), project(allocator), source_platform(allocator, "win32"),
      window_title(allocator), ini_file(allocator, "settings.ini"), editor_ini_file(allocator),
      relay_host(allocator), recompile(allocator) {
    // The first argument is the program's path. Its directory is set before the walk so that
    // "-data-dir" or "-toolchain" can replace it.
    if (!arguments.empty())
        data_dir = path_directory(arguments[0].c_str(), allocator);

    OptionParser parser(*this);
    u32 count = arguments.size();
    for (u32 i = 1; i < count; ++i) {
        const char* argument = arguments[i].c_str();
        // Ends the options; what follows is not read here. A "--" that stands as the value of an
        // option has already been skipped and does not count.
        if (std::strcmp(argument, "--") == 0)
            break;
        if (argument[0] == '-' && argument[1] == '@') {
            if (i + 1 < count)
                parser.set_placeholder(argument[2], arguments[i + 1].c_str());
            // Steps over the text, so that a placeholder set to "-hold" does not also switch that
            // option on.
            ++i;
            continue;
        }
        // An argument that matches no rule is passed over silently, and the next one is then
        // tested as an option in its own right.
        for (const OptionRule& rule : option_rules) {
            if (std::strcmp(argument, rule.name) != 0)
                continue;
            // Values cut off by the end of the command line: the option is ignored.
            if (count - 1 - i >= rule.value_count)
                rule.action(parser, &arguments[i + 1]);
            // Done even when the option was ignored, so its leftover values are not taken for
            // options. With count 6 and "-rect" at i 3, only 2 of 4 values are there: the action
            // does not run, and i becomes 7, which ends the walk.
            i += rule.value_count;
            break;
        }
    }

    // Must follow the walk, which may have changed data_dir. For "D:/game/data" the editor
    // directory is "editor" beside "data".
    String parent = path_directory(data_dir.c_str(), allocator);
    editor_dir = path_join(parent.c_str(), "editor", allocator);
}

// Without a host, naming a bundle directory is enough. With one, the local directory says nothing
// about the host's data, so the choice between "-project" and "-bundled-project" decides.
bool ApplicationOptions::bundle_mode() const {
    return host.empty() ? !bundle_dir.empty() : bundled_project;
}

// The pointer belongs to one of the record's own strings and does not outlast a change to it.
const char* ApplicationOptions::data_source_directory() const {
    return bundle_mode() ? bundle_dir.c_str() : data_dir.c_str();
}

} // namespace korvalin
