/*
 * Turns made-up command lines into ApplicationOptions records and compares the fields with what
 * the parse should leave there. Parsed puts a fixed program path in front of the given words and
 * constructs the options from that list, so the whole parse has run by the time a test reads a
 * field. The broad cases are tables in which each row is parsed on its own and prints its words or
 * their count on failure. The tool-chain tests also prepare directories and a configuration file
 * on disk, which must be there before Parsed is constructed. The crash-dump setting is the
 * exception to reading the record: it is process-wide state that a test has to put back itself.
 */
#include "application/application_options.h"
#include "foundation/memory/memory_globals.h"
#include "steam/crash_handlers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using test::TempDirectory;

// The options of a command line; the argument list lives beside them, as in the run.
struct Parsed {
    // The words given here start at index 1 of the argument list, because index 0 holds the
    // program path.
    explicit Parsed(const std::vector<std::string>& words) : arguments(default_allocator()) {
        // The default directories derive from this path: data_dir is the directory of the
        // executable, and editor_dir is the "editor" directory beside it. When -data-dir is given,
        // editor_dir follows that instead, so "D:/data" yields "D:\editor".
        push_back_string(arguments, "C:\\games\\demo\\bin\\korvalin.exe");
        for (const std::string& word : words)
            push_back_string(arguments, word.c_str());
        // Constructed last, once the list is complete: the parse runs in this constructor, and the
        // record keeps pointers into the argument strings, which must not move afterwards.
        options = std::make_unique<ApplicationOptions>(arguments);
    }
    const ApplicationOptions& operator*() const { return *options; }
    const ApplicationOptions* operator->() const { return options.get(); }

    // Declared before the options so that it is destroyed after them; the recompile list points
    // into these strings.
    Array<String> arguments;
    std::unique_ptr<ApplicationOptions> options;
};

TEST(ApplicationOptions, DefaultsWithoutArguments) {
    Parsed o({});
    EXPECT_STREQ(o->data_dir.c_str(), "C:\\games\\demo\\bin");
    EXPECT_STREQ(o->editor_dir.c_str(), "C:\\games\\demo\\editor");
    EXPECT_STREQ(o->compile_for_platform.c_str(), "win32");
    EXPECT_STREQ(o->source_platform.c_str(), "win32");
    EXPECT_STREQ(o->ini_file.c_str(), "settings.ini");
    EXPECT_TRUE(o->editor_ini_file.empty());
    EXPECT_TRUE(o->bundle_dir.empty());
    EXPECT_STREQ(o->source_file_system.root(), "");
    EXPECT_EQ(o->source_file_system.mount_count(), 0u);
    // One expectation covers five flags, so a failure says that at least one is set but not which.
    EXPECT_FALSE(o->compile || o->hold || o->pumped || o->print_version || o->bundled_project);
    EXPECT_TRUE(o->rendering);
    EXPECT_EQ(o->wait_after_error, 2.0f);
    EXPECT_EQ(o->relay_port, 14033);
    EXPECT_EQ(o->parent_window, 0);
    // The rectangle fields hold -1 until a complete -rect is read; a -rect with too few values
    // leaves them at -1 as well.
    EXPECT_EQ(o->rect_x, -1);
    EXPECT_EQ(o->rect_y, -1);
    EXPECT_EQ(o->rect_width, -1);
    EXPECT_EQ(o->rect_height, -1);
    EXPECT_EQ(o->recompile.size(), 0u);
    // Without a bundle directory the data source is data_dir, which is why the next expectation
    // repeats the executable's directory.
    EXPECT_FALSE(o->bundle_mode());
    EXPECT_STREQ(o->data_source_directory(), "C:\\games\\demo\\bin");
}

// Gives flags a text form, so that a table row can hold one expected string whatever the type of
// its field.
std::string yes_no(bool value) {
    return value ? "yes" : "no";
}

