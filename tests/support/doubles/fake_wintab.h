// A tablet library in the function table of the Wintab layer: it answers the information
// queries from its fields, with as many bytes as each answer is set to give, and records the
// context it is asked to open. Installing it replaces the table; the destructor clears it.
// One at a time, on the test's thread.
#pragma once

#include "platform/input/wintab.h"

#include <algorithm>
#include <cstring>

namespace korvalin::test {

struct FakeWintab {
    input::TabletContextRecord default_context{};
    input::TabletAxis x{0, 30000, 0, 0};
    input::TabletAxis y{0, 20000, 0, 0};
    input::TabletAxis pressure{0, 1023, 0, 0};
    // Bytes each answer gives; the full sizes unless a test shortens one.
    uint32_t context_bytes = sizeof(input::TabletContextRecord);
    uint32_t x_bytes = sizeof(input::TabletAxis);
    uint32_t y_bytes = sizeof(input::TabletAxis);
    uint32_t pressure_bytes = sizeof(input::TabletAxis);

    input::TabletContextRecord opened{};
    uint64_t opened_window = 0;
    int32_t opened_enabled = -1;
    uint32_t opens = 0;
    int context_token = 0; // its address is the context handed out

    FakeWintab() {
        current() = this;
        input::wintab_api().functions[input::wt_info] = reinterpret_cast<void*>(&info);
        input::wintab_api().functions[input::wt_open] = reinterpret_cast<void*>(&open);
    }
    ~FakeWintab() {
        input::wintab_unload();
        current() = nullptr;
    }
    FakeWintab(const FakeWintab&) = delete;
    FakeWintab& operator=(const FakeWintab&) = delete;

    static FakeWintab*& current() {
        static FakeWintab* fake = nullptr;
        return fake;
    }

    static uint32_t answer(void* out, const void* value, uint32_t bytes) {
        std::memcpy(out, value, bytes);
        return bytes;
    }

    static uint32_t info(uint32_t category, uint32_t index, void* out) {
        FakeWintab& fake = *current();
        if (category == input::wti_default_system_context && index == 0)
            return answer(out, &fake.default_context,
                          std::min<uint32_t>(fake.context_bytes, sizeof fake.default_context));
        if (category == input::wti_devices && index == input::device_x)
            return answer(out, &fake.x, std::min<uint32_t>(fake.x_bytes, sizeof fake.x));
        if (category == input::wti_devices && index == input::device_y)
            return answer(out, &fake.y, std::min<uint32_t>(fake.y_bytes, sizeof fake.y));
        if (category == input::wti_devices && index == input::device_normal_pressure)
            return answer(out, &fake.pressure,
                          std::min<uint32_t>(fake.pressure_bytes, sizeof fake.pressure));
        return 0;
    }

    static input::TabletContext open(uint64_t window, input::TabletContextRecord* record,
                                     int32_t enable) {
        FakeWintab& fake = *current();
        fake.opened = *record;
        fake.opened_window = window;
        fake.opened_enabled = enable;
        ++fake.opens;
        return &fake.context_token;
    }
};

} // namespace korvalin::test
