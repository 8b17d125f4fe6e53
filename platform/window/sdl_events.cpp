// SDL events into the layer's messages: window events, keys with their virtual keys and scan
// codes, text, mouse motion, buttons (with double clicks for classes that ask for them), wheel
// notches and raw mouse motion.
#include "platform/window/cursor.h"
#include "platform/window/key_codes.h"
#include "platform/window/layer_state.h"

#include <SDL.h>

#include <cmath>

namespace korvalin::window::detail {

namespace {

// Children are created without an SDL window of their own, so a match is a top-level window. The
// pointer test comes first because an id means nothing without a native window. Null is the answer
// for an event that SDL still held when its window was destroyed.
WindowRecord* find_native(uint32_t id) {
    for (auto& [handle, record] : state().windows)
        if (record.native && record.native_id == id)
            return &record;
    return nullptr;
}

// Keyboard messages go to the focus window, else to the foreground window.
WindowHandle keyboard_target() {
    const LayerState& layer = state();
    return layer.focus != no_window ? layer.focus : layer.foreground;
}

// The deepest visible window under a point of a top-level client area; local receives the point
// in that window's client pixels. Later children lie above earlier ones.
WindowHandle window_at(WindowHandle top, Point point, Point& local) {
    // Goes down one level per round: it finds the topmost child of current that holds the point,
    // rebases the point and repeats until no child matches. The top window is returned even for a
    // point outside it, since its own bounds are not tested. A hidden child is not entered, so its
    // descendants get no mouse messages either.
    WindowHandle current = top;
    local = point;
    for (;;) {
        WindowHandle hit = no_window;
        auto& windows = state().windows;
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            const WindowRecord& record = it->second;
            if (record.parent != current || !record.visible)
                continue;
            const Rect& r = record.client;
            if (local.x >= r.left && local.x < r.right && local.y >= r.top && local.y < r.bottom) {
                hit = it->first;
                // Child rectangles are relative to the parent's client area. With a child at {10,
                // 20, 110, 120}, the point (50, 40) becomes (40, 20) inside it.
                local = {local.x - r.left, local.y - r.top};
                break;
            }
        }
        if (hit == no_window)
            return current;
        current = hit;
    }
}

void window_event(const SDL_WindowEvent& event) {
    WindowRecord* record = find_native(event.windowID);
    if (!record)
        return;
    WindowHandle handle = record->handle;
    LayerState& layer = state();
    // A copy, because the cases below overwrite record->client and notify_geometry needs the old
    // rectangle to tell a move from a resize.
    Rect before = record->client;
    // A fullscreen window covers its output as the layer placed it: what SDL reports while it
    // switches (under a fake desktop, for a display of its own) does not move it.
    bool placed_by_layer = record->fullscreen;
    switch (event.event) {
    case SDL_WINDOWEVENT_MOVED:
        if (placed_by_layer)
            break;
        // SDL also reports moves that the layer asked for itself. The record already holds that
        // position by then, so the echo stops here and sends no second move message.
        if (event.data1 != before.left || event.data2 != before.top) {
            // Moves the origin and keeps the size: {100, 100, 900, 700} moved to (150, 120)
            // becomes {150, 120, 950, 720}.
            record->client = {event.data1, event.data2, event.data1 + before.width(),
                              event.data2 + before.height()};
            notify_geometry(handle, before);
        }
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        if (placed_by_layer)
            break;
        if (event.data1 != before.width() || event.data2 != before.height()) {
            record->client.right = before.left + event.data1;
            record->client.bottom = before.top + event.data2;
            notify_geometry(handle, before);
        }
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        record->minimized = true;
        // Refreshes the hidden flag that other threads read through surface_state.
        publish_surface(*record);
        break;
    case SDL_WINDOWEVENT_RESTORED:
        record->minimized = false;
        publish_surface(*record);
        break;
    case SDL_WINDOWEVENT_EXPOSED:
        post_message(handle, msg::paint, 0, 0);
        break;
    case SDL_WINDOWEVENT_CLOSE:
        post_message(handle, msg::close, 0, 0);
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        // Does nothing if the window is already in front, as after the layer's own
        // SDL_RaiseWindow, so activation is not sent twice.
        set_foreground_window(handle);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        // When another window of the layer has already come to the front, foreground names that
        // one, and the late loss event for this window must not clear it.
        if (layer.foreground == handle) {
            layer.foreground = no_window;
            WindowHandle lost = layer.focus;
            // Cleared before the messages go out, so that their handlers see no focus. A handler
            // may destroy windows, so from here on the code works with handles and leaves record
            // alone.
            layer.focus = no_window;
            if (find(lost))
                send_message(lost, msg::kill_focus, 0, 0);
            send_message(handle, msg::activate, activation::inactive, 0);
        }
        break;
    default:
        break;
    }
}

void key_event(const SDL_KeyboardEvent& event) {
    KeyCode code = key_code(event.keysym.scancode);
    // A key without a virtual key is dropped whole: no message and no change of key state.
    if (code.virtual_key == 0)
        return;
    bool down = event.type == SDL_KEYDOWN;
    WindowHandle target = keyboard_target();
    if (target == no_window) {
        // With no window to receive a message, the state changes at once. Otherwise the change
        // travels with the queued message and takes effect when peek_message removes it.
        set_key_state(code.state_key, down);
        return;
    }
    bool is_alt = code.virtual_key == vk::menu;
    // Releasing Alt clears its modifier bit before the event; the release still is a system key.
    bool alt = (event.keysym.mod & KMOD_ALT) || is_alt;
    bool control = event.keysym.mod & KMOD_CTRL;
    // Alt+F4 gives sys_key_down, which the default procedure turns into a close. Ctrl+Alt+Q stays
    // an ordinary key_down. F10 alone is a system key, yet its parameter carries no Alt context.
    bool system = (alt && !control) || code.virtual_key == vk::f10;
    uint32_t id = down ? (system ? msg::sys_key_down : msg::key_down)
                       : (system ? msg::sys_key_up : msg::key_up);
    // The fifth argument says whether the key was down before: true for an auto-repeat and for a
    // release, false for a first press.
    int64_t second = make_key_param(1, code.scan_code, code.extended, alt && !control,
                                    down ? event.repeat != 0 : true, !down);
    post_input_message(target, id, code.virtual_key, second, code.state_key, down);
}

// The input method has the first claim on the text. What it leaves goes out as one message per
// UTF-16 unit, so U+1F600 arrives as two messages, 0xD83D and then 0xDE00.
void text_event(const char* text) {
    WindowHandle target = keyboard_target();
    if (target == no_window || route_text_input(target, text))
        return;
    std::vector<uint16_t> units;
    decode_utf8(text, units);
    for (uint16_t unit : units)
        post_message(target, msg::character, unit, 1);
}

// A mouse event's target and its point in the target's client pixels.
WindowHandle mouse_target(uint32_t window_id, int32_t x, int32_t y, Point& local) {
    WindowRecord* record = find_native(window_id);
    if (!record)
        return no_window;
    Rect client = record->client;
    // Kept in screen pixels for wheel_event, which takes its point from here. With a client area
    // at (100, 50), an event at (20, 30) stores (120, 80).
    state().cursor_position = {client.left + x, client.top + y};
    return window_at(record->handle, {x, y}, local);
}

void motion_event(const SDL_MouseMotionEvent& event) {
    Point local;
    WindowHandle target = mouse_target(event.windowID, event.x, event.y, local);
    if (target != no_window)
        post_message(target, msg::mouse_move, 0, make_point_param(local.x, local.y));
    // Raw motion goes to every registered window, wherever the pointer is, as relative steps.
    // Posting only appends to the queue and leaves the window map alone, so the loop's iterator
    // stays valid.
    for (auto& [handle, record] : state().windows)
        if (record.raw_mouse)
            post_message(handle, msg::input, raw_input_mouse,
                         make_raw_motion_param(event.xrel, event.yrel));
}

void button_event(const SDL_MouseButtonEvent& event) {
    bool down = event.type == SDL_MOUSEBUTTONDOWN;
    uint32_t id = 0;
    uint64_t first = 0;
    uint32_t key = 0; // the button's virtual key
    switch (event.button) {
    case SDL_BUTTON_LEFT:
        id = msg::left_button_down;
        key = vk::left_button;
        break;
    case SDL_BUTTON_RIGHT:
        id = msg::right_button_down;
        key = vk::right_button;
        break;
    case SDL_BUTTON_MIDDLE:
        id = msg::middle_button_down;
        key = vk::middle_button;
        break;
    case SDL_BUTTON_X1:
        id = msg::x_button_down;
        // Both extra buttons share one message id; the second word of the pair tells them apart.
        first = make_word_pair(0, x_button_1);
        key = vk::extra_button_1;
        break;
    case SDL_BUTTON_X2:
        id = msg::x_button_down;
        first = make_word_pair(0, x_button_2);
        key = vk::extra_button_2;
        break;
    default:
        return;
    }
    Point local;
    WindowHandle target = mouse_target(event.windowID, event.x, event.y, local);
    const WindowRecord* record = find(target);
    // As with keys, a button without a receiving window still changes the key state, or a release
    // outside every window would leave the button held.
    if (!record) {
        set_key_state(key, down);
        return;
    }
    // SDL counts quick clicks in a row, and the even presses are the double ones: four presses
    // give down, double, down, double. A class without the style gets four plain downs.
    bool double_click = down && event.clicks >= 2 && event.clicks % 2 == 0 &&
                        (state().classes[record->class_index].style & class_double_clicks);
    // Each button's messages come as down, up, double click, in that order of numbers.
    id += down ? (double_click ? 2 : 0) : 1;
    post_input_message(target, id, first, make_point_param(local.x, local.y), key, down);
}

// The wheel follows the keyboard target, not the window under the pointer, and its point is in
// screen pixels, unlike the client pixels of the other mouse messages.
void wheel_event(const SDL_MouseWheelEvent& event) {
    WindowHandle target = keyboard_target();
    if (target == no_window)
        return;
    float sign = event.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
    Point at = state().cursor_position;
    // Fractions of a notch survive: half a notch gives half of wheel_delta. An amount that rounds
    // to zero posts nothing. A negative one goes through uint32_t as its two's complement bits.
    int32_t vertical = int32_t(std::lround(event.preciseY * sign * wheel_delta));
    int32_t horizontal = int32_t(std::lround(event.preciseX * sign * wheel_delta));
    if (vertical != 0)
        post_message(target, msg::mouse_wheel, make_word_pair(0, uint32_t(vertical)),
                     make_point_param(at.x, at.y));
    if (horizontal != 0)
        post_message(target, msg::mouse_horizontal_wheel, make_word_pair(0, uint32_t(horizontal)),
                     make_point_param(at.x, at.y));
}

} // namespace

// Drains all that SDL holds before peek_message searches the layer's queue. Most events become
// queued messages, but moves, resizes and focus changes send theirs at once, so window procedures
// can run inside this loop.
void read_native_events() {
    if (!state().video)
        return;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_WINDOWEVENT:
            window_event(event.window);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            key_event(event.key);
            break;
        case SDL_TEXTINPUT:
            text_event(event.text.text);
            break;
        case SDL_TEXTEDITING: {
            WindowHandle target = keyboard_target();
            if (target != no_window)
                route_text_editing(target, event.edit.text);
            break;
        }
        case SDL_MOUSEMOTION:
            motion_event(event.motion);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            button_event(event.button);
            break;
        case SDL_MOUSEWHEEL:
            wheel_event(event.wheel);
            break;
        default:
            break;
        }
    }
    // Must follow the whole drain: an emptied composition counts as cancelled only if no commit
    // came after it in the same batch.
    finish_text_batch();
}

} // namespace korvalin::window::detail