// Every option kind: flags, texts with and without expansion, numbers, value lists.
TEST(ApplicationOptions, EachOptionSetsItsField) {
    using Field = std::function<std::string(const ApplicationOptions&)>;
    struct Case {
        std::vector<std::string> words;
        Field field;
        std::string expected;
    };
    auto text = [](String ApplicationOptions::*f) {
        return Field([f](const ApplicationOptions& o) { return std::string((o.*f).c_str()); });
    };
    auto flag = [](bool ApplicationOptions::*f) {
        return Field([f](const ApplicationOptions& o) { return yes_no(o.*f); });
    };
    // Generic over the member's type, so it serves integers and floats alike. std::to_string
    // prints floats with six decimals, hence "1.500000" for 1.5, while integers print plainly.
    auto number = [](auto ApplicationOptions::*f) {
        return Field([f](const ApplicationOptions& o) { return std::to_string(o.*f); });
    };
    // Some rows pin down less obvious results. "-compile-from ps3" sets three things: its own
    // field, the source platform and the compile flag. The ".ini" ending is added without looking
    // at the value, so "game.ini" becomes "game.ini.ini". A window handle too large for a signed
    // 32-bit number is clamped: 4294967295 gives 2147483647. A number is read up to the first
    // character that does not fit, so "12abc" is 12 and "x" is 0, which replaces the default wait
    // of 2 seconds.
    const Case cases[] = {
        {{"-data-dir", "D:/data"}, text(&ApplicationOptions::data_dir), "D:/data"},
        {{"-data-dir", "D:/data"}, text(&ApplicationOptions::editor_dir), "D:\\editor"},
        {{"-dump-physics-metadata"}, flag(&ApplicationOptions::dump_physics_metadata), "yes"},
        {{"-thumbnail-server"}, flag(&ApplicationOptions::thumbnail_server), "yes"},
        {{"-viewport-provider"}, flag(&ApplicationOptions::viewport_provider), "yes"},
        {{"-compile"}, flag(&ApplicationOptions::compile), "yes"},
        {{"-compiler-server"}, flag(&ApplicationOptions::compiler_server), "yes"},
        {{"-compiler-server"}, flag(&ApplicationOptions::compile), "no"},
        {{"-compile-from", "ps3"}, text(&ApplicationOptions::compile_from_platform), "ps3"},
        {{"-compile-from", "ps3"}, text(&ApplicationOptions::source_platform), "ps3"},
        {{"-compile-from", "ps3"}, flag(&ApplicationOptions::compile), "yes"},
        {{"-compile-for", "x360", "-compile"},
         text(&ApplicationOptions::compile_for_platform),
         "x360"},
        {{"-continue"}, flag(&ApplicationOptions::continue_flag), "yes"},
        {{"-source-platform", "ps3"}, text(&ApplicationOptions::source_platform), "ps3"},
        {{"-bundle-dir", "B"}, text(&ApplicationOptions::bundle_dir), "B"},
        {{"-strip-debug"}, flag(&ApplicationOptions::strip_debug), "yes"},
        {{"-warm-file-cache"}, flag(&ApplicationOptions::warm_file_cache), "yes"},
        {{"-install-content"}, flag(&ApplicationOptions::install_content), "yes"},
        {{"-wait", "1.5"}, number(&ApplicationOptions::wait_time), "1.500000"},
        {{"-hold"}, flag(&ApplicationOptions::hold), "yes"},
        {{"-ini", "game"}, text(&ApplicationOptions::ini_file), "game.ini"},
        {{"-ini", "game.ini"}, text(&ApplicationOptions::ini_file), "game.ini.ini"},
        {{"-editor-ini", "ed"}, text(&ApplicationOptions::editor_ini_file), "ed.ini"},
        {{"-window", "-5"}, number(&ApplicationOptions::parent_window), "-5"},
        {{"-window", "4294967295"}, number(&ApplicationOptions::parent_window), "2147483647"},
        {{"-window-title", "Demo @1"}, text(&ApplicationOptions::window_title), "Demo @1"},
        {{"-break-on-lua-crash"}, flag(&ApplicationOptions::break_on_lua_crash), "yes"},
        {{"-rect", "10", "20", "640", "480"}, number(&ApplicationOptions::rect_x), "10"},
        {{"-rect", "10", "20", "640", "480"}, number(&ApplicationOptions::rect_y), "20"},
        {{"-rect", "10", "20", "640", "480"}, number(&ApplicationOptions::rect_width), "640"},
        {{"-rect", "10", "20", "640", "480"}, number(&ApplicationOptions::rect_height), "480"},
        {{"-crash-dump"}, flag(&ApplicationOptions::crash_dump), "yes"},
        {{"-enable-remote-cache"}, flag(&ApplicationOptions::enable_remote_cache), "yes"},
        {{"-host", "10.0.0.1"}, text(&ApplicationOptions::host), "10.0.0.1"},
        {{"-project", "p"}, text(&ApplicationOptions::project), "p"},
        {{"-bundled-project", "p"}, flag(&ApplicationOptions::bundled_project), "yes"},
        {{"-bundled-project", "p", "-project", "q"},
         flag(&ApplicationOptions::bundled_project),
         "no"},
        {{"-wait-after-error", "x"}, number(&ApplicationOptions::wait_after_error), "0.000000"},
        {{"-port", "7"}, number(&ApplicationOptions::port), "7"},
        {{"-port", "12abc"}, number(&ApplicationOptions::port), "12"},
        {{"-relay-host", "relay"}, text(&ApplicationOptions::relay_host), "relay"},
        {{"-relay-host", "relay"}, flag(&ApplicationOptions::relay_host_given), "yes"},
        {{"-relay-port", "99"}, number(&ApplicationOptions::relay_port), "99"},
        {{"-pumped"}, flag(&ApplicationOptions::pumped), "yes"},
        {{"-no-file-cache"}, flag(&ApplicationOptions::no_file_cache), "yes"},
        {{"-clear-file-cache"}, flag(&ApplicationOptions::clear_file_cache), "yes"},
        {{"-version"}, flag(&ApplicationOptions::print_version), "yes"},
        {{"-no-rendering"}, flag(&ApplicationOptions::rendering), "no"},
        {{"-session-id", "42"}, number(&ApplicationOptions::session_id), "42"},
        // Exact, whole-argument comparison.
        {{"-windowed"}, number(&ApplicationOptions::parent_window), "0"},
        {{"-Version"}, flag(&ApplicationOptions::print_version), "no"},
        // A later occurrence wins.
        {{"-port", "1", "-port", "2"}, number(&ApplicationOptions::port), "2"},
        // Values are never examined as options, and "--" ends the parse.
        {{"-data-dir", "-version"}, flag(&ApplicationOptions::print_version), "no"},
        {{"-data-dir", "-version"}, text(&ApplicationOptions::data_dir), "-version"},
        {{"-unknown", "-version"}, flag(&ApplicationOptions::print_version), "yes"},
        {{"-version", "--", "-no-rendering"}, flag(&ApplicationOptions::rendering), "yes"},
        {{"-data-dir", "--", "-hold"}, flag(&ApplicationOptions::hold), "yes"},
        // Values cut off by the end of the command line: the option is ignored.
        {{"-rect", "1", "2", "3"}, number(&ApplicationOptions::rect_x), "-1"},
        {{"-hold", "-data-dir"}, text(&ApplicationOptions::data_dir), "C:\\games\\demo\\bin"},
        {{"-hold", "-data-dir"}, flag(&ApplicationOptions::hold), "yes"},
    };
    // Each row gets a fresh record, so an option set by one row cannot carry over to the next.
    for (const Case& c : cases) {
        Parsed o(c.words);
        std::string joined;
        for (const std::string& word : c.words)
            joined += word + " ";
        // All rows fail at this same line, so the joined words are what identifies the row.
        EXPECT_EQ(c.field(*o), c.expected) << joined;
    }
}

