// Packages over both data forms: the same descriptions run from bundles and from an unpacked
// data directory, whose single part comes from the compiled "package" resource.
#include "foundation/text/id_hash.h"
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/exploded_database_file_system.h"
#include "resource/resource_package.h"
#include "tests/resource/data_form.h"
#include "tests/resource/recording_type.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/resource/texture_resource.h"
#include "tests/support/data_fixture.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_allocator.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace korvalin {
namespace {

namespace writer = data_writer;
using test::Form;
using test::id;
using test::RecordingType;
using test::texture_resource;

// Little-endian pieces of a stored "package" resource.
void put_u32(std::string& out, u32 value) {
    // Appends the bytes as the host holds them, which is little-endian only on a little-endian
    // host; stored() swaps the value beforehand when it wants the other order.
    out.append(reinterpret_cast<const char*>(&value), 4);
}
void put_u64(std::string& out, u64 value) {
    out.append(reinterpret_cast<const char*>(&value), 8);
}

// Records what open_bundles reports. Each call overwrites parts_seen, so it speaks for the last
// package opened, while calls adds up over the whole test.
class CountingHook final : public PackageOpenHook {
public:
    void bundles_opened(const u64*, const Array<u64>*, ResourcePackage*,
                        Array<ResourcePackagePart*>& parts) override {
        ++calls;
        parts_seen = parts.size();
    }
    int calls = 0;
    u32 parts_seen = 0;
};

// Runs each test once per data form. A test describes its packages, calls start() once with all of
// them, and only then asks package() for them, since package() needs the manager that start()
// creates.
class PackageTest : public testing::TestWithParam<Form> {
protected:
    // The members are built before this body runs, so the registry and allocator handed over here
    // already exist.
    PackageTest() { create_file_queue(default_allocator(), registry, allocator); }

