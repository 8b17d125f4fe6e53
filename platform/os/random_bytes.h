// Bytes from the system's random generator (getrandom), for tokens, nonces and salts that must not
// be guessed.
//
// Any thread. Failure: false when the system refuses (the bytes are then not to be used).
#pragma once

#include <cstddef>

namespace korvalin::os {

bool random_bytes(void* bytes, size_t size);

} // namespace korvalin::os