TEST(ApplicationOptions, ListsKeepEveryOccurrenceInOrder) {
    // With the program path at index 0, the words fall at "-recompile" 1, "a" 2, "-map-source-dir"
    // 3, "core" 4, "C:/core" 5, "-recompile" 6 and "b" 7. The pointer comparison below depends on
    // that last index, so words inserted before "b" would shift it.
    Parsed o({"-recompile", "a", "-map-source-dir", "core", "C:/core", "-recompile", "b",
              "-map-source-dir", "core", "D:/core", "-source-dir", "S"});
    // ASSERT rather than EXPECT, since the lines below index the list and must not run if it is
    // shorter.
    ASSERT_EQ(o->recompile.size(), 2u);
    EXPECT_STREQ(o->recompile[0], "a");
    EXPECT_STREQ(o->recompile[1], "b");
    // The list points into the arguments rather than copying them.
    EXPECT_EQ(o->recompile[1], o.arguments[7].c_str());
    ASSERT_EQ(o->source_file_system.mount_count(), 2u);
    // Mounting the same name twice adds a second mount; it does not replace the first.
    EXPECT_STREQ(o->source_file_system.mount_name(0), "core");
    EXPECT_STREQ(o->source_file_system.mount_name(1), "core");
    EXPECT_STREQ(o->source_file_system.root(), "S");
}

