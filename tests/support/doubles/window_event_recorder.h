// WindowEventRecorder: connects to all twelve listener lists of a Window and is its resize
// listener, recording every event as a line ("button_down 5", "wheel 0 -1", "resize 640 480").
// It disconnects when it goes away.
#pragma once

#include "application/win32/window.h"

#include <string>
#include <vector>

namespace korvalin::test {

class WindowEventRecorder final : public WindowResizeListener {
public:
    explicit WindowEventRecorder(Window& window);
    ~WindowEventRecorder();

    void on_window_resized(RenderWindow& window, i32 width, i32 height) override;
    // The lines so far, which are then forgotten.
    std::vector<std::string> take();

    std::vector<std::string> events;

private:
    static void character(void* self, u32 unit);
    static void key_down(void* self, u32 key, u16 repeat, u8 scan, bool extended, bool previous);
    static void key_up(void* self, u32 key, u8 scan, bool extended);
    static void button_down(void* self, u32 button);
    static void button_up(void* self, u32 button);
    static void raw_motion(void* self, const Vector3* motion);
    static void wheel(void* self, const Vector3* notches);
    static void cursor_position(void* self, i32 x, i32 y);
    static void activation(void* self, bool active);
    static void pen_pressure(void* self, f32 pressure);
    static void pen_proximity(void* self, bool near);
    static void focus(void* self);
    void add(const std::string& line) { events.push_back(line); }

    Window& window_;
};

} // namespace korvalin::test
