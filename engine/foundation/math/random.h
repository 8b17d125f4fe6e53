// Random seeds and the engine-wide random generator.
//
// Seeds are made from the PATH variable and facts of the moment (time, process, thread, clock).
// Both are safe on any thread. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

namespace os {
struct SeedFacts;
}

// A fresh seed on every call, from the PATH variable, the time and the process.
u64 random_seed_64();
u32 random_seed();
// The seed of given facts: equal facts and PATH give equal seeds.
u64 random_seed_64(const char* path_variable, const os::SeedFacts& facts);

// The engine-wide random generator: state = state * 1664525 + 1013904223 (mod 2^32); a draw
// returns the new state. Seeded once by the run; never seeded, it starts at 0. The step is atomic,
// so draws from several threads each get a distinct value of the one sequence.
void seed_global_random(u32 seed);
u32 global_random();

} // namespace korvalin