    ~PackageTest() override {
        // A loader still held at a gate would never let the teardown finish.
        textures.gate.set();
        // Torn down from user to used: packages point at the manager, the manager at the loader,
        // and the loader at the database and the registry. Another order would leave one of them
        // with a dangling pointer while it shuts down.
        packages.clear();
        manager.reset();
        loader.reset();
        delete_object(allocator, database);
        destroy_file_queue(default_allocator());
        // Read last, when nothing is left that could load, unload or free through these objects,
        // so a block still live here was leaked.
        EXPECT_EQ(textures.wrong_thread, 0);
        EXPECT_EQ(units.wrong_thread, 0);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    bool bundles() const { return GetParam() == Form::bundle; }

    // Writes the packages in the form under test and starts the resource system over them.
    void start(const std::vector<writer::Package>& described) {
        if (bundles()) {
            for (const writer::Package& package : described)
                writer::write_bundle(directory.path(), package);
        } else {
            writer::write_unpacked(directory.path(), writer::unpacked_project(described));
            database = create_exploded_database(allocator, directory.path().c_str(), allocator);
            // A fatal assertion needs a void function and ends only start(), not the test that
            // called it.
            ASSERT_NE(database, nullptr);
        }
        // With bundles the database is still null here; the data then comes through the files that
        // package() opens on the disk file system.
        loader = std::make_unique<ResourceLoader>(&registry, database, allocator);
        manager = std::make_unique<ResourceManager>(loader.get(), allocator);
        // Two recorders keep separate counters but write to one journal, so count() covers both
        // types while loads and unloads have to be added up.
        textures.install(*manager, id("texture"));
        units.install(*manager, id("unit"));
        ResourceType* package_type = manager->add_type(id("package"));
        package_type->load = load_package_resource;
        package_type->unload = unload_package_resource;
    }

    // As the application hands packages out: its bundles, or one part from its "package"
    // resource.
    ResourcePackage* package(const std::string& name) {
        // The fixture owns every package it hands out. The pointer stays valid when the vector
        // grows, because only the unique_ptr moves, and it ends with destroy() or the teardown.
        packages.push_back(std::make_unique<ResourcePackage>(allocator, manager.get()));
        ResourcePackage* package = packages.back().get();
        u64 name_id = id(name);
        if (bundles()) {
            Array<u64> properties(allocator);
            package->open_bundles(disk, &name_id, &properties, &hook);
            return package;
        }
        u64 package_type = id("package");
        // The list of entries is itself a resource, so it has to be loaded and flushed before
        // get() can return it.
        manager->queue_load(&package_type, &name_id, nullptr, nullptr);
        manager->flush();
        auto* listed = static_cast<PackageResource*>(manager->get(package_type, name_id));
        EXPECT_TRUE(resource_present(listed));
        // The check above is not fatal, because a function that returns a value cannot use
        // ASSERT_TRUE; this test keeps an absent list from being read.
        if (resource_present(listed)) {
            ResourcePackagePart* part = package->new_part();
            for (const PackageEntry& entry : listed->entries)
                part->add_resource(&entry.type, &entry.name, &entry.properties);
        }
        // Gives back the reference taken by queue_load once the part is filled, so the "package"
        // resource does not count among what the test holds.
        manager->release(package_type, name_id, nullptr);
        return package;
    }

    // Runs the package's destructor early by erasing its owner. The package must still be in the
    // list, as erasing end() is undefined.
    void destroy(ResourcePackage* package) {
        auto same = [&](const auto& held) { return held.get() == package; };
        packages.erase(std::find_if(packages.begin(), packages.end(), same));
    }

    bool has(const char* type, const char* name) { return manager->has(id(type), id(name)); }

    std::string text(const char* name) {
        void* data = manager->get(id("texture"), id(name));
        // A resource that is listed without data can be a mark instead of an address, so the
        // pointer is tested before its text is read.
        return resource_present(data) ? RecordingType::text(data) : "absent";
    }

    // Counts the journal lines that begin with the prefix. A line shorter than the prefix compares
    // unequal, and "bring_in" and "bring_out" do not count each other.
    int count(const std::string& prefix) {
        return int(std::count_if(journal.begin(), journal.end(), [&](const std::string& line) {
            return line.compare(0, prefix.size(), prefix) == 0;
        }));
    }

    // Members are destroyed in reverse order, so the allocator outlives everything declared below
    // it, and the journal outlives the two recorders that refer to it.
    test::LockedTestAllocator allocator;
    ThreadRegistry registry{"main"};
    test::TempDirectory directory;
    DiskFileSystem disk{directory.path().c_str()};
    ExplodedDatabaseFileSystem* database = nullptr;
    std::vector<std::string> journal;
    RecordingType textures{journal};
    RecordingType units{journal};
    CountingHook hook;
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;
    std::vector<std::unique_ptr<ResourcePackage>> packages;
};

// The lambda gives each form a readable suffix, so a test ends in "/Bundles" or "/Unpacked"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Forms, PackageTest, testing::Values(Form::bundle, Form::unpacked),
                         [](const testing::TestParamInfo<Form>& info) {
                             return info.param == Form::bundle ? "Bundles" : "Unpacked";
                         });

// Four resources are listed but only a, b and u have data, which is why the loads, bring-ins and
// unloads below all come to 3.
TEST_P(PackageTest, LoadsFlushesAndUnloadsAsOne) {
    writer::Package described{"level", {{}, {}}, {}};
    described.base.resources = {texture_resource("a", "a"),
                                texture_resource("b", "b"),
                                {"unit", "u", {{{}, "u", ""}}},
                                {"texture", "listed", {}}};
    start({described});
    ResourcePackage* level = package("level");
    ASSERT_EQ(level->parts().size(), 1u);
    u64 size = level->size_in_bytes();
    // A bundle's size is that of its file on disk, whereas the unpacked part counts as 1. Loaded
    // bytes must reach the same figure once loading is done.
    EXPECT_EQ(size, bundles()
                        ? std::filesystem::file_size(directory / writer::bundle_file_name("level"))
                        : 1u);
    EXPECT_FALSE(level->has_loaded()) << "not loaded yet";
    if (!bundles()) {
        EXPECT_EQ(level->loaded_bytes(), 0u);
    }

    // Has to be set before load(), or the loader could be past "a" before there is a gate to stop
    // it.
    textures.gated_data = "a";
    test::LogCapture log;
    level->load();
    // Returns once the loader is inside "a", so the check that loading is unfinished does not
    // depend on timing.
    textures.entered.wait();
    EXPECT_FALSE(level->has_loaded()) << "the loader is still on the first resource";
    textures.gate.set();
    manager->wait(level->parts()[0]->marker());
    EXPECT_TRUE(level->has_loaded());
    EXPECT_EQ(level->loaded_bytes(), size);
    if (bundles()) {
        // The bundle lists the resource without data: it loads as missing.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(manager->find(id("texture"), id("listed"))),
                  resource_missing_mark);
    } else {
        // The data directory has no record of it: it is left out of the load.
        EXPECT_TRUE(log.contains("ResourcePackage: Failed loading"));
        // Null here, not the missing mark: the resource was never requested, as opposed to
        // requested and found to have no data.
        EXPECT_EQ(manager->find(id("texture"), id("listed")), nullptr);
    }

