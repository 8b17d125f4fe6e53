/*
 * Checks how recorded work is put in order and how the device manages contexts and swap-chain
 * resources. The radix sort is tested alone first, then through gather_sort_entries, which merges
 * the entries of several contexts into one sorted array. The remaining tests use a recording
 * device, whose journal of calls shows what was created and destroyed. Sized targets are
 * registered through a resource context and take effect once it is dispatched; after that
 * resolve_resource turns the shared target into the copy belonging to one swap chain.
 */
#include "foundation/memory/memory_globals.h"
#include "renderer/device/radix_sort.h"
#include "renderer/device/render_context.h"
#include "renderer/device/render_device.h"
#include "renderer/resources/render_resource_context.h"
#include "tests/support/doubles/recording_render_device.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_allocator.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace korvalin {
namespace {

using Calls = std::vector<std::string>;

// Entries are told apart by their size field: the order they were made in.
std::vector<SortEntry> entries_with_keys(const std::vector<u64>& keys) {
    std::vector<SortEntry> entries;
    for (u32 i = 0; i < keys.size(); ++i)
        entries.push_back({keys[i], nullptr, 0, i, 0});
    return entries;
}

// Appends without clearing, so a test that reuses an array empties it first.
void fill(PodArray<SortEntry>& array, const std::vector<SortEntry>& entries) {
    for (const SortEntry& entry : entries)
        array.push_back(entry);
}

// Reduces each entry to its key and the position it was made in. Comparing both checks the order
// and its stability at once: two equal keys made as 1 and 3 have to come out as 1, then 3.
std::vector<std::pair<u64, u32>> keys_and_order(const PodArray<SortEntry>& array) {
    std::vector<std::pair<u64, u32>> found;
    for (const SortEntry& entry : array)
        found.push_back({entry.key, entry.size});
    return found;
}

TEST(RadixSort, SkipsThePassesOfBytesEveryKeyShares) {
    test::TestAllocator allocator;
    PodArray<SortEntry> entries(allocator);
    EXPECT_EQ(radix_sort_by_key(entries), 0u);
    EXPECT_EQ(allocator.allocations, 0u); // empty: nothing allocated

    fill(entries, entries_with_keys({0x0102030405060708}));
    // Read after the fill, because adding entries allocates too. A single key shares all its bytes
    // with itself, so the sort needs no pass and no second buffer.
    u64 allocations = allocator.allocations;
    EXPECT_EQ(radix_sort_by_key(entries), 0u);
    EXPECT_EQ(allocator.allocations, allocations);
    EXPECT_EQ(entries[0].key, 0x0102030405060708u);

    // Keys differing in the top byte only: one pass, whose result is in the second buffer, which
    // the array takes over.
    entries.clear();
    fill(entries, entries_with_keys({0x0300000000000055, 0x0100000000000055, 0x0200000000000055,
                                     0x0100000000000055}));
    // Taken after the fill, so that the array's own growth cannot be mistaken for the exchange of
    // buffers.
    const SortEntry* before = entries.data();
    EXPECT_EQ(radix_sort_by_key(entries), 1u);
    EXPECT_NE(entries.data(), before);
    EXPECT_EQ(keys_and_order(entries), (std::vector<std::pair<u64, u32>>{{0x0100000000000055, 1},
                                                                         {0x0100000000000055, 3},
                                                                         {0x0200000000000055, 2},
                                                                         {0x0300000000000055, 0}}));
    // Two differing bytes: two passes end back in the array's own storage.
    entries.clear();
    // The keys differ in the second-lowest byte and in the top byte, and the two bytes disagree
    // about the order. The top byte has to win, which it does by being sorted last.
    fill(entries, entries_with_keys({0x0200000000000100, 0x0100000000000200}));
    before = entries.data();
    EXPECT_EQ(radix_sort_by_key(entries), 2u);
    EXPECT_EQ(entries.data(), before);
    EXPECT_EQ(entries[0].key, 0x0100000000000200u);
    EXPECT_EQ(allocator.live_blocks, 1u); // the second buffer is gone
}

TEST(RadixSort, OrdersRandomKeysAsAStableSortDoes) {
    std::mt19937_64 random(1234);
    // Realistic keys (a few layers, passes and depths, the rest shared) and fully random ones.
    for (bool realistic : {true, false}) {
        std::vector<u64> keys;
        // The realistic form has 4 times 3 times 64, or 768, possible keys, so 5000 entries are
        // bound to contain many equal ones and an unstable sort would show. The fixed seed gives
        // the same keys on each run.
        for (u32 i = 0; i < 5000; ++i) {
            u64 bits = random();
            keys.push_back(realistic ? ((bits % 4 + 1) << 55) | ((bits >> 8) % 3) << 52 |
                                           (((bits >> 16) % 64) << 3)
                                     : bits);
        }
        std::vector<SortEntry> expected = entries_with_keys(keys);
        // Compares keys alone, so entries with equal keys stay in the order they were made.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const SortEntry& a, const SortEntry& b) { return a.key < b.key; });
        test::TestAllocator allocator;
        PodArray<SortEntry> entries(allocator);
        fill(entries, entries_with_keys(keys));
        radix_sort_by_key(entries);
        PodArray<SortEntry> sorted(allocator);
        fill(sorted, expected);
        EXPECT_EQ(keys_and_order(entries), keys_and_order(sorted)) << "realistic " << realistic;
    }
}

TEST(RenderDevice, GatheredEntriesSortByKeyAndEqualKeysKeepTheirContextsOrder) {
    test::RecordingRenderDevice device;
    RenderContext* first = device.new_context();
    RenderContext* second = device.new_context();
    // Recorded in falling key order, so that gathering has something to sort. The blocks hold no
    // commands, yet each still yields an entry.
    for (u64 key : {u64(7), u64(3)}) {
        first->begin_state_block(key);
        first->end_state_block();
    }
    second->begin_state_block(3);
    second->end_state_block();
    RenderContext* contexts[] = {first, second};
    test::TestAllocator allocator;
    PodArray<SortEntry> out(allocator);
    out.push_back({99, nullptr, 0, 0, 0}); // emptied first
    // The result is not the number of entries, which is 3. It agrees with a single radix pass, as
    // 3 and 7 differ in the lowest byte only.
    EXPECT_EQ(device.gather_sort_entries(out, 2, contexts), 1u);
    ASSERT_EQ(out.size(), 3u);
    // The two entries with key 3 keep the order of the contexts array, which makes the result
    // independent of anything but the order the caller passes.
    EXPECT_EQ(out[0].key, 3u);
    EXPECT_EQ(out[0].stream, &first->commands());
    EXPECT_EQ(out[1].key, 3u);
    EXPECT_EQ(out[1].stream, &second->commands());
    EXPECT_EQ(out[2].key, 7u);
    device.release_context(first);
    device.release_context(second);
}

TEST(RenderDevice, PoolsHandContextsBackLastReleasedFirstWithTheirCapacity) {
    test::RecordingRenderDevice device;
    RenderContext* a = device.new_context();
    RenderContext* b = device.new_context();
    u8 big[20000] = {};
    // One large record makes the stream grow, so the capacity check below can tell a kept buffer
    // from a fresh one.
    a->commands().write_record(1, big, sizeof(big), 8);
    u32 grown = a->commands().capacity();
    // Released b first and a second, so a is on top and is handed out first.
    device.release_context(b);
    device.release_context(a);
    EXPECT_EQ(device.new_context(), a);
    EXPECT_EQ(a->commands().size(), 0u);
    EXPECT_EQ(a->commands().capacity(), grown);
    EXPECT_EQ(device.new_context(), b);

    RenderResourceContext* c = device.new_resource_context();
    RenderResourceContext* d = device.new_resource_context();
    RenderConstantBuffer buffer;
    // Leaves a command in c that is not dispatched; releasing the context has to drop it.
    c->allocate(&buffer);
    device.release_resource_context(d);
    device.release_resource_context(c);
    EXPECT_EQ(device.new_resource_context(), c);
    EXPECT_EQ(c->commands().size(), 0u);
    EXPECT_EQ(c->commands().capacity(), u32(RenderResourceContext::initial_capacity));
    EXPECT_EQ(device.new_resource_context(), d);
    device.release_resource_context(c);
    device.release_resource_context(d);
    device.release_context(a);
    device.release_context(b);
}

// A device with swap chains whose back buffers are 1279 by 720, and a half-size target that
// follows the back buffer.
struct SwapChains {
    SwapChains() {
        // The odd width makes rounding visible: half of 1279 is 639.5, and the copies are expected
        // to be 640 wide, not 639.
        device.back_buffer_width = 1279;
        device.back_buffer_height = 720;
        half.dependency = device.back_buffer_alias();
        half.w_scale = 0.5f;
        half.h_scale = 0.5f;
    }
    // The journal's resource commands and dispatches.
    Calls resource_calls() {
        // Taking the journal also empties it, so each check sees just the calls made since the one
        // before. Other calls taken along the way are discarded.
        Calls found;
        for (const std::string& call : device.take()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (call.rfind("create_render_target", 0) == 0 ||
                call.rfind("destroy_render_target", 0) == 0 ||
                call.rfind("dispatch_resource_contexts", 0) == 0)
                found.push_back(call);
        }
        return found;
    }
    test::RecordingRenderDevice device;
    SizedRenderTarget half;
};

TEST(RenderDevice, ASizedTargetGetsOneCopyPerSwapChainAndNoneOfItsOwn) {
    SwapChains s;
    s.device.create_swap_chain(nullptr, false);
    s.device.create_swap_chain(nullptr, false);
    s.device.take();

    RenderResourceContext* context = s.device.new_resource_context();
    context->allocate(&s.half);
    context->allocate(&s.half); // registered already: nothing more
    // The shared target gets no handle even after being registered; the handles belong to its
    // copies.
    EXPECT_EQ(s.half.handle, no_render_handle);
    s.device.dispatch_resource_contexts(1, &context);
    s.device.release_resource_context(context);
    EXPECT_EQ(s.resource_calls(),
              (Calls{"dispatch_resource_contexts 1", "create_render_target 0x01000000",
                     "create_render_target 0x01000001"}));

    // A swap chain added later gets its copy in a context of its own.
    s.device.create_swap_chain(nullptr, false);
    // The test dispatches nothing here: creating the swap chain did so itself, for the one new
    // copy.
    EXPECT_EQ(s.resource_calls(),
              (Calls{"dispatch_resource_contexts 1", "create_render_target 0x01000002"}));

    for (i32 swap_chain : {0, 1, 2}) {
        auto* copy =
            static_cast<SizedRenderTarget*>(s.device.resolve_resource(&s.half, swap_chain));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, &s.half);
        EXPECT_EQ(copy->swap_chain, swap_chain);
        EXPECT_EQ(copy->width, 640u);
        EXPECT_EQ(copy->height, 360u);
        EXPECT_EQ(copy->pixel_format, 0u); // the back buffer's
        // A real per-swap-chain resource stands for itself.
        EXPECT_EQ(s.device.resolve_resource(copy, swap_chain), copy);
    }
    PodArray<RenderResource*> found(default_allocator());
    s.device.swap_chain_resources(found, 1);
    EXPECT_EQ(found.size(), 2u); // the back buffer and the copy
    found.clear();
    s.device.shared_resources(found);
    ASSERT_EQ(found.size(), 1u);
    // The shared list holds the target that was registered, while its copies are listed under
    // their swap chains.
    EXPECT_EQ(found[0], &s.half);

