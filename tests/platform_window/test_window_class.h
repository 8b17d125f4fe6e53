// A window class for the layer's tests whose procedure records every message it receives and
// then gives it the default handling.
#pragma once

#include "platform/window/window_layer.h"

#include <vector>

namespace korvalin::window::test {

struct Received {
    WindowHandle window;
    uint32_t id;
    uint64_t first;
    int64_t second;
    bool operator==(const Received&) const = default;
};

inline std::vector<Received>& received() {
    static std::vector<Received> messages;
    return messages;
}

inline int64_t recording_procedure(WindowHandle window, uint32_t id, uint64_t first,
                                   int64_t second) {
    received().push_back({window, id, first, second});
    return default_window_procedure(window, id, first, second);
}

inline const char* test_class() {
    static bool registered =
        register_class({"test_window", &recording_procedure, class_double_clicks, 0});
    (void)registered;
    return "test_window";
}

// A hidden top-level window whose client area is width x height at (x, y).
inline WindowHandle make_window(int32_t x, int32_t y, int32_t width, int32_t height,
                                uint32_t window_style = style::overlapped_window) {
    Rect frame = adjust_window_rect({x, y, x + width, y + height}, window_style);
    return create_window(test_class(), "test", window_style, frame.left, frame.top, frame.width(),
                         frame.height(), no_window);
}

// Reads whatever is queued (SDL's own events included) and forgets everything received.
inline void drain() {
    Message message;
    while (peek_message(message, no_window, true)) {
    }
    received().clear();
}

} // namespace korvalin::window::test
