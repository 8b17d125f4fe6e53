// Stands in for the Win32 wait-on-address services: a thread sleeps while a 32-bit word holds a
// value, and another wakes it after changing the word. Locks and signals built on one atomic word
// sleep here only when their spin has failed, so nothing is kept besides the word itself.
//
// Callable from any thread on any properly aligned word of this process. A wait may return
// spuriously (the caller tests the word again); a wake with no sleeper costs one system call.
// Nothing here fails: an unexpected error from the system ends the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvalin::os {

// Sleeps while word holds expected; returns at once when it does not.
void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected);

// Wakes one thread sleeping on word, or all of them.
void wake_by_address_single(const std::atomic<uint32_t>& word);
void wake_by_address_all(const std::atomic<uint32_t>& word);

} // namespace korvalin::os
