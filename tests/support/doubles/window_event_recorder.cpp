/*
 * Listens to a window's events and writes each one as a line of text. The constructor registers
 * static functions with the recorder as their user pointer; each casts that pointer back and adds
 * its line. Resizes come through the separate resize listener instead. The destructor undoes every
 * registration, so the window has to outlive the recorder.
 */
#include "tests/support/doubles/window_event_recorder.h"

#include <cstdio>

namespace korvalin::test {

namespace {

// %g drops trailing zeros, so 1.0 reads "1" and 0.5 reads "0.5", where std::to_string would give
// "1.000000". It keeps six significant digits.
std::string number(f32 value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

} // namespace

WindowEventRecorder::WindowEventRecorder(Window& window) : window_(window) {
    WindowListeners& l = window.listeners();
    l.character.add(this, &character);
    l.key_down.add(this, &key_down);
    l.key_up.add(this, &key_up);
    l.button_down.add(this, &button_down);
    l.button_up.add(this, &button_up);
    l.raw_motion.add(this, &raw_motion);
    l.wheel.add(this, &wheel);
    l.cursor_position.add(this, &cursor_position);
    l.activation.add(this, &activation);
    l.pen_pressure.add(this, &pen_pressure);
    l.pen_proximity.add(this, &pen_proximity);
    l.focus.add(this, &focus);
    window.set_resize_listener(this);
}

// Each remove repeats the pair of pointer and function given to add. A listener added above needs
// its counterpart here, or the window would go on calling a destroyed recorder.
WindowEventRecorder::~WindowEventRecorder() {
    WindowListeners& l = window_.listeners();
    l.character.remove(this, &character);
    l.key_down.remove(this, &key_down);
    l.key_up.remove(this, &key_up);
    l.button_down.remove(this, &button_down);
    l.button_up.remove(this, &button_up);
    l.raw_motion.remove(this, &raw_motion);
    l.wheel.remove(this, &wheel);
    l.cursor_position.remove(this, &cursor_position);
    l.activation.remove(this, &activation);
    l.pen_pressure.remove(this, &pen_pressure);
    l.pen_proximity.remove(this, &pen_proximity);
    l.focus.remove(this, &focus);
    // Clears the listener; one that was set before this recorder is not put back.
    window_.set_resize_listener(nullptr);
}

void WindowEventRecorder::on_window_resized(RenderWindow&, i32 width, i32 height) {
    add("resize " + std::to_string(width) + " " + std::to_string(height));
}

std::vector<std::string> WindowEventRecorder::take() {
    std::vector<std::string> lines;
    // The swap leaves events empty, so the next take returns just what came after this one.
    lines.swap(events);
    return lines;
}

// Writes the unit as a number, not as a character: 65 gives "char 65".
void WindowEventRecorder::character(void* self, u32 unit) {
    static_cast<WindowEventRecorder*>(self)->add("char " + std::to_string(unit));
}

// The small integers and flags are promoted to int, so they print as numbers. Key 65, repeat 1,
// scan 30 and two false flags give "key_down 65 1 30 0 0".
void WindowEventRecorder::key_down(void* self, u32 key, u16 repeat, u8 scan, bool extended,
                                   bool previous) {
    static_cast<WindowEventRecorder*>(self)->add(
        "key_down " + std::to_string(key) + " " + std::to_string(repeat) + " " +
        std::to_string(scan) + " " + std::to_string(extended) + " " + std::to_string(previous));
}

void WindowEventRecorder::key_up(void* self, u32 key, u8 scan, bool extended) {
    static_cast<WindowEventRecorder*>(self)->add("key_up " + std::to_string(key) + " " +
                                                 std::to_string(scan) + " " +
                                                 std::to_string(extended));
}

void WindowEventRecorder::button_down(void* self, u32 button) {
    static_cast<WindowEventRecorder*>(self)->add("button_down " + std::to_string(button));
}

void WindowEventRecorder::button_up(void* self, u32 button) {
    static_cast<WindowEventRecorder*>(self)->add("button_up " + std::to_string(button));
}

// The vector is turned into text before returning and its pointer is not kept. It must not be
// null. A motion of (3, -2, 0) gives "raw 3 -2 0".
void WindowEventRecorder::raw_motion(void* self, const Vector3* motion) {
    static_cast<WindowEventRecorder*>(self)->add("raw " + number(motion->x) + " " +
                                                 number(motion->y) + " " + number(motion->z));
}

void WindowEventRecorder::wheel(void* self, const Vector3* notches) {
    static_cast<WindowEventRecorder*>(self)->add("wheel " + number(notches->x) + " " +
                                                 number(notches->y) + " " + number(notches->z));
}

void WindowEventRecorder::cursor_position(void* self, i32 x, i32 y) {
    static_cast<WindowEventRecorder*>(self)->add("position " + std::to_string(x) + " " +
                                                 std::to_string(y));
}

void WindowEventRecorder::activation(void* self, bool active) {
    static_cast<WindowEventRecorder*>(self)->add("activation " + std::to_string(active));
}

void WindowEventRecorder::pen_pressure(void* self, f32 pressure) {
    static_cast<WindowEventRecorder*>(self)->add("pen_pressure " + number(pressure));
}

void WindowEventRecorder::pen_proximity(void* self, bool near) {
    static_cast<WindowEventRecorder*>(self)->add("pen_proximity " + std::to_string(near));
}

void WindowEventRecorder::focus(void* self) {
    static_cast<WindowEventRecorder*>(self)->add("focus");
}

} // namespace korvalin::test