TEST(ApplicationOptions, PlaceholdersExpandInTurnWhereMarked) {
    struct Case {
        std::vector<std::string> words;
        std::string data_dir;
    };
    // A placeholder's value is stored as written and expanded only when an option uses it: "@1x"
    // gives "yx" even if "-@1" comes after "-@0". In "@01", "@0" becomes "a@", which meets the
    // remaining "1" to form "a@1", and that becomes "ab". In the two-step cycle each substitution
    // swaps "@0" and "@1", so an odd number of them would leave "<@1>". In the "-@x" row the first
    // "-data-dir" is swallowed as a value, and the second one is the option that sets "q".
    const Case cases[] = {
        {{"-@0", "D:/work", "-data-dir", "@0/data"}, "D:/work/data"},
        {{"-data-dir", "@3"}, ""},
        // Set later than it is used: the stored value keeps what it had.
        {{"-data-dir", "@0/data", "-@0", "D:/work"}, "/data"},
        {{"-@0", "a", "-@0", "b", "-data-dir", "@0@0"}, "bb"},
        // A placeholder's own references are expanded in turn, as they stand when it is used.
        {{"-@1", "y", "-@0", "@1x", "-data-dir", "@0"}, "yx"},
        {{"-@0", "@1x", "-@1", "y", "-data-dir", "@0"}, "yx"},
        {{"-@0", "DIR", "-@1", "@0/proj", "-data-dir", "@1"}, "DIR/proj"},
        // An "@" that a substitution puts before a digit is a reference too.
        {{"-@0", "a@", "-@1", "b", "-data-dir", "@01"}, "ab"},
        // Placeholders in a cycle end, with what the bounded expansion reached.
        {{"-@0", "@0", "-data-dir", "<@0>"}, "<@0>"},
        {{"-@0", "@1", "-@1", "@0", "-data-dir", "<@0>"}, "<@0>"},
        // "@" without a digit stays, and so does a last "@".
        {{"-data-dir", "a@xb@"}, "a@xb@"},
        // "-@x" names no placeholder but still takes its value.
        {{"-@x", "-data-dir", "-data-dir", "q"}, "q"},
        {{"-@", "v", "-@0", "w", "-data-dir", "@0"}, "w"},
    };
    for (const Case& c : cases) {
        Parsed o(c.words);
        std::string joined;
        for (const std::string& word : c.words)
            joined += word + " ";
        EXPECT_STREQ(o->data_dir.c_str(), c.data_dir.c_str()) << joined;
    }

    // One definition of "@0" is used by many options at once, to tell the options that expand
    // their values from those that keep them literally. The last option, -map-source-dir, takes
    // two words, a mount name and a directory; the name is the one compared below.
    Parsed o({"-@0",         "D:/work", "-ini",          "@0/game", "-editor-ini",      "@0/ed",
              "-bundle-dir", "@0/b",    "-host",         "@0",      "-project",         "@0",
              "-relay-host", "@0",      "-compile-for",  "@0",      "-source-platform", "@0",
              "-source-dir", "@0/src",  "-window-title", "@0",      "-map-source-dir",  "@0",
              "@0"});
    // Expansion and the added ending combine: "@0/game" becomes "D:/work/game" and then
    // "D:/work/game.ini".
    EXPECT_STREQ(o->ini_file.c_str(), "D:/work/game.ini");
    EXPECT_STREQ(o->editor_ini_file.c_str(), "D:/work/ed.ini");
    EXPECT_STREQ(o->bundle_dir.c_str(), "D:/work/b");
    EXPECT_STREQ(o->host.c_str(), "D:/work");
    EXPECT_STREQ(o->project.c_str(), "D:/work");
    EXPECT_STREQ(o->relay_host.c_str(), "D:/work");
    EXPECT_STREQ(o->compile_for_platform.c_str(), "D:/work");
    EXPECT_STREQ(o->source_platform.c_str(), "D:/work");
    EXPECT_STREQ(o->source_file_system.root(), "D:/work/src");
    // Window titles and mount names are taken as written, so an "@0" in them survives although the
    // placeholder is defined.
    EXPECT_STREQ(o->window_title.c_str(), "@0");
    EXPECT_STREQ(o->source_file_system.mount_name(0), "@0");
}

