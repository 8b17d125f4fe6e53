/*
 * Checks how named allocators link into the list behind memory_globals.registry and unlink when
 * destroyed, by comparing head(), next() and prev() around each step. The process-wide list is
 * shared, so a test that adds to it or swaps the pointer puts things back before it ends. Two
 * tests install a local registry to separate an allocator's lifetime from the registry's, and the
 * last covers deallocating null.
 */
#include "foundation/memory/memory_globals.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

using test::TestAllocator;

TEST(AllocatorRegistry, NewestFirstAndRemovalsRelink) {
    AllocatorRegistry& registry = *memory_globals.registry;
    // Allocators made elsewhere may already be listed, so the old head is the reference, not null.
    Allocator* before = registry.head();
    auto* a = new TestAllocator("A");
    auto* b = new TestAllocator("B");
    auto* c = new TestAllocator("C");

    EXPECT_EQ(registry.head(), c);
    EXPECT_EQ(c->prev(), nullptr);
    EXPECT_EQ(c->next(), b);
    EXPECT_EQ(b->next(), a);
    EXPECT_EQ(a->next(), before);
    EXPECT_EQ(a->prev(), b);

    // The removals take a middle node first, then the head with one of ours behind it.
    delete b;
    EXPECT_EQ(c->next(), a);
    EXPECT_EQ(a->prev(), c);

    delete c;
    EXPECT_EQ(registry.head(), a);
    EXPECT_EQ(a->prev(), nullptr);

    delete a;
    EXPECT_EQ(registry.head(), before);
}

TEST(AllocatorRegistry, UnnamedAllocatorsNeverJoin) {
    Allocator* before = memory_globals.registry->head();
    {
        TestAllocator unnamed;
        EXPECT_EQ(memory_globals.registry->head(), before);
        EXPECT_EQ(unnamed.next(), nullptr);
        EXPECT_EQ(unnamed.prev(), nullptr);
    }
    EXPECT_EQ(memory_globals.registry->head(), before);
}

// Both cases run against a registry of their own, so the process-wide list is never at stake.
TEST(AllocatorRegistry, AllocatorOutlivingTheRegistryLeavesItAlone) {
    AllocatorRegistry* global = memory_globals.registry;
    AllocatorRegistry local;
    memory_globals.registry = &local;
    auto* late = new TestAllocator("late");
    memory_globals.registry = nullptr;
    const void* late_address = late;
    delete late; // the registry is gone: must not be touched
    EXPECT_EQ(static_cast<const void*>(local.head()), late_address);
    memory_globals.registry = global;
}

TEST(AllocatorRegistry, AllocatorBuiltBeforeTheRegistryDoesNotEmptyIt) {
    AllocatorRegistry* global = memory_globals.registry;
    memory_globals.registry = nullptr;
    auto* early = new TestAllocator("early");
    AllocatorRegistry local;
    memory_globals.registry = &local;
    TestAllocator member("member");
    // early never joined local, so deleting it must leave the head at member.
    delete early;
    EXPECT_EQ(local.head(), &member);
    memory_globals.registry = global;
    // member is destroyed after the global pointer is back, so it has to leave local by hand
    // first.
    local.remove(&member);
}

TEST(Allocator, DeallocateNullReturnsZeroAndKeepsTotals) {
    TestAllocator allocator;
    Allocator* allocators[] = {&allocator, &default_allocator()};
    for (Allocator* a : allocators) {
        u64 total = a->total_allocated();
        EXPECT_EQ(a->deallocate(nullptr), 0u);
        EXPECT_EQ(a->total_allocated(), total);
    }
}

} // namespace
} // namespace korvalin
