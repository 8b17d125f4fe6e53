// The ResourcePackage, Mod and DLC tables over a real mod manager and DLC list on a folder the
// data writer fills, with the test as the application's stand-in host.
#include "resource/dlc_list.h"
#include "resource/file_queue.h"
#include "resource/mod_manager.h"
#include "resource/resource_package.h"
#include "script/dlc_script.h"
#include "script/flow/flow_node_table.h"
#include "script/resource_package_script.h"
#include "script/script_objects.h"
#include "tests/script/script_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/mod_writer.h"

#include <thread>

namespace korvalin {
namespace {

namespace writer = data_writer;

// Hashes a name the way the data writer does, so an id a test looks up equals the id in the
// packages it wrote.
u64 id(const std::string& name) {
    return writer::id_of(name);
}

// Acts as the host itself: the script tables reach the resource manager, the mods and the list of
// packages through these overrides, so a test can read in handed_out what a script call changed.
class PackageTablesTest : public test::ScriptFixture, public PackageScriptHost {
protected:
    PackageTablesTest() {
        // The file queue is created before anything that may load and destroyed last in the
        // destructor, so it outlives the packages and the mod manager.
        create_file_queue(default_allocator(), registry, default_allocator());
        // A package userdata is accepted only while listed finds its pointer; this is handed over
        // as the context that listed casts back.
        register_script_object_kind(*environment, script_object_kind::resource_package, listed,
                                    this);
        register_resource_package_table(*environment);
        register_mod_table(*environment);
        register_dlc_script_api(*environment);
        set_package_script_host(this);
        resources.add("texture", "base_tex", "base");
        // This texture is only put in the source. The manager has it once a package that names it
        // has loaded, which is how the tests tell a load from a release.
        resources.source().add(id("texture"), id("mod_tex"), "mod");
    }

    ~PackageTablesTest() override {
        // Mod packages are released first, while the host, its list and the mod manager they came
        // from still exist.
        release_script_mod_packages(L);
        set_package_script_host(nullptr);
        // These packages were made by a test and belong to no mod, so nothing else deletes them.
        for (ResourcePackage* package : own_packages)
            delete_object(default_allocator(), package);
        // Null unless the test called scan_mods.
        if (mod_manager_)
            delete_object(default_allocator(), mod_manager_);
        // The flow switches are reached through free functions and outlive the fixture, so the
        // defaults are put back: nodes on, and an empty list, which allows every table. Otherwise
        // the next test would start with this one's settings.
        set_flow_script_nodes_enabled(true);
        set_flow_allowed_tables(nullptr, 0);
        destroy_file_queue(default_allocator());
    }

    ResourceManager* resource_manager() override { return &resources.manager(); }
    ModManager* mod_manager() override { return mod_manager_; }
    const Array<u64>& property_order() override { return properties; }
    // Returned by reference because the tables add to and remove from this very array.
    Array<ResourcePackage*>& packages() override { return handed_out; }
    void load(ResourcePackage& package) override { package.load(); }
    void unload(ResourcePackage& package) override { package.unload(); }

    // Compares addresses only and never reads through object, so it can be asked about a package
    // that has already been deleted. A pointer taken out of handed_out is refused from then on.
    static bool listed(const void* object, const void* context) {
        auto* self = static_cast<const PackageTablesTest*>(context);
        for (const ResourcePackage* package : self->handed_out) {
            if (package == object)
                return true;
        }
        return false;
    }

    // Mods from the unpacked data: their packages load through the memory data source.
    void scan_mods(const std::vector<writer::Package>& mods) {
        // Call this at most once per test: mod_manager_ is overwritten, and the destructor deletes
        // only the pointer it finds there.
        for (const writer::Package& mod : mods)
            writer::write_mod(directory.path(), mod);
        mod_manager_ =
            ModManager::create_for_data(default_allocator(), &registry, directory.path().c_str());
        // The count is read in the same chunk that starts the scan, before is_scanning has been
        // polled.
        ASSERT_EQ(run("Mod.start_scan()\n"
                      "assert(#Mod.mods() == 0, 'no mods while scanning')"),
                  "");
        // Any answer other than "true" ends the wait.
        while (eval("Mod.is_scanning()") == "true")
            std::this_thread::yield();
    }