TEST(ApplicationOptions, HostDecidesTheDataSource) {
    struct Case {
        std::vector<std::string> words;
        bool bundles;
        std::string directory;
    };
    // Each row adds one option to the row before it. A bundle directory switches to bundles, a
    // host switches back to the data directory, and a bundled project switches to bundles again
    // even though the host is still given.
    const Case cases[] = {
        {{"-data-dir", "D"}, false, "D"},
        {{"-data-dir", "D", "-bundle-dir", "B"}, true, "B"},
        {{"-data-dir", "D", "-bundle-dir", "B", "-host", "h"}, false, "D"},
        {{"-data-dir", "D", "-bundle-dir", "B", "-host", "h", "-bundled-project", "p"}, true, "B"},
    };
    for (const Case& c : cases) {
        Parsed o(c.words);
        // The word counts 2, 4, 6 and 8 differ from row to row, so the count is enough to name the
        // failing one.
        EXPECT_EQ(o->bundle_mode(), c.bundles) << c.words.size();
        EXPECT_STREQ(o->data_source_directory(), c.directory.c_str());
    }
}

TEST(ApplicationOptions, FullDumpSetsTheCrashFlag) {
    // Cleared first so that a true value can only come from the parse, and cleared again at the
    // end because the setting outlives the record and would reach later tests.
    set_crash_full_dump(false);
    Parsed o({"-full-dump"});
    EXPECT_TRUE(crash_full_dump());
    set_crash_full_dump(false);
}

// Googletest makes a new fixture object for each test, so every test starts with its own temporary
// directory and no configuration file.
class ToolChainTest : public testing::Test {
protected:
    // The source directory starts without a "core" inside it. The tests that count mounts rely on
    // this and create one where they need it.
    void SetUp() override {
        std::filesystem::create_directories(directory / "settings");
        std::filesystem::create_directories(directory / "source");
    }
    // The file's place is relative to the directory passed to -toolchain. Call this before
    // constructing Parsed, which reads the file during the parse.
    void write_config(const std::string& text) {
        test::write_whole_file(directory / "settings/ToolChainConfiguration.config", text);
    }
    // Builds a list with a single project, so index 0 is the only valid one. The text ends in a
    // newline so that further settings can be joined before or after it.
    std::string project(const std::string& source, const std::string& base) {
        return "Projects = [{SourceDirectory = \"" + source + "\" DataDirectoryBase = \"" + base +
               "\"}]\n";
    }

    TempDirectory directory;
    // Must stay below directory, since members are initialised in declaration order and this one
    // is computed from it.
    std::string source = directory / "source";
};

TEST_F(ToolChainTest, ProjectGivesDataAndSourceDirectories) {
    // Source and base are the same path here, and the data directory then gets "_data" added
    // before the platform: base + "_data/win32". With a different base, as in the next test, the
    // platform follows the base directly: "/out/ps3".
    write_config(project(source, source));
    Parsed o({"-compile-for", "", "-toolchain", directory.path()});
    EXPECT_EQ(std::string(o->data_dir.c_str()), source + "_data/win32");
    EXPECT_STREQ(o->compile_for_platform.c_str(), "win32");
    // Neither -compile nor -continue is on the command line; a usable tool-chain project turns
    // both on.
    EXPECT_TRUE(o->compile);
    EXPECT_TRUE(o->continue_flag);
    EXPECT_EQ(std::string(o->source_file_system.root()), source);
    EXPECT_EQ(o->source_file_system.mount_count(), 0u); // nowhere holds a core
}

