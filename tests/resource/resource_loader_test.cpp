// The loader alone: requests pushed by hand, finished records taken back in order.
#include "resource/bundle.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "tests/resource/recording_type.h"
#include "tests/resource/resource_test_ids.h"
#include "tests/support/data_fixture.h"
#include "tests/support/doubles/memory_data_source.h"
#include "tests/support/locked_test_allocator.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <memory>

namespace korvalin {
namespace {

namespace writer = data_writer;

using test::id;

// Hands out pieces of a buffer and takes nothing back; one thread at a time.
class ArenaAllocator final : public Allocator {
public:
    ArenaAllocator() : Allocator(nullptr) {}
    AllocResult allocate(u64 size, u32 alignment) override {
        // Rounds the next free offset up to a multiple of alignment: with 12 bytes used and
        // alignment 8, (12 + 7) / 8 * 8 gives 16. buffer_ itself is aligned to 16, so the returned
        // pointer is aligned too for values up to 16.
        u64 start = (used_ + alignment - 1) / alignment * alignment;
        if (start + size > sizeof buffer_)
            return {};
        used_ = start + size;
        return {buffer_ + start, size};
    }
    u64 deallocate(void*) override { return 0; }
    u64 allocated_size(void*) override { return 0; }
    bool is_thread_safe() const override { return false; }

private:
    alignas(16) u8 buffer_[4096];
    u64 used_ = 0;
};

class ResourceLoaderTest : public testing::Test {
protected:
    // The file queue is created before the loader and destroyed after it, so it is there for as
    // long as the loader's thread runs.
    ResourceLoaderTest() {
        create_file_queue(default_allocator(), registry, allocator);
        loader = std::make_unique<ResourceLoader>(&registry, &source, allocator);
    }

    ~ResourceLoaderTest() override {
        // The loader goes first so that its thread has ended before the counters are read.
        // live_blocks is checked last, when the loader and the file queue, which were both given
        // this allocator, are gone; a result that a test forgot to free shows up here.
        loader.reset();
        destroy_file_queue(default_allocator());
        EXPECT_EQ(type.wrong_thread, 0);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }

    // A raw request leaves load null, so the loader hands back the plain bytes; otherwise the
    // fixture's RecordingType builds a block of an 8-byte size followed by the bytes. Whoever pops
    // the record frees its result.
    LoadRequest request(const char* name, bool raw = false) {
        LoadRequest r;
        r.type = id("texture");
        r.name = id(name);
        r.allocator = &allocator;
        if (!raw) {
            r.load = test::RecordingType::load;
            r.user = &type;
        }
        return r;
    }

    static LoadRequest marker(u32 marker_id) {
        LoadRequest r;
        r.kind = LoadRequestKind::marker;
        r.marker_id = marker_id;
        return r;
    }

    // pop_done returns false once nothing is outstanding, so popping more often than pushing fails
    // the expectation instead of hanging.
    LoadRequest pop() {
        LoadRequest out;
        EXPECT_TRUE(loader->pop_done(out));
        return out;
    }

    // Takes the record back and frees what its load made.
    std::string pop_text() {
        LoadRequest out = pop();
        // A null result has two readings: "missing" when the resource could not be opened, "none"
        // when the request was skipped or gave no data.
        if (!out.result)
            return out.missing ? "missing" : "none";
        // A raw block has no size in front, so its length comes from the allocator.
        std::string text = out.load ? test::RecordingType::text(out.result)
                                    : std::string(static_cast<char*>(out.result),
                                                  allocator.allocated_size(out.result));
        allocator.deallocate(out.result);
        return text;
    }