    level->flush();
    EXPECT_EQ(textures.loads + units.loads, 3);
    EXPECT_EQ(count("bring_in"), 3);
    EXPECT_EQ(count("online"), 3);
    EXPECT_TRUE(has("unit", "u"));
    EXPECT_EQ(text("b"), "b");
    EXPECT_EQ(level->parts()[0]->state(), PackagePartState::online);

    // A second load only logs. The load count at the end of the test is still 3, so nothing was
    // requested again.
    level->load();
    EXPECT_TRUE(log.contains("loaded only once"));
    level->unload();
    EXPECT_EQ(textures.unloads + units.unloads, 3);
    EXPECT_EQ(count("bring_out"), 3);
    for (const char* name : {"a", "b", "listed"})
        EXPECT_EQ(manager->find(id("texture"), id(name)), nullptr) << name;
    EXPECT_FALSE(has("unit", "u"));
    // Repeating the unload must leave the part unloaded and must not turn it back into something
    // that can be loaded.
    level->unload();
    EXPECT_EQ(level->parts()[0]->state(), PackagePartState::unloaded);
    EXPECT_FALSE(level->has_loaded());
    EXPECT_EQ(textures.loads + units.loads, 3);
}

// Resource a has three versions, b exists only in the base and c only in the first patch, so the
// expected texts a2, b0 and c1 each come from a different layer.
TEST_P(PackageTest, TheNewestPatchOfAResourceWins) {
    writer::Package described{"patched", {{}, {}}, {}};
    described.base.resources = {texture_resource("a", "a0"), texture_resource("b", "b0")};
    described.patches = {
        writer::Content{{}, {texture_resource("a", "a1"), texture_resource("c", "c1")}},
        writer::Content{{}, {texture_resource("a", "a2")}}};
    writer::Package gap{"gap", {{}, {texture_resource("g", "g0")}}, {}};
    gap.patches = {writer::Content{{}, {texture_resource("g", "g1")}},
                   writer::Content{{}, {texture_resource("g", "g2")}},
                   writer::Content{{}, {texture_resource("g", "g3")}}};
    start({described, gap});
    // Leaves the base, patch_0 and patch_2 of "gap" on disk. In the unpacked form there is no such
    // file, and remove() then just returns false.
    std::filesystem::remove(directory / (writer::bundle_file_name("gap") + ".patch_1"));

    ResourcePackage* patched = package("patched");
    patched->load();
    patched->flush();
    EXPECT_EQ(text("a"), "a2");
    EXPECT_EQ(text("b"), "b0");
    EXPECT_EQ(text("c"), "c1");
    EXPECT_EQ(textures.loads, 3) << "older copies of a only take references";
    if (bundles()) {
        ASSERT_EQ(patched->parts().size(), 3u);
        std::string base = writer::bundle_file_name("patched");
        // The parts run from the newest patch down to the base, which goes with a2 being the copy
        // that is loaded and the older ones adding references.
        EXPECT_EQ(patched->parts()[0]->bundle()->name(), base + ".patch_1");
        EXPECT_EQ(patched->parts()[1]->bundle()->name(), base + ".patch_0");
        EXPECT_EQ(patched->parts()[2]->bundle()->name(), base);
        // Read before "gap" is opened, because that opening goes through the same hook.
        EXPECT_EQ(hook.calls, 1);
        EXPECT_EQ(hook.parts_seen, 3u);
        ResourcePackage* gapped = package("gap");
        // The base and patch_0 make two; the search for patches ends at the first number that is
        // absent.
        EXPECT_EQ(gapped->parts().size(), 2u) << "patch 2 is not found without patch 1";
    }
    // One unload has to drop the references of all parts. If those for the older copies of a
    // stayed behind, a would still be there and unloads would be 2.
    patched->unload();
    for (const char* name : {"a", "b", "c"})
        EXPECT_FALSE(has("texture", name)) << name;
    EXPECT_EQ(textures.unloads, 3);
}

