// The manager over a real loader: references, marker groups, missing resources and fallbacks,
// stream records, deferred render contexts.
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/resource_manager.h"
#include "tests/resource/recording_type.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/memory_data_source.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <memory>

namespace korvalin {
namespace {

namespace writer = data_writer;
using test::RecordingType;

using test::id;

const u64 texture = id("texture");

class ResourceManagerTest : public testing::Test {
protected:
    // The manager works through the loader, so it is built after it. The type is installed before
    // a test queues anything, because requests for an unregistered type are dropped.
    ResourceManagerTest() {
        create_file_queue(default_allocator(), registry, allocator);
        loader = std::make_unique<ResourceLoader>(&registry, &source, allocator);
        manager = std::make_unique<ResourceManager>(loader.get(), allocator);
        type.install(*manager, texture);
    }

    ~ResourceManagerTest() override {
        // Reverse order of construction: the manager has a pointer to the loader and must go
        // before it. Once the loader's thread has ended, wrong_thread and the block count are
        // final.
        manager.reset();
        loader.reset();
        destroy_file_queue(default_allocator());
        EXPECT_EQ(type.wrong_thread, 0);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    void add(const char* name, const char* data) { source.add(texture, id(name), data); }

    void queue(const char* name, Bundle* bundle = nullptr) {
        u64 name_id = id(name);
        manager->queue_load(&texture, &name_id, bundle, nullptr);
    }

    void release(const char* name, Bundle* bundle = nullptr) {
        manager->release(texture, id(name), bundle);
    }

    // get gives a pointer to data, null, or the missing mark, which is no address of data, so
    // resource_present has to be asked before RecordingType::text reads through it. For a name
    // that is not loaded, the text may be that of the type's fallback.
    std::string text(const char* name) {
        void* data = manager->get(texture, id(name));
        if (!data)
            return "null";
        return resource_present(data) ? RecordingType::text(data) : "missing";
    }

    // Completes loads as a frame loop does, without the waits' release of deferred contexts.
    void poll_until(u32 marker) {
        while (!manager->marker_done(marker)) {
            manager->poll();
            std::this_thread::yield();
        }
    }

    test::LockedTestAllocator allocator;
    ThreadRegistry registry{"main"};
    test::MemoryDataSource source;
    // recorder and type write into this same list, so a test can compare render hooks and resource
    // callbacks in one order. It is declared before both because they are built from it.
    std::vector<std::string> journal;
    test::RenderHooksRecorder recorder{journal};
    RecordingType type{journal, &recorder};
    std::unique_ptr<ResourceLoader> loader;
    std::unique_ptr<ResourceManager> manager;
};

TEST_F(ResourceManagerTest, ReferencesAreCountedPerCompletedLoad) {
    add("a", "a");
    add("b", "b");
    queue("a");
    // The marker between the two requests matters: the second waits until the first is loaded,
    // finds it present and takes a reference without a load.
    manager->marker();
    queue("a");
    manager->marker();
    manager->flush();
    EXPECT_EQ(type.loads, 1) << "the second load only took a reference";
    EXPECT_EQ(text("a"), "a");
    EXPECT_EQ(manager->type_version(texture), 1u);
    EXPECT_EQ(manager->version(), 1u);

    // Both in one group: neither is loaded when the other is handed to the loader.
    queue("b");
    queue("b");
    manager->flush();
    // One load of a plus two of b. The second b finds the first already brought in, so its data is
    // unloaded, but its reference counts: b needs two releases below.
    EXPECT_EQ(type.loads, 3);
    EXPECT_EQ(journal, (std::vector<std::string>{"bring_in a", "bring_in b", "unload b"}))
        << "the second result is destroyed without a bring_out: it was never brought in";
    Array<u64> names(allocator);
    manager->resource_names(texture, names);
    EXPECT_EQ(names.size(), 2u);

    journal.clear();
    release("a");
    EXPECT_TRUE(manager->has(texture, id("a")));
    release("a");
    EXPECT_FALSE(manager->has(texture, id("a")));
    EXPECT_EQ(manager->find(texture, id("a")), nullptr);
    // Three changes: a brought in, b brought in, a gone. The second reference to a and the
    // discarded copy of b add nothing.
    EXPECT_EQ(manager->type_version(texture), 3u);
    EXPECT_EQ(manager->version(), 3u);
    release("b");
    release("b");
    EXPECT_EQ(journal,
              (std::vector<std::string>{"bring_out a", "unload a", "bring_out b", "unload b"}));

    test::LogCapture log;
    release("b");
    EXPECT_TRUE(log.contains("which holds no reference"));
    // The three unloads are the spare copy of b, then a, then b; the release without a reference
    // is logged and unloads nothing.
    EXPECT_EQ(type.unloads, 3);
}

TEST_F(ResourceManagerTest, RequestsAfterAMarkerWaitUntilItComesBack) {
    for (const char* name : {"slow", "next", "shared", "slower"})
        add(name, name);
    type.gated_data = "slow";
    queue("slow");
    // marker closes the group queued so far and returns its id. The group behind it stays in the
    // manager until the marker comes back, so the loader holds just "slow" and the first marker.
    u32 first = manager->marker();
    queue("next");
    u32 second = manager->marker();
    type.entered.wait();
    EXPECT_EQ(loader->outstanding(), 2u) << "only the first group reached the loader";
    EXPECT_FALSE(manager->marker_done(first));
    // cancel takes the marker that closes the request's own group, hence second for "next".
    EXPECT_TRUE(manager->cancel(texture, id("next"), second)) << "still pending here";
    type.gate.set();
    manager->wait(first);
    EXPECT_TRUE(manager->marker_done(first));
    manager->wait(second);
    EXPECT_TRUE(manager->marker_done(second));
    EXPECT_FALSE(manager->has(texture, id("next")));
    EXPECT_EQ(type.loads, 1);

    // A request that took its reference at dispatch cannot be cancelled from the loader's ring.
    queue("shared");
    manager->flush();
    // The flush left the loader with nothing to do, so gated_data can change without racing its
    // thread. Both events are reset before "slower" is queued, or signals from the first round
    // could let it through.
    type.gated_data = "slower";
    type.entered.reset();
    type.gate.reset();
    queue("slower");
    queue("shared");
    u32 third = manager->marker();
    type.entered.wait();
    // "shared" was already loaded when its group was dispatched, so this request holds a
    // reference. The two releases needed below confirm that the refused cancel left it in place.
    EXPECT_FALSE(manager->cancel(texture, id("shared"), third));
    EXPECT_FALSE(manager->cancel(texture, id("absent"), third));
    type.gate.set();
    manager->wait(third);
    release("shared");
    EXPECT_TRUE(manager->has(texture, id("shared")));
    release("shared");
    release("slow");
    release("slower");

    test::LogCapture log;
    // For a marker id that was not handed out, the wait logs and returns instead of blocking.
    manager->wait(third + 1);
    EXPECT_TRUE(log.contains("never queued"));
    LoadRequest none;
    EXPECT_FALSE(loader->pop_done(none));
}

TEST_F(ResourceManagerTest, ACancelledWaitingRequestForALoadedResourceTakesNoReference) {
    add("held", "held");
    queue("held");
    manager->flush();
    // This marker closes an empty group, and that keeps the next request waiting in the manager.
    // Dispatched at once, it would take its reference and could no longer be cancelled.
    manager->marker();
    queue("held");
    u32 marker = manager->marker();
    ASSERT_TRUE(manager->cancel(texture, id("held"), marker)) << "cancelled while still pending";
    manager->wait(marker);
    release("held");
    EXPECT_FALSE(manager->has(texture, id("held"))) << "the cancelled request kept a reference";
}

TEST_F(ResourceManagerTest, MissingResourcesKeepTheirMarkAndOthersFallBack) {
    add("default", "fallback");
    add("present", "p");
    source.add_unopenable(texture, id("broken"));
    manager->set_default_name(texture, id("default"));
    for (const char* name : {"default", "present", "broken"})
        queue(name);
    manager->flush();

    test::LogCapture log;
    struct Case {
        const char* name;
        const char* expected;
        bool present;
    };
    // expected is checked through get and present through has: "absent" reads as the fallback
    // although it is not there, while "broken" answers with its own missing mark instead of the
    // fallback.
    const Case cases[] = {
        {"present", "p", true},
        {"absent", "fallback", false},
        {"broken", "missing", false},
        {"default", "fallback", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text(c.name), c.expected);
        EXPECT_EQ(manager->has(texture, id(c.name)), c.present);
    }
    EXPECT_TRUE(log.contains("Can't find"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(manager->find(texture, id("broken"))),
              resource_missing_mark);
    EXPECT_FALSE(resource_present(manager->get(texture, id("broken"))));
    EXPECT_EQ(manager->find(texture, id("absent")), nullptr) << "find has no fallback";

    // A fallback that is not loaded gives null, and a type without one null at once.
    u64 unit = id("unit");
    // unit_type ends with the test while the manager lives on. No unit resource is loaded here, so
    // no callback is left to run with it afterwards.
    RecordingType unit_type(journal);
    unit_type.install(*manager, unit);
    manager->set_default_name(unit, id("nothing"));
    EXPECT_EQ(manager->get(unit, id("anything")), nullptr);
    EXPECT_EQ(manager->get(unit, id("nothing")), nullptr);
    EXPECT_TRUE(manager->has_type(unit));

    // The missing entry holds references like any other and goes without an unload.
    queue("broken");
    manager->flush();
    // The entry now has two references: after one release the mark is still there, after the
    // second the name reads as the fallback, which therefore has to be released later.
    release("broken");
    EXPECT_EQ(text("broken"), "missing");
    release("broken");
    EXPECT_EQ(text("broken"), "fallback");
    release("present");
    release("default");
    EXPECT_EQ(type.unloads, 2);
    EXPECT_EQ(type.loads, 2);
}

struct TextureTag {};
struct UnitTag {};

} // namespace

// An explicit specialization has to be declared in a namespace that encloses the template, so the
// unnamed namespace is closed around these two. They also have to come before the first typed
// lookup that uses them.
template <> struct ResourceTypeOf<TextureTag> { static constexpr const char* name = "texture"; };
template <> struct ResourceTypeOf<UnitTag> { static constexpr const char* name = "unit"; };

namespace {

TEST_F(ResourceManagerTest, TypedLookupsAnswerOnlyForTheirOwnType) {
    u64 unit = id("unit");
    RecordingType unit_type(journal);
    unit_type.install(*manager, unit);
    add("t", "texture data");
    source.add(unit, id("u"), "unit data");
    u64 u = id("u");
    queue("t");
    manager->queue_load(&unit, &u, nullptr, nullptr);
    manager->flush();

    ASSERT_TRUE(manager->has(texture, id("t")));
    EXPECT_EQ(manager->get<TextureTag>(id("t")), manager->get(texture, id("t")));
    EXPECT_EQ(manager->find<UnitTag>(u), manager->find(unit, u));
    // A name of the other type is not found, as the untyped lookup under the asked type says.
    EXPECT_EQ(manager->get<TextureTag>(u), nullptr);
    EXPECT_EQ(manager->find<UnitTag>(id("t")), nullptr);
    // With a fallback the typed get falls back exactly as the untyped one.
    manager->set_default_name(texture, id("t"));
    EXPECT_EQ(manager->get<TextureTag>(u), manager->get(texture, id("t")));

    release("t");
    // The manager outlives unit_type, so its resource is released here, while unit_type still
    // exists for bring_out and unload.
    manager->release(unit, u, nullptr);
}

TEST_F(ResourceManagerTest, ALoadThatGaveNoDataStillCountsItsReference) {
    // Raw reads: empty bytes give no data, as a load callback that returns null does.
    u64 blob = id("blob");
    manager->add_type(blob);
    u64 name = id("late");
    source.add(blob, name, "");
    manager->queue_load(&blob, &name, nullptr, nullptr);
    manager->flush();
    EXPECT_EQ(manager->find(blob, name), nullptr);

    // A second holder's load brings data: the first holder's reference stays counted.
    source.add(blob, name, "data");
    // The name has no data yet, so this request reads again instead of just taking a reference.
    // Both holders then count: one release leaves the data, the second removes it.
    manager->queue_load(&blob, &name, nullptr, nullptr);
    manager->flush();
    ASSERT_TRUE(manager->has(blob, name));
    test::LogCapture log;
    manager->release(blob, name, nullptr);
    EXPECT_TRUE(manager->has(blob, name)) << "the second holder still holds it";
    manager->release(blob, name, nullptr);
    EXPECT_FALSE(manager->has(blob, name));
    EXPECT_FALSE(log.contains("which holds no reference"));
}

TEST_F(ResourceManagerTest, UnregisteredTypesAnswerNothingAndChangeNothing) {
    u64 sound = id("sound");
    u64 name = id("a");
    test::LogCapture log;
    EXPECT_FALSE(manager->has_type(sound));
    EXPECT_FALSE(manager->has(sound, name));
    EXPECT_EQ(manager->find(sound, name), nullptr);
    EXPECT_EQ(manager->get(sound, name), nullptr);
    EXPECT_EQ(manager->type_version(sound), 0u);
    manager->queue_load(&sound, &name, nullptr, nullptr);
    manager->release(sound, name, nullptr);
    manager->online(sound, name);
    manager->set_default_name(sound, name);
    EXPECT_FALSE(manager->open_stream(sound, name).take_archive().stream);
    // The request was dropped before it reached the loader, so there is nothing to wait for.
    EXPECT_EQ(loader->outstanding(), 0u);
    EXPECT_TRUE(log.contains("not registered"));
}

TEST_F(ResourceManagerTest, TypesAreKeptInOrderWhateverOrderTheyArrive) {
    // Ids on both sides of the sign bit, added out of order.
    const u64 ids[] = {0x8000000000000001ull, 5, 0xffffffffffffffffull, 1, 0x7fffffffffffffffull};
    // The version is built from the id's top and bottom bytes, giving 129, 5, 510, 1 and 382. All
    // differ, so a lookup that lands on a wrong record shows. Compared as signed numbers, the ids
    // with the top bit set would sort before 1.
    for (u64 type_id : ids)
        manager->add_type(type_id)->version = u32(type_id >> 56) + u32(type_id & 0xff);
    for (u64 type_id : ids)
        EXPECT_EQ(manager->type_version(type_id), u32(type_id >> 56) + u32(type_id & 0xff));
    EXPECT_EQ(manager->type_version(texture), 0u);
    EXPECT_FALSE(manager->has_type(2));
}

class ResourceManagerBundles : public ResourceManagerTest {
protected:
    // Bundles "p0".."p<n-1>", each holding "r" with data "d<i>" and stream data "s<i>".
    void write(int n) {
        for (int i = 0; i < n; ++i) {
            std::string suffix = std::to_string(i);
            writer::Package package{"p" + suffix, {{}, {}}, {}};
            package.base.resources = {{"texture", "r", {{{}, "d" + suffix, "s" + suffix}}}};
            writer::write_bundle(directory.path(), package);
            std::string name = writer::bundle_file_name(package.name);
            bundles.push_back(std::make_unique<Bundle>(&disk, name.c_str(),
                                                       (name + ".stream").c_str(), allocator));
            Array<PackageEntry> entries(allocator);
            EXPECT_TRUE(bundles.back()->open(entries));
        }
    }