    ThreadRegistry registry{"main"};
    test::TempDirectory directory;
    // Owned by the fixture; created by scan_mods and deleted in the destructor.
    ModManager* mod_manager_ = nullptr;
    Array<u64> properties{default_allocator()};
    // Lists packages without owning them: some come from mods, others are also in own_packages.
    Array<ResourcePackage*> handed_out{default_allocator()};
    // Holds what must be deleted even when a test has cleared handed_out.
    std::vector<ResourcePackage*> own_packages;
};

// The name is fixed to "m" for both the package and its description, so use it for one mod per
// folder.
writer::Package mod(const std::string& description, std::vector<writer::ModOffer> offers) {
    writer::Package package{"m", {}, {}};
    package.mod = writer::ModDescription{"m", description, std::move(offers)};
    return package;
}

TEST_F(PackageTablesTest, ModsAreListedDescribedAndHandOutPackagesThatLoad) {
    // The explicit length of 6 keeps the zero byte and the "lo" after it; built from the bare
    // literal the string would end at "Hel".
    scan_mods({mod(std::string("Hel\0lo", 6),
                   {{"p", {{"texture", "mod_tex"}, {"texture", "base_tex"}}}})});
    // Lua lists count from 1 but mod indices from 0, so the first entry of a list of one is 0.
    EXPECT_EQ(eval("#Mod.mods() .. ' ' .. Mod.mods()[1]"), "1 0");
    // The comparison is made inside Lua, where the doubled backslash arrives as the escape for a
    // zero byte.
    EXPECT_EQ(eval("Mod.info(0) == 'Hel\\0lo'"), "true") << "the description's exact bytes";

    // p stays a global, so the later chunks all work on the same userdata.
    ASSERT_EQ(run("p = Mod.resource_package(0, 'p')"), "");
    ASSERT_EQ(handed_out.size(), 1u);
    // From unpacked data a package is one part, which counts as one byte.
    EXPECT_EQ(eval("ResourcePackage.size_in_bytes(p)"), "1");
    EXPECT_EQ(eval("ResourcePackage.has_loaded(p)"), "false");
    // flush completes the load that load began, so has_loaded can be checked straight after
    // without polling.
    ASSERT_EQ(run("ResourcePackage.load(p)\n"
                  "ResourcePackage.flush(p)"),
              "");
    EXPECT_EQ(eval("ResourcePackage.has_loaded(p)"), "true");
    EXPECT_EQ(eval("ResourcePackage.loaded_bytes(p)"), "1");
    EXPECT_TRUE(resources.manager().has(id("texture"), id("mod_tex")));

    // A package the mod does not offer is nil, and nothing is listed for it.
    EXPECT_EQ(eval("Mod.resource_package(0, 'absent')"), "nil");
    EXPECT_EQ(handed_out.size(), 1u);

    // Releasing takes the package out of handed_out and unloads its texture. The userdata in p
    // remains, but listed no longer finds its pointer: a second release is ignored, while load
    // raises an error.
    ASSERT_EQ(run("Mod.release_resource_package(p)"), "");
    EXPECT_TRUE(handed_out.empty());
    EXPECT_FALSE(resources.manager().has(id("texture"), id("mod_tex")));
    EXPECT_EQ(run("Mod.release_resource_package(p)"), "") << "a released package does nothing";
    EXPECT_NE(run("ResourcePackage.load(p)").find("argument 1 must be a resource package"),
              std::string::npos);

    // A package the Application table made is not the mods' to release.
    auto* other = make_object<ResourcePackage>(default_allocator(), default_allocator(),
                                               &resources.manager());
    // Kept here as well because the release below must leave it alone, so the destructor has to
    // delete it.
    own_packages.push_back(other);
    handed_out.push_back(other);
    push_script_object(L, script_object_kind::resource_package, other);
    lua_setglobal(L, "other");
    EXPECT_EQ(run("Mod.release_resource_package(other)"), "");
    // The list was empty before this package was pushed, so a size of 1 means it is still there.
    EXPECT_EQ(handed_out.size(), 1u);
    // Emptied by hand so that the check after the final release sees mod packages alone.
    handed_out.clear();

    // Packages the scripts keep are released when the game ends, and their userdata cleared.
    ASSERT_EQ(run("kept = Mod.resource_package(0, 'p')"), "");
    // The destructor calls this again, so it must also work when nothing is left to release.
    release_script_mod_packages(L);
    EXPECT_TRUE(handed_out.empty());
    EXPECT_NE(run("ResourcePackage.unload(kept)").find("must be a resource package"),
              std::string::npos);
}

TEST_F(PackageTablesTest, WrongArgumentsRaiseErrorsNamingTheFunction) {
    // With one mod the only valid index is 0, which makes 1 the first index past the end.
    scan_mods({mod("one", {})});
    const struct {
        const char* call;
        const char* error;
    } cases[] = {
        {"Mod.info(1)", "Mod.info: argument 1 must be the index of a mod"},
        {"Mod.info(-1)", "Mod.info: argument 1"},
        {"Mod.info(0.5)", "Mod.info: argument 1"},
        {"Mod.info('0')", "Mod.info: argument 1"},
        {"Mod.resource_package(0)", "Mod.resource_package: argument 2 must be a package name"},
        {"Mod.resource_package(3, 'p')", "Mod.resource_package: argument 1"},
        {"ResourcePackage.flush({})", "ResourcePackage.flush: argument 1 must be a resource"},
        {"ResourcePackage.has_loaded()", "ResourcePackage.has_loaded: argument 1"},
    };
    // A call that succeeds returns an empty string, in which no error text is found, so it fails
    // here too. Entries may give just the start of a message.
    for (const auto& c : cases)
        EXPECT_NE(run(c.call).find(c.error), std::string::npos) << c.call;
    // Restarting the scan drops the mods until it has finished.
    ASSERT_EQ(run("Mod.start_scan()"), "");
    EXPECT_NE(run("Mod.info(0)").find("Mod.info: argument 1"), std::string::npos);
    while (eval("Mod.is_scanning()") == "true")
        std::this_thread::yield();
    EXPECT_EQ(eval("Mod.info(0)"), "one");
}

TEST_F(PackageTablesTest, SecurityOptionsSetTheSwitchesOfFlowScriptNodes) {
    // Joins the two option numbers as text: script nodes are option 0 and custom tables option 1.
    EXPECT_EQ(eval("Mod.FLOW_SCRIPT_NODES_ENABLED .. Mod.FLOW_CUSTOM_SCRIPT_TABLES"), "01");
    ASSERT_EQ(run("Mod.set_security_options(Mod.FLOW_SCRIPT_NODES_ENABLED, false)"), "");
    EXPECT_FALSE(flow_script_switches().script_nodes_enabled);

    // An unknown option is passed over alone; a list ends at the first value not a string.
    ASSERT_EQ(run("Mod.set_security_options(7, Mod.FLOW_CUSTOM_SCRIPT_TABLES, 'Unit', 'World', "
                  "5, Mod.FLOW_SCRIPT_NODES_ENABLED, true)"),
              "");
    // The 5 ends the list after 'World' and is then itself passed over as an unknown option, so
    // the last pair is still read and turns the nodes back on.
    EXPECT_TRUE(flow_script_switches().script_nodes_enabled);
    EXPECT_TRUE(flow_table_allowed("Unit"));
    EXPECT_TRUE(flow_table_allowed("World"));
    // Once the list holds a name, a table that is not in it is refused.
    EXPECT_FALSE(flow_table_allowed("Math"));

    // No names empty the list, which allows every table again.
    ASSERT_EQ(run("Mod.set_security_options(Mod.FLOW_CUSTOM_SCRIPT_TABLES)"), "");
    EXPECT_TRUE(flow_table_allowed("Math"));

    // Past 16 names the first 16 hold and the rest are logged, never allowed.
    test::LogCapture log;
    // Builds T1 to T17, one more than fits, and unpack passes them as separate arguments.
    ASSERT_EQ(run("local names = {}\n"
                  "for i = 1, 17 do names[i] = 'T' .. i end\n"
                  "Mod.set_security_options(Mod.FLOW_CUSTOM_SCRIPT_TABLES, unpack(names))"),
              "");
    EXPECT_EQ(flow_script_switches().allowed_table_count, 16u);
    EXPECT_TRUE(flow_table_allowed("T16"));
    EXPECT_FALSE(flow_table_allowed("T17"));
    EXPECT_TRUE(log.contains("'T17' is not"));
}

TEST_F(PackageTablesTest, DlcReportsTheScanOfTheProgramsList) {
    // Without a list the scan counts as done, so a script that waits for it does not wait forever.
    EXPECT_EQ(eval("DLC.scan_done() and #DLC.scan_result() == 0"), "true") << "no list";
    std::filesystem::create_directories(directory / "dlc");
    test::write_whole_file(directory / ("dlc/" + writer::dlc_file_name("Extras")),
                           writer::dlc_descriptor("Extras", "extras"));
    // The list is found without the host: create sets up a program-wide one, and the DLC table
    // reads that.
    ASSERT_NE(DlcList::create(&registry, directory.path().c_str()), nullptr);
    ASSERT_EQ(run("DLC.scan_for_dlc()"), "");
    // Waits on "false", the reverse of Mod.is_scanning, because this function reports the end of
    // the scan.
    while (eval("DLC.scan_done()") == "false")
        std::this_thread::yield();
    EXPECT_EQ(eval("#DLC.scan_result() .. ' ' .. DLC.scan_result()[1].name .. ' ' .. "
                   "DLC.scan_result()[1].package"),
              "1 Extras extras");
    // The fixture's destructor does not do this, and the list was given the fixture's thread
    // registry.
    DlcList::destroy();
}

} // namespace
} // namespace korvalin