// Three packages list "shared" but only two load it, so it has two holders and is loaded once:
// with the two "only_" textures that makes 3 loads.
TEST_P(PackageTest, ASharedResourceStaysWhileAPackageThatLoadedItHoldsIt) {
    writer::Package first{
        "first", {{}, {texture_resource("shared", "s"), texture_resource("only_first", "f")}}, {}};
    writer::Package second{
        "second",
        {{}, {texture_resource("shared", "s"), texture_resource("only_second", "o")}},
        {}};
    writer::Package idle{"idle", {{}, {texture_resource("shared", "s")}}, {}};
    start({first, second, idle});
    ResourcePackage* a = package("first");
    ResourcePackage* b = package("second");
    ResourcePackage* never_loaded = package("idle");
    a->load();
    b->load();
    a->flush();
    b->flush();
    EXPECT_EQ(textures.loads, 3);

    // Must not give up a reference it never took. If it did, the count for "shared" would fall
    // from 2 to 1 here and to 0 at a->unload(), and the check after that would fail.
    never_loaded->unload();
    destroy(never_loaded);
    a->unload();
    EXPECT_TRUE(has("texture", "shared")) << "the second package still holds it";
    EXPECT_FALSE(has("texture", "only_first"));
    b->unload();
    EXPECT_FALSE(has("texture", "shared"));
    EXPECT_EQ(textures.unloads, 3);
}

// Plays one scenario twice, ending the load once by unload() and once by the destructor. Each
// round has its own pair of packages, all written up front because start() runs once.
TEST_P(PackageTest, AnUnloadOrDestructionWhileLoadingCancelsAndWaits) {
    const char* const ways[] = {"unload", "destroy"};
    std::vector<writer::Package> described;
    for (std::string way : ways) {
        described.push_back({"keeper_" + way, {{}, {texture_resource("kept", "k")}}, {}});
        described.push_back({"loading_" + way,
                             {{},
                              {texture_resource("opener", "o"), texture_resource("gated", "g"),
                               texture_resource("kept", "k"), texture_resource("queued", "q"),
                               texture_resource("queued", "q")}},
                             {}});
    }
    start(described);
    for (std::string way : ways) {
        SCOPED_TRACE(way);
        // Both rounds share the fixture's recorders. Without the resets the counts would carry
        // over, and a gate left open by the first round would let the loader run straight through
        // "gated".
        journal.clear();
        textures.loads = 0;
        textures.unloads = 0;
        textures.entered.reset();
        textures.gate.reset();
        textures.gated_data.clear();
        // Loads "kept" beforehand, so the second package only adds a reference to it, and
        // cancelling that package must take away just that one.
        ResourcePackage* keeper = package("keeper_" + way);
        keeper->load();
        keeper->flush();

        // The loader finishes "opener", then stops inside "gated" with the rest queued behind
        // it, "queued" listed twice; the bring_in of "opener", which runs inside the unload's
        // wait, lets it go on.
        textures.gated_data = "g";
        textures.opener_data = "o";
        ResourcePackage* loading = package("loading_" + way);
        loading->load();
        // From here nothing but the bring_in of "opener" opens the gate, so an unload that waited
        // without bringing finished resources in would hang the test.
        textures.entered.wait();
        if (way == "unload")
            loading->unload();
        else
            destroy(loading);
        EXPECT_EQ(textures.loads, 3) << "kept, opener and gated; both requests of queued were "
                                        "cancelled";
        // "gated" was already being loaded and could no longer be cancelled, so it is brought in
        // and then unloaded, as "opener" is. Together with "kept" that makes three.
        EXPECT_EQ(count("bring_in"), 3);
        for (const char* name : {"opener", "gated", "queued"})
            EXPECT_FALSE(has("texture", name)) << name;
        EXPECT_TRUE(has("texture", "kept")) << "the keeper's reference stays";
        keeper->unload();
        EXPECT_FALSE(has("texture", "kept"));
        EXPECT_EQ(textures.unloads, 3);
    }
}