    // Destroying a swap chain releases its copy; releasing the target the others'.
    s.device.destroy_swap_chain(1);
    EXPECT_EQ(s.resource_calls(),
              (Calls{"dispatch_resource_contexts 1", "destroy_render_target 0x01000001"}));
    context = s.device.new_resource_context();
    // The copy of swap chain 1 is already gone, so releasing the target destroys the other two and
    // does not touch that handle again.
    context->release(&s.half);
    s.device.dispatch_resource_contexts(1, &context);
    s.device.release_resource_context(context);
    EXPECT_EQ(s.resource_calls(),
              (Calls{"dispatch_resource_contexts 1", "destroy_render_target 0x01000000",
                     "destroy_render_target 0x01000002"}));
}

TEST(RenderDevice, ResolvingGivesPlainResourcesThemselvesAndNullWhereNothingStandsIn) {
    SwapChains s;
    s.device.create_swap_chain(nullptr, false);
    RenderTexture texture(default_allocator());
    RenderTarget target;
    // -1 means the current swap chain and 5 does not exist, but neither matters for resources that
    // have no copy per swap chain.
    for (i32 swap_chain : {-1, 0, 5}) {
        EXPECT_EQ(s.device.resolve_resource(&texture, swap_chain), &texture);
        EXPECT_EQ(s.device.resolve_resource(&target, swap_chain), &target);
    }
    EXPECT_EQ(s.device.resolve_resource(s.device.back_buffer_alias(), 0), s.device.back_buffer(0));
    s.device.set_current_swap_chain(0);
    EXPECT_EQ(s.device.resolve_resource(s.device.back_buffer_alias(), -1), s.device.back_buffer(0));

    // Set up only now, so that it counts just the two failures below: a target without copies and
    // a swap chain that does not exist. Together they may log one line.
    test::LogCapture log;
    EXPECT_EQ(s.device.resolve_resource(&s.half, 0), nullptr); // never registered
    EXPECT_EQ(s.device.resolve_resource(s.device.back_buffer_alias(), 3), nullptr);
    EXPECT_EQ(log.lines().size(), 1u); // once
}