    test::LockedTestAllocator allocator;
    ThreadRegistry registry{"main"};
    test::MemoryDataSource source;
    std::vector<std::string> journal;
    test::RecordingType type{journal};
    std::unique_ptr<ResourceLoader> loader;
};

TEST_F(ResourceLoaderTest, RecordsComeBackOnceEachInPushOrder) {
    for (const char* name : {"slow", "one", "two", "three", "four"})
        source.add(id("texture"), id(name), name);
    type.gated_data = "slow";
    loader->push(request("slow"));
    // From here the loader thread sits in the load of "slow", so what is pushed below stays queued
    // and the cancels have a fixed outcome.
    type.entered.wait();

    // Lined up behind the request in hand.
    LoadRequest taken = request("one");
    taken.already_loaded = true;
    loader->push(taken);
    loader->push(request("two"));
    loader->push(marker(7));
    loader->push(request("three"));
    LoadRequest other_group = request("four");
    other_group.marker_id = 1;
    loader->push(other_group);

    // cancel matches type, name and marker group, and reaches queued requests that hold no
    // reference. Of these five calls only the one for "three" qualifies.
    EXPECT_FALSE(loader->cancel(id("texture"), id("one"), 0)) << "it took a reference";
    EXPECT_TRUE(loader->cancel(id("texture"), id("three"), 0));
    EXPECT_FALSE(loader->cancel(id("texture"), id("slow"), 0)) << "in hand, not queued";
    EXPECT_FALSE(loader->cancel(id("texture"), id("four"), 0)) << "another marker group";
    EXPECT_FALSE(loader->cancel(id("texture"), id("absent"), 0));
    // slow, one, two, the marker, three and four: a cancelled request keeps its place in line and
    // still comes back.
    EXPECT_EQ(loader->outstanding(), 6u);
    type.gate.set();

    EXPECT_EQ(pop_text(), "slow");
    EXPECT_EQ(pop_text(), "none") << "already loaded: skipped";
    EXPECT_EQ(pop_text(), "two");
    LoadRequest marker_back = pop();
    EXPECT_EQ(marker_back.kind, LoadRequestKind::marker);
    EXPECT_EQ(marker_back.marker_id, 7u);
    LoadRequest cancelled = pop();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.result, nullptr);
    EXPECT_EQ(pop_text(), "four");
    EXPECT_EQ(type.loads, 3) << "neither the skipped nor the cancelled request was built";
    EXPECT_EQ(source.opens(), 3);

    LoadRequest none;
    EXPECT_FALSE(loader->pop_done(none)) << "nothing outstanding: no wait";
    EXPECT_FALSE(loader->try_pop_done(none));
}

TEST_F(ResourceLoaderTest, RawReadsTakeExactlyTheBytesAtTheTypesAlignment) {
    source.add(id("texture"), id("raw"), "0123456789abc");
    source.add(id("texture"), id("empty"), "");
    LoadRequest raw = request("raw", true);
    raw.alignment = 64;
    loader->push(raw);
    loader->push(request("empty", true));

    LoadRequest out = pop();
    ASSERT_NE(out.result, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.result) % 64, 0u);
    // Ten digits and three letters make 13 bytes, with neither a size in front nor a terminator
    // behind.
    EXPECT_EQ(allocator.allocated_size(out.result), 13u);
    EXPECT_EQ(std::string(static_cast<char*>(out.result), 13), "0123456789abc");
    EXPECT_EQ(out.stream_offset, -1);
    EXPECT_EQ(out.stream_size, -1);
    allocator.deallocate(out.result);

    LoadRequest empty = pop();
    // An empty resource was opened and has no bytes, so the result is null while missing stays
    // false.
    EXPECT_EQ(empty.result, nullptr);
    EXPECT_FALSE(empty.missing);
}

