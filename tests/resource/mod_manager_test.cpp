// The mod manager over a folder the data writer fills: the scan on its thread, descriptions, and
// packages assembled from the mod and the fewest game bundles, loaded through a real manager.
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/file_queue.h"
#include "resource/mod_manager.h"
#include "resource/resource_loader.h"
#include "resource/resource_package.h"
#include "tests/resource/recording_type.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/resource/texture_resource.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tools/data_writer/mod_writer.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>

namespace korvalin {
namespace {

namespace writer = data_writer;

using test::id;
using test::texture_resource;

// Each texture's data names its bundle and itself, such as "big:t2", so a loaded resource shows
// which bundle it came from.
writer::Package game_package(const std::string& name, const std::vector<std::string>& textures) {
    writer::Package package{name, {}, {}};
    for (const std::string& texture_name : textures)
        package.base.resources.push_back(texture_resource(texture_name, name + ":" + texture_name));
    return package;
}

// A mod holding the texture "mod_tex" and offering the packages given.
writer::Package mod(const std::string& file, const std::string& description,
                    std::vector<writer::ModOffer> offers) {
    // The texture's data is "mod", unlike any game texture's, so its source can be told after
    // loading.
    writer::Package package{file, {}, {}};
    package.base.resources.push_back(texture_resource("mod_tex", "mod"));
    package.mod = writer::ModDescription{file, description, std::move(offers)};
    return package;
}

// An offer only lists type and name pairs. It may name what the mod does not hold, or the same
// name twice; both are passed on as given.
writer::ModOffer offer(const std::string& name, const std::vector<std::string>& textures) {
    writer::ModOffer listed{name, {}};
    for (const std::string& texture_name : textures)
        listed.resources.emplace_back("texture", texture_name);
    return listed;
}

class ModManagerTest : public testing::Test {
protected:
    // The queue has to exist before a manager is started, since the scans and loads read files.
    ModManagerTest() { create_file_queue(default_allocator(), registry, default_allocator()); }

    // Order matters. The manager goes first because it still owns packages that may use the
    // resource manager, then the resource manager, which holds a pointer to the loader, then the
    // loader. The queue goes last, as the others read through it; left to member destruction, they
    // would outlive it.
    ~ModManagerTest() override {
        if (manager)
            delete_object(default_allocator(), manager);
        resources.reset();
        loader.reset();
        destroy_file_queue(default_allocator());
    }

    // Picks the source of packages: game bundles together with the mod's own, or unpacked data.
    // Both kinds look for mods in the same directory.
    void start(bool bundles) {
        manager = bundles ? ModManager::create_for_bundles(default_allocator(), &registry,
                                                           directory.path().c_str())
                          : ModManager::create_for_data(default_allocator(), &registry,
                                                        directory.path().c_str());
        ASSERT_NE(manager, nullptr);
    }

    // Starts a scan and completes it; mod_count is 0 until the completion is seen.
    void scan() {
        // These checks do not race with the scan's thread: a scan counts as running until update()
        // has seen it finish, even if the thread is already done. The calls to update() are
        // therefore what completes it, not just a way of waiting.
        ASSERT_TRUE(manager->start_scan());
        EXPECT_FALSE(manager->start_scan()) << "a scan already runs";
        EXPECT_EQ(manager->mod_count(), 0u);
        while (manager->update())
            std::this_thread::yield();
    }

    // A description is a pointer and a size. An index past the last mod may give a null pointer,
    // which std::string must not be built from.
    std::string info(u32 index) {
        ModInfo found = manager->mod_info(index);
        return std::string(found.data ? found.data : "", found.size);
    }

    // Mod indices by description: the scan keeps the folder's (unsorted) listing order.
    std::map<std::string, u32> mods_by_description() {
        // Mods with equal descriptions fall onto one key, so a test that counts mods must also
        // look at mod_count().
        std::map<std::string, u32> found;
        for (u32 i = 0; i < manager->mod_count(); ++i)
            found[info(i)] = i;
        return found;
    }