TEST(RenderDevice, ACopySizedAfterAnotherSizedTargetIsMadeAfterItsDependencysCopy) {
    SwapChains s;
    s.device.create_swap_chain(nullptr, false);
    // Sizes go through the chain of dependencies: 1279 by 720 becomes 640 by 360 for the half
    // target, then 320 by 180 here. 320 is already a multiple of 16, so the alignment adds
    // nothing.
    SizedRenderTarget quarter;
    quarter.dependency = &s.half;
    quarter.w_scale = 0.5f;
    quarter.h_scale = 0.5f;
    quarter.width_align = 16;
    quarter.pixel_format = 12;
    s.device.take();
    RenderResourceContext* context = s.device.new_resource_context();
    // A target may be registered ahead of the one it depends on. Its size can be worked out only
    // once the other's copy has one, so the sizes are checked after the dispatch.
    context->allocate(&quarter); // before its dependency is registered
    context->allocate(&s.half);
    s.device.dispatch_resource_contexts(1, &context);
    s.device.release_resource_context(context);
    auto* copy = static_cast<SizedRenderTarget*>(s.device.resolve_resource(&quarter, 0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->width, 320u);
    EXPECT_EQ(copy->height, 180u);
    EXPECT_EQ(copy->pixel_format, 12u); // its own
    EXPECT_EQ(s.resource_calls(),
              (Calls{"dispatch_resource_contexts 1", "create_render_target 0x01000000",
                     "create_render_target 0x01000001"}));
}

} // namespace
} // namespace korvalin