TEST_F(ResourceLoaderTest, ResourcesThatCannotBeOpenedComeBackMissingUnbuilt) {
    test::TempDirectory directory;
    writer::Package package{"pack", {{}, {}}, {}};
    package.base.resources = {
        {"texture", "streamed", {{{}, "data", "stream bytes"}}},
        {"texture", "listed", {}},
        {"texture", "plain", {{{}, "plain", ""}}},
    };
    writer::write_bundle(directory.path(), package);
    DiskFileSystem disk(directory.path().c_str());
    std::string name = writer::bundle_file_name("pack");
    Bundle bundle(&disk, name.c_str(), (name + ".stream").c_str(), allocator);
    Array<PackageEntry> entries(allocator);
    ASSERT_TRUE(bundle.open(entries));
    source.add_unopenable(id("texture"), id("gone"));
    ResourceLoader without_source(&registry, nullptr, allocator);

    auto from_bundle = [&](const char* resource) {
        // These names are looked up in the bundle; the data source knows none of them.
        LoadRequest r = request(resource);
        r.bundle = &bundle;
        return r;
    };
    loader->push(from_bundle("streamed"));
    loader->push(from_bundle("listed"));
    loader->push(from_bundle("plain"));
    loader->push(from_bundle("not_in_bundle"));
    loader->push(request("gone"));
    without_source.push(request("anything"));

    LoadRequest streamed = pop();
    EXPECT_EQ(test::RecordingType::text(streamed.result), "data");
    EXPECT_EQ(streamed.stream_offset, 0);
    // "stream bytes" has 12 characters and is the first stream data in the bundle, hence offset 0.
    EXPECT_EQ(streamed.stream_size, 12);
    allocator.deallocate(streamed.result);
    LoadRequest listed = pop();
    EXPECT_TRUE(listed.missing) << "listed without data";
    EXPECT_EQ(listed.result, nullptr);
    LoadRequest plain = pop();
    EXPECT_FALSE(plain.missing) << "a later entry still opens after a missing one";
    // Empty stream data gives size 0, unlike the -1 of a request served by the data source.
    EXPECT_EQ(plain.stream_size, 0);
    allocator.deallocate(plain.result);
    LoadRequest absent = pop();
    EXPECT_TRUE(absent.missing) << "not in the bundle";
    LoadRequest gone = pop();
    EXPECT_TRUE(gone.missing) << "the data source gave no stream";
    LoadRequest nowhere;
    ASSERT_TRUE(without_source.pop_done(nowhere));
    EXPECT_TRUE(nowhere.missing);
    // Streamed and plain were built, the others never reached the load callback. The five records
    // pushed to the fixture's loader have been popped, so it holds no request that points at
    // bundle when this scope ends.
    EXPECT_EQ(type.loads, 2);
}

TEST_F(ResourceLoaderTest, StreamPlacesComeFromTheBundleOrTheDataSource) {
    test::TempDirectory directory;
    writer::Package package{"pack", {{}, {}}, {}};
    package.base.resources = {{"texture", "first", {{{}, "first", "0123456789"}}}};
    writer::write_bundle(directory.path(), package);
    DiskFileSystem disk(directory.path().c_str());
    std::string name = writer::bundle_file_name("pack");
    Bundle bundle(&disk, name.c_str(), (name + ".stream").c_str(), allocator);

    // Offset 2 and size 5 of "0123456789" give "23456". The place is given explicitly, so this
    // works without a call to bundle.open.
    InputArchive region =
        loader->open_stream(id("texture"), id("first"), &bundle, 2, 5).take_archive();
    std::string bytes(5, '\0');
    ASSERT_TRUE(region.read(bytes.data(), 5));
    EXPECT_EQ(bytes, "23456");
    // The memory source has no stream files, and without any source nothing is opened.
    EXPECT_FALSE(
        loader->open_stream(id("texture"), id("first"), nullptr, -1, -1).take_archive().stream);
    ResourceLoader without_source(&registry, nullptr, allocator);
    EXPECT_FALSE(without_source.open_stream(id("texture"), id("first"), nullptr, 0, 4)
                     .take_archive()
                     .stream);
    EXPECT_FALSE(without_source.has(id("texture"), id("first")));
}

TEST_F(ResourceLoaderTest, DestroyingItWithRequestsWaitingEndsTheThread) {
    for (const char* name : {"slow", "a", "b", "c"})
        source.add(id("texture"), id(name), name);
    type.gated_data = "slow";
    // Records still in the rings are dropped with their results: those come from scratch memory.
    ArenaAllocator results;
    for (const char* name : {"slow", "a", "b", "c"}) {
        LoadRequest r = request(name);
        r.allocator = &results;
        loader->push(r);
    }
    type.entered.wait();
    // The load of "slow" waits for gate and the loader's thread cannot end before that load
    // returns, so a second thread opens the gate while this one may already be inside
    // loader.reset().
    std::thread opener([&] { type.gate.set(); });
    loader.reset();
    opener.join();
    // "slow" was counted before it began to wait, hence at least 1; how many of the other three
    // still run depends on timing.
    EXPECT_GE(type.loads, 1);
    EXPECT_LE(type.loads, 4);
    // The results live in the arena, so this count covers what the loader itself allocated.
    EXPECT_EQ(allocator.live_blocks(), 0u) << "both rings were freed";
}

} // namespace
} // namespace korvalin