    // "bundle file: name ids", the ids sorted (a bundle's index has an order of its own).
    static std::string part_text(const std::string& file, std::vector<u64> names) {
        // Takes the names by value because it sorts them.
        std::sort(names.begin(), names.end());
        std::string text = file + ":";
        for (u64 name : names)
            text += " " + std::string(IdHash64::to_string(IdHash64(name)));
        return text;
    }

    // Keeps the order of the parts, which is the order in which sources were chosen, while the
    // names within a part are sorted. A part without a bundle shows as "(none)".
    static std::vector<std::string> parts_of(ResourcePackage* package) {
        std::vector<std::string> parts;
        for (ResourcePackagePart* part : package->parts()) {
            std::vector<u64> names;
            for (const PackageEntry& entry : part->entries())
                names.push_back(entry.name);
            parts.push_back(part_text(part->bundle() ? part->bundle()->name() : "(none)", names));
        }
        return parts;
    }

    // The expected side of parts_of(): it hashes readable names and goes through the same
    // part_text(), so the two can be compared as text.
    static std::string bundle_part(const std::string& file, const std::vector<std::string>& names) {
        std::vector<u64> ids;
        for (const std::string& name : names)
            ids.push_back(id(name));
        return part_text(file, ids);
    }

    ThreadRegistry registry{"main"};
    test::TempDirectory directory;
    ModManager* manager = nullptr;
    // Declared before textures, which keeps a reference to it.
    std::vector<std::string> journal;
    test::RecordingType textures{journal};
    // Made only by the test that loads. The others pass null for the resource manager and look at
    // the parts alone.
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> resources;
};

TEST_F(ModManagerTest, ScanReadsEveryModBundleAndPassesOverTheRest) {
    writer::write_mod(directory.path(), mod("alpha.mod", "The alpha mod, v1", {}));
    writer::write_mod(directory.path(), mod("beta", "beta", {}));
    // A "mod" resource of 20 bytes leaves 4 of description; one under 16 leaves none.
    writer::Content twenty;
    // 16 bytes are skipped ahead of the description, so 16 + 4 bytes leave "abcd".
    twenty.resources = {{"mod", "m", {{{}, std::string(16, 'x') + "abcd", ""}}}};
    test::write_whole_file(directory / "mods/twenty",
                           writer::bundle_file(writer::bundle_contents(twenty)));
    writer::Content short_one;
    // 9 bytes, fewer than the 16 that are skipped: the mod is still listed, with an empty
    // description instead of a length that wraps below zero.
    short_one.resources = {{"mod", "m", {{{}, "too short", ""}}}};
    test::write_whole_file(directory / "mods/short",
                           writer::bundle_file(writer::bundle_contents(short_one)));
    test::write_whole_file(directory / "mods/readme.txt", "not a bundle");
    // 32 bytes, one over the limit of 31. Such a file is passed over with a log line, not listed
    // under a shortened name.
    writer::write_mod(directory.path(), mod(std::string(32, 'n'), "a name too long", {}));
    // A damaged compressed block (its zlib header) is the user's mod gone bad, not the game's.
    writer::write_mod(directory.path(), mod("damaged", "damaged", {}));
    std::string damaged = test::read_whole_file(directory / "mods/damaged");
    // Byte 16 starts the compressed data. A zlib stream cannot begin with 0, because the low four
    // bits of its first byte must be 8, so unpacking fails while the file's length stays right.
    damaged[16] = 0;
    test::write_whole_file(directory / "mods/damaged", damaged);

    start(true);
    test::LogCapture log;
    scan();
    std::map<std::string, u32> mods = mods_by_description();
    // Four of the seven files count: alpha, beta, twenty and short. The map's size is checked as
    // well because it would be smaller if two descriptions were the same.
    EXPECT_EQ(manager->mod_count(), 4u);
    EXPECT_EQ(mods.size(), 4u);
    EXPECT_TRUE(mods.count("The alpha mod, v1"));
    EXPECT_TRUE(mods.count("beta"));
    EXPECT_TRUE(mods.count("abcd"));
    EXPECT_TRUE(mods.count(""));
    EXPECT_TRUE(log.contains("'readme.txt' is passed over"));
    EXPECT_TRUE(log.contains("longer than 31 bytes"));
    EXPECT_TRUE(log.contains("The mod 'damaged' is passed over"));
    EXPECT_EQ(manager->mod_info(4).size, 0u) << "past the last mod";

    // A new scan drops the old mods and finds what is there now.
    std::filesystem::remove(directory / "mods/beta");
    // scan() also checks that the count drops to 0 while the new scan runs, so the three found
    // here are not left over from the first.
    scan();
    EXPECT_EQ(manager->mod_count(), 3u);
    EXPECT_FALSE(mods_by_description().count("beta"));
}

// The directory is empty, without even a "mods" folder. The scan still has to finish, or the loop
// in scan() would not end.
TEST_F(ModManagerTest, MissingFoldersGiveNoModsAndNoPackages) {
    start(true);
    scan();
    EXPECT_EQ(manager->mod_count(), 0u);
    EXPECT_EQ(manager->resource_package(nullptr, nullptr, 0, id("any")), nullptr);
}

TEST_F(ModManagerTest, PackagesTakeTheModThenTheGameBundlesCoveringMost) {
    writer::write_bundle(directory.path(), game_package("big", {"t1", "t2", "t3", "t6"}));
    writer::write_bundle(directory.path(), game_package("small", {"t3", "t4", "t5"}));
    writer::write_bundle(directory.path(), game_package("tie_a", {"u1"}));
    writer::write_bundle(directory.path(), game_package("tie_b", {"u1"}));
    // Bundles of "hidden" under names the game's bundles never have are not indexed.
    writer::Package hidden = game_package("hidden", {"u2"});
    std::string bytes = writer::bundle_file(writer::bundle_contents(hidden.base));
    std::string lower = writer::bundle_file_name("hidden");
    std::string upper = lower;
    for (char& c : upper)
        c = char(std::toupper(c));
    // Upper case, one digit short and one too long. If any of these were indexed, "u2" would be
    // found and the package "lost" below would get a second part.
    for (const std::string& name : {upper, lower.substr(1), lower + "0"})
        test::write_whole_file(directory / name, bytes);
    writer::write_mod(
        directory.path(),
        mod("pack.mod", "packs",
            {offer("own", {"mod_tex"}),
             offer("wide", {"t4", "mod_tex", "t1", "u1", "t6", "t2", "t3", "t5", "t1"}),
             offer("lost", {"mod_tex", "u2"})}));

    start(true);
    scan();
    ASSERT_EQ(manager->mod_count(), 1u);
    EXPECT_EQ(manager->resource_package(nullptr, nullptr, 0, id("absent")), nullptr);

    // The mod covers the whole offer, so no game bundle is added.
    ResourcePackage* own = manager->resource_package(nullptr, nullptr, 0, id("own"));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(parts_of(own), std::vector<std::string>{bundle_part("pack.mod", {"mod_tex"})});

    // The game bundles in the scan's order: of two that cover as much, the first is taken.
    DiskFileSystem base(directory.path().c_str());
    // Of the two tied bundles, the winner depends on the folder's listing order, which differs
    // between machines. Listing the same folder again gives the order the scan saw, as nothing has
    // been written since.
    Array<String> listed(default_allocator());
    base.list("", listed);
    std::string first_tie;
    for (const String& name : listed) {
        std::string file = name.c_str();
        if (first_tie.empty() && (file == writer::bundle_file_name("tie_a") ||
                                  file == writer::bundle_file_name("tie_b")))
            first_tie = file;
    }
    // The mod takes mod_tex, leaving t1 to t6 and u1. "big" covers four of them and "small" three,
    // so "big" is next. Then "small" covers t4 and t5, two against one for a tie bundle, and u1 is
    // left for the tie. t3 stays with "big" although "small" has it too, and the doubled t1
    // appears once.
    ResourcePackage* wide = manager->resource_package(nullptr, nullptr, 0, id("wide"));
    ASSERT_NE(wide, nullptr);
    std::vector<std::string> expected = {
        bundle_part("pack.mod", {"mod_tex"}),
        bundle_part(writer::bundle_file_name("big"), {"t1", "t2", "t3", "t6"}),
        bundle_part(writer::bundle_file_name("small"), {"t4", "t5"}),
        bundle_part(first_tie, {"u1"}),
    };
    EXPECT_EQ(parts_of(wide), expected);

    // What no source covers stops the search: the parts found so far make the package.
    test::LogCapture log;
    ResourcePackage* lost = manager->resource_package(nullptr, nullptr, 0, id("lost"));
    // An incomplete package is still handed out, not null: the missing "u2" is only logged.
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(parts_of(lost), std::vector<std::string>{bundle_part("pack.mod", {"mod_tex"})});
    EXPECT_TRUE(log.contains("is in no bundle"));

    EXPECT_TRUE(manager->made(wide));
    manager->release_resource_package(wide);
    // Asked about a pointer already released, so made() must compare it with the packages it knows
    // and not follow it.
    EXPECT_FALSE(manager->made(wide));
    manager->release_resource_package(nullptr);
    // own and lost go with the manager.
}

TEST_F(ModManagerTest, APackageFromBundlesLoadsEachResourceFromItsPart) {
    writer::write_bundle(directory.path(), game_package("big", {"t1", "t2"}));
    writer::write_mod(directory.path(), mod("m", "m", {offer("p", {"mod_tex", "t2"})}));
    // Built from the bottom up: the loader, the resource manager on top of it, then the texture
    // type, which must be installed before a package loads textures.
    loader = std::make_unique<ResourceLoader>(&registry, nullptr, default_allocator());
    resources = std::make_unique<ResourceManager>(loader.get(), default_allocator());
    textures.install(*resources, id("texture"));
    start(true);
    scan();

    Array<u64> properties(default_allocator());
    ResourcePackage* package = manager->resource_package(resources.get(), &properties, 0, id("p"));
    ASSERT_NE(package, nullptr);
    // The size counts both bundle files whole, including t1, which the package does not take.
    EXPECT_EQ(package->size_in_bytes(),
              std::filesystem::file_size(directory / "mods/m") +
                  std::filesystem::file_size(directory / writer::bundle_file_name("big")));
    package->load();
    package->flush();
    EXPECT_TRUE(package->has_loaded());
    EXPECT_EQ(test::RecordingType::text(resources->get(id("texture"), id("mod_tex"))), "mod");
    EXPECT_EQ(test::RecordingType::text(resources->get(id("texture"), id("t2"))), "big:t2");
    // "big" also holds t1, but only the names given to a part are loaded from its bundle.
    EXPECT_FALSE(resources->has(id("texture"), id("t1"))) << "not in the package";
    manager->release_resource_package(package);
    // Releasing the package unloads what it had loaded; no separate unload call is needed.
    EXPECT_FALSE(resources->has(id("texture"), id("mod_tex")));
}

TEST_F(ModManagerTest, FromUnpackedDataAPackageIsOnePartOfItsList) {
    // t2 is in neither the mod nor any game bundle here, and it is listed twice. Both entries are
    // kept, where a package made from bundles would drop the repeat and log the missing name.
    writer::write_mod(directory.path(), mod("m", "m", {offer("p", {"mod_tex", "t2", "t2"})}));
    start(false);
    scan();
    ResourcePackage* package = manager->resource_package(nullptr, nullptr, 0, id("p"));
    ASSERT_NE(package, nullptr);
    // The list as stored: the data source decides what exists when it loads.
    EXPECT_EQ(parts_of(package),
              std::vector<std::string>{"(none)" + bundle_part("", {"mod_tex", "t2", "t2"})});
    // There is no bundle file to measure, so the size is a fixed 1 however long the list is.
    EXPECT_EQ(package->size_in_bytes(), 1u);
}

} // namespace
} // namespace korvalin
