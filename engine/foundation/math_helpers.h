// Math helpers shared by all subsystems.
#pragma once

#include "foundation/types.h"

namespace korvalin {

// A fresh seed on every call, from the environment, the time and the process.
// Stands in until the math helpers are built: hashes the monotonic time and the process id.
u32 random_seed();

} // namespace korvalin

namespace korvalin {

// The engine-wide random generator: state = state * 1664525 + 1013904223 (mod 2^32); a draw
// returns the new state. Seeded once by the run; never seeded, it starts at 0. The step is atomic,
// so draws from several threads each get a distinct value of the one sequence.
void seed_global_random(u32 seed);
u32 global_random();

} // namespace korvalin
