#include "platform/os/address_wait.h"

#include "platform/os/posix_support.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvalin::os {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain word");

long futex(const std::atomic<uint32_t>& word, int operation, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word),
                   operation | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

} // namespace

void wait_on_address(const std::atomic<uint32_t>& word, uint32_t expected) {
    // EAGAIN: the word changed before the sleep; EINTR: a signal. Both send the caller back to
    // its own test of the word.
    if (futex(word, FUTEX_WAIT, expected) == -1 && errno != EAGAIN && errno != EINTR)
        check_posix(errno, "address wait", "futex wait");
}

void wake_by_address_single(const std::atomic<uint32_t>& word) {
    if (futex(word, FUTEX_WAKE, 1) == -1)
        check_posix(errno, "address wait", "futex wake");
}

void wake_by_address_all(const std::atomic<uint32_t>& word) {
    if (futex(word, FUTEX_WAKE, INT_MAX) == -1)
        check_posix(errno, "address wait", "futex wake");
}

} // namespace korvalin::os