// One case of the reader test: the raw bytes, whether the archive is told to swap them, and the
// number of entries expected.
struct StoredPackage {
    const char* what;
    std::string bytes;
    bool swap;
    u32 entries; // ~0u: refused
};

// Builds a stored package: a 32-bit count, then for each entry a 64-bit type, a 64-bit name, a
// 32-bit word count and the words, and one flag byte at the end. For stored(3, 2, false) that is 4
// + 3 * (8 + 8 + 4 + 2 * 4) + 1 = 89 bytes.
std::string stored(u32 count, u32 words, bool big_endian, bool flag = true) {
    auto word32 = [&](std::string& out, u32 value) {
        put_u32(out, big_endian ? byte_swapped(value) : value);
    };
    std::string bytes;
    word32(bytes, count);
    for (u32 i = 0; i < count; ++i) {
        // The eight bytes all differ, so a value read in the wrong order cannot match by chance.
        u64 type = 0x1122334455667788ull + i;
        put_u64(bytes, big_endian ? byte_swapped(type) : type);
        put_u64(bytes, big_endian ? byte_swapped(u64(i)) : u64(i));
        word32(bytes, words);
        for (u32 w = 0; w < words; ++w)
            word32(bytes, 100 + w);
    }
    // Without the flag the data ends one byte early, after entries that are complete in
    // themselves.
    if (flag)
        bytes.push_back(0);
    return bytes;
}

// Gives `left` blocks, then refuses.
class RationedAllocator final : public Allocator {
public:
    // The ration counts allocations made, not blocks alive: freeing a block does not raise left_
    // again.
    explicit RationedAllocator(u32 left) : Allocator("rationed"), left_(left) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        if (left_ == 0)
            return {};
        --left_;
        return inner.allocate(size, alignment);
    }
    u64 deallocate(void* pointer) override { return inner.deallocate(pointer); }
    u64 allocated_size(void* pointer) override { return inner.allocated_size(pointer); }
    bool is_thread_safe() const override { return false; }

    // Public so that a test can read live_blocks, which also covers what was freed through this
    // wrapper.
    test::TestAllocator inner;

private:
    u32 left_;
};

TEST(PackageParts, APartTheListCannotTakeIsFreed) {
    // The part itself is the one block granted; growing the list of parts is refused.
    test::TempDirectory directory;
    DiskFileSystem disk(directory.path().c_str());
    for (bool bundles : {false, true}) {
        RationedAllocator allocator(1);
        {
            // No manager is needed, because the package never gets as far as loading.
            ResourcePackage package(allocator, nullptr);
            if (bundles) {
                u64 name = id("level");
                package.open_bundles(disk, &name, nullptr, nullptr);
            } else {
                EXPECT_EQ(package.new_part(), nullptr);
            }
            EXPECT_TRUE(package.parts().empty());
        }
        // Read after the package's scope has closed but while the allocator still exists, so
        // blocks freed by the package's destructor are taken into account.
        EXPECT_EQ(allocator.inner.live_blocks, 0u) << (bundles ? "bundles" : "new_part");
    }
}

