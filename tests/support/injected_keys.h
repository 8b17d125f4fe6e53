// Keys as a terminal would deliver them, handed to Console::set_key_source in place of the
// terminal's: each call takes as many queued units as fit.
#pragma once

#include "foundation/types.h"

#include <deque>

namespace korvalin::test {

struct InjectedKeys {
    std::deque<u16> keys;

    static u32 source(void* user, u16* units, u32 capacity) {
        auto& keys = static_cast<InjectedKeys*>(user)->keys;
        u32 count = 0;
        while (count < capacity && !keys.empty()) {
            units[count++] = keys.front();
            keys.pop_front();
        }
        return count;
    }
};

} // namespace korvalin::test
