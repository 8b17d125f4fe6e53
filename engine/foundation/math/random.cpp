/*
 * Makes seeds by hashing and steps one shared generator. The 64-bit seed combines a hash of the
 * path with a hash of the moment's facts, and random_seed folds it to 32 bits. The generator's
 * state is separate and takes no seed from here by itself.
 */
#include "foundation/math/random.h"

#include "foundation/text/murmur_hash.h"
#include "platform/os/process.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvalin {

u64 random_seed_64(const char* path_variable, const os::SeedFacts& facts) {
    // Only the facts may vary the seed: the rest of the record is zero, not stale stack bytes.
    u8 record[256];
    std::memset(record, 0, sizeof record);
    // The facts fill bytes 0 to 31, but all 256 are hashed, so changing an offset or the record
    // size changes the seeds.
    std::memcpy(record, &facts.utc_seconds, 8);
    std::memcpy(record + 8, &facts.utc_nanoseconds, 8);
    std::memcpy(record + 16, &facts.process_id, 4);
    std::memcpy(record + 20, &facts.thread_id, 4);
    std::memcpy(record + 24, &facts.counter, 8);
    u64 path_hash = murmur_hash_64(path_variable, i32(std::strlen(path_variable)), 0);
    return path_hash ^ murmur_hash_64(record, sizeof record, 0);
}

u64 random_seed_64() {
    const char* path = std::getenv("PATH");
    return random_seed_64(path ? path : "", os::seed_facts());
}

u32 random_seed() {
    u64 s = random_seed_64();
    return u32(s) ^ u32(s >> 32);
}

namespace {
std::atomic<u32> global_random_state{0};
} // namespace

void seed_global_random(u32 seed) {
    global_random_state.store(seed, std::memory_order_relaxed);
}

u32 global_random() {
    u32 state = global_random_state.load(std::memory_order_relaxed);
    u32 next;
    // A failed exchange reloads state, so next must be recomputed inside the loop.
    do {
        next = state * 1664525u + 1013904223u;
    } while (!global_random_state.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return next;
}

} // namespace korvalin