// A bundle file that is there but cannot be read is named, so the caller can end on it; one that
// is not there is no damage.
TEST(PackageParts, OpeningNamesTheFirstBundleThatIsThereButCannotBeRead) {
    test::TempDirectory directory;
    DiskFileSystem disk(directory.path().c_str());
    test::LockedTestAllocator allocator;
    writer::Package described{"level", {{}, {}}, {}};
    described.patches = {writer::Content{}, writer::Content{}};
    writer::write_bundle(directory.path(), described);
    std::string base = writer::bundle_file_name("level");
    // The name is copied into the returned string before the local package is destroyed, so the
    // result does not depend on who owns the characters.
    auto open = [&]() -> std::string {
        ResourcePackage package(allocator, nullptr);
        u64 name = id("level");
        const char* damaged = package.open_bundles(disk, &name, nullptr, nullptr);
        return damaged ? damaged : "";
    };
    EXPECT_EQ(open(), "");
    // Damage is added from the last file opened to the first: patch_1, patch_0, then the base.
    // Each step must therefore name the new file although the later ones are still damaged. An
    // empty file counts as present but unreadable.
    test::write_whole_file(directory / (base + ".patch_1"), "");
    EXPECT_EQ(open(), base + ".patch_1");
    test::write_whole_file(directory / (base + ".patch_0"), "damaged");
    EXPECT_EQ(open(), base + ".patch_0");
    test::write_whole_file(directory / base, "damaged");
    EXPECT_EQ(open(), base);
    std::filesystem::remove(directory / base);
    EXPECT_EQ(open(), base + ".patch_0"); // no base, patches still read
}

TEST(PackageResource, ReadsItsEntriesInEitherByteOrderAndRefusesDamage) {
    // Twelve property words are accepted and thirteen refused, which fixes the limit from both
    // sides. The last case replaces the count by the bytes ff ff ff 0f, or 268435455 entries, with
    // data for only two behind it.
    const StoredPackage cases[] = {
        {"little-endian", stored(3, 2, false), false, 3},
        {"byte-swapped", stored(3, 12, true), true, 3},
        {"empty", stored(0, 0, false), false, 0},
        {"thirteen property words", stored(1, 13, false), false, ~0u},
        {"no flag byte", stored(2, 1, false, false), false, ~0u},
        {"a count past the data", stored(2, 1, false).substr(4).insert(0, "\xff\xff\xff\x0f"),
         false, ~0u},
    };
    test::LockedTestAllocator allocator;
    for (const StoredPackage& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        InputArchive archive = test::memory_archive(c.bytes, allocator, c.swap);
        u64 name = 42;
        auto* loaded = static_cast<PackageResource*>(
            load_package_resource(nullptr, &name, archive, allocator, nullptr, nullptr));
        // A refusal returns null and logs, and there is nothing to unload; the block count after
        // the loop shows that it also freed what it had begun.
        if (c.entries == ~0u) {
            EXPECT_EQ(loaded, nullptr);
            EXPECT_TRUE(log.contains("ResourcePackage"));
            continue;
        }
        ASSERT_NE(loaded, nullptr);
        ASSERT_EQ(loaded->entries.size(), c.entries);
        EXPECT_EQ(loaded->flag, 0);
        for (u32 i = 0; i < c.entries; ++i) {
            const PackageEntry& entry = loaded->entries[i];
            EXPECT_EQ(entry.type, 0x1122334455667788ull + i);
            EXPECT_EQ(entry.name, u64(i));
            // Matches the word counts passed to stored(): 2 in the plain case and 12 in the
            // swapped one. The words start at 100, so the second is 101.
            ASSERT_EQ(entry.properties.count, c.swap ? 12u : 2u);
            EXPECT_EQ(entry.properties.words[1], 101u);
        }
        unload_package_resource(nullptr, loaded, allocator, nullptr);
    }
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

} // namespace
} // namespace korvalin