    // An offset of -1 asks for the whole stream, any other for size bytes from that offset.
    std::string stream(i32 offset = -1, i32 size = -1) {
        InputArchive archive =
            offset == -1
                ? manager->open_stream(texture, id("r")).take_archive()
                : manager->open_stream_region(texture, id("r"), offset, size).take_archive();
        std::string bytes(archive.size, '\0');
        EXPECT_TRUE(archive.read(bytes.data(), bytes.size()));
        return bytes;
    }

    test::TempDirectory directory;
    DiskFileSystem disk{directory.path().c_str()};
    // These members are destroyed before the base destructor runs manager.reset(), so a test has
    // to finish and release what it loaded from the bundles before it ends. The bundles have a
    // pointer to disk and so are declared after it.
    std::vector<std::unique_ptr<Bundle>> bundles;
};

TEST_F(ResourceManagerBundles, EachBundleOfStreamDataGetsASlotUpToSixteen) {
    write(17);
    test::LogCapture log;
    for (auto& bundle : bundles)
        queue("r", bundle.get());
    manager->marker();
    manager->flush();
    EXPECT_EQ(type.loads, 17) << "with stream data, every bundle's copy is read";
    EXPECT_EQ(type.unloads, 16) << "only the first load is kept";
    EXPECT_EQ(text("r"), "d0");
    // The 17th bundle gets no slot for its stream data, but its reference still counts: it takes
    // all 17 releases below to remove the resource.
    EXPECT_TRUE(log.contains("more than 16 bundles"));
    EXPECT_EQ(stream(), "s0");
    EXPECT_EQ(stream(1, 1), "0");

    release("r", bundles[1].get());
    EXPECT_EQ(stream(), "s0") << "slot 0 stays";
    release("r", bundles[0].get());
    // Which slot moves up is left open, so the test only rules out "s0".
    EXPECT_NE(stream(), "s0") << "another bundle's slot took its place";
    for (size_t i = 2; i < bundles.size(); ++i)
        release("r", bundles[i].get());
    EXPECT_FALSE(manager->has(texture, id("r")));
    EXPECT_EQ(type.unloads, 17);
}

TEST_F(ResourceManagerTest, BringInWaitsForTheRenderThreadTwoUpdates) {
    for (const char* name : {"a", "b", "c"})
        add(name, name);
    // With the hooks installed a load gets a render context, and its bring_in is held back until
    // that context is released. The test polls to the marker because a flush would release the
    // context at once.
    recorder.install(*manager);
    queue("a");
    poll_until(manager->marker());
    EXPECT_EQ(journal, (std::vector<std::string>{"create 1", "dispatch 1"}));
    EXPECT_EQ(type.loads_with_context, 1);
    manager->update();
    EXPECT_EQ(journal.size(), 2u) << "one update is not enough";
    manager->update();
    EXPECT_EQ(journal,
              (std::vector<std::string>{"create 1", "dispatch 1", "release 1", "bring_in a"}));

    journal.clear();
    // bring_out runs immediately; the unload gets a context of its own, which is also released two
    // updates later.
    release("a");
    EXPECT_EQ(journal, (std::vector<std::string>{"bring_out a", "create 2", "unload a ctx 2",
                                                 "dispatch 2"}));
    manager->update();
    manager->update();
    EXPECT_EQ(journal.back(), "release 2");

    journal.clear();
    queue("b");
    manager->flush();
    EXPECT_EQ(journal,
              (std::vector<std::string>{"create 3", "dispatch 3", "release 3", "bring_in b"}))
        << "a flush does not wait for updates";

    // Released before its bring_in ran: brought neither in nor out.
    journal.clear();
    queue("c");
    poll_until(manager->marker());
    // Context 4 is not released yet, so the bring_in of c has not run. This release unloads c with
    // context 5, and when 4 is released later no "bring_in c" follows.
    release("c");
    manager->update();
    manager->update();
    EXPECT_EQ(journal,
              (std::vector<std::string>{"create 4", "dispatch 4", "create 5", "unload c ctx 5",
                                        "dispatch 5", "release 4", "release 5"}));
    release("b");
    // Unloading b used one more context, as unloading a did; this call takes the place of two
    // further updates.
    manager->release_deferred();
}

} // namespace
} // namespace korvalin