TEST_F(ToolChainTest, IndexPicksTheProjectAndCoreIsMountedWhereItIs) {
    // This core lies directly in the tool-chain directory, and the source has none, so a mount is
    // the only way to reach it.
    std::filesystem::create_directories(directory / "core");
    // Project indices count from zero, so index 1 picks the second entry. Picking the first would
    // give a data directory under "y".
    write_config("ProjectIndex = 1\nProjects = [{SourceDirectory = \"x\" DataDirectoryBase = "
                 "\"y\"} {SourceDirectory = \"" +
                 source + "\" DataDirectoryBase = \"/out\"}]\n");
    Parsed o({"-compile-for", "ps3", "-toolchain", directory.path()});
    EXPECT_STREQ(o->data_dir.c_str(), "/out/ps3");
    ASSERT_EQ(o->source_file_system.mount_count(), 1u);
    EXPECT_TRUE(o.options->source_file_system.exists("core"));

    // A core root given in the configuration wins over the tool-chain directory.
    TempDirectory elsewhere;
    std::filesystem::create_directories(elsewhere / "core");
    write_config("CoreRootPath = \"" + elsewhere.path() + "\"\n" + project(source, "/out"));
    Parsed rooted({"-toolchain", directory.path()});
    ASSERT_EQ(rooted->source_file_system.mount_count(), 1u);
    // Both the configured root and the tool-chain directory hold a core by now, so the mount count
    // cannot tell them apart; the full path shows which one was mounted.
    EXPECT_EQ(
        std::string(
            rooted.options->source_file_system.full_path("core", default_allocator()).c_str()),
        elsewhere.path() + "\\core");

    // A source that has its own core needs no mount.
    std::filesystem::create_directories(directory / "source/core");
    // The configuration still names the core root from the step above, so this also shows that the
    // source's own core comes before both other places.
    Parsed own({"-toolchain", directory.path()});
    EXPECT_EQ(own->source_file_system.mount_count(), 0u);
}

TEST_F(ToolChainTest, UnusableConfigurationChangesNothing) {
    // A usable project needs both directories as strings and an index within the list; a number
    // such as 1 is not converted to text. The last entry starts with a valid project, which shows
    // that a syntax error further down rejects the whole file.
    const std::string configurations[] = {
        "",                                        // no projects
        "Projects = [{SourceDirectory = \"s\"}]",  // no data directory
        "ProjectIndex = 3\n" + project("s", "b"),  // no such project
        "ProjectIndex = -1\n" + project("s", "b"), // no such project
        "Projects = [{SourceDirectory = 1 DataDirectoryBase = \"b\"}]",
        project("s", "b") + "broken = [", // syntax error
    };
    for (const std::string& configuration : configurations) {
        write_config(configuration);
        // Set up before the parse, because the message is logged while the options are being
        // constructed.
        test::LogCapture log;
        // The option before -toolchain must keep its value and the one after it must still be
        // read: a failed configuration neither undoes earlier options nor ends the parse.
        Parsed o({"-data-dir", "D", "-toolchain", directory.path(), "-hold"});
        EXPECT_STREQ(o->data_dir.c_str(), "D") << configuration;
        EXPECT_FALSE(o->compile) << configuration;
        EXPECT_STREQ(o->source_file_system.root(), "") << configuration;
        EXPECT_TRUE(o->hold) << configuration;
        EXPECT_TRUE(log.contains("ApplicationOptions: ")) << configuration;
    }
    // A file that is absent is reported with a message of its own, and the data directory given
    // earlier stays here too.
    std::filesystem::remove(directory / "settings/ToolChainConfiguration.config");
    test::LogCapture log;
    Parsed missing({"-data-dir", "D", "-toolchain", directory.path()});
    EXPECT_STREQ(missing->data_dir.c_str(), "D");
    EXPECT_TRUE(log.contains("Cannot read tool-chain configuration"));
}

} // namespace
} // namespace korvalin
