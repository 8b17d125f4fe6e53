// SDL events into the layer's messages: window events, keys with their virtual keys and scan
// codes, text, mouse motion, buttons (with double clicks for classes that ask for them), wheel
// notches and raw mouse motion.
#include "platform/window/cursor.h"
#include "platform/window/layer_state.h"

#include <SDL.h>

#include <cmath>

namespace korvalin::window::detail {

namespace {

struct KeyCode {
    uint32_t virtual_key = 0;
    uint32_t scan_code = 0;
    bool extended = false;
};

KeyCode key_code(SDL_Scancode code) {
    if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z) {
        static const uint8_t scans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                          0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                          0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
        uint32_t i = uint32_t(code - SDL_SCANCODE_A);
        return {'A' + i, scans[i]};
    }
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_0) {
        uint32_t i = uint32_t(code - SDL_SCANCODE_1); // 1..9 then 0
        return {i == 9 ? uint32_t('0') : uint32_t('1' + i), 0x02 + i};
    }
    if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F10) {
        uint32_t i = uint32_t(code - SDL_SCANCODE_F1);
        return {0x70 + i, 0x3B + i};
    }
    if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9) {
        static const uint8_t scans[9] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
        uint32_t i = uint32_t(code - SDL_SCANCODE_KP_1);
        return {0x61 + i, scans[i]};
    }
    switch (code) {
    case SDL_SCANCODE_RETURN:
        return {0x0D, 0x1C};
    case SDL_SCANCODE_ESCAPE:
        return {0x1B, 0x01};
    case SDL_SCANCODE_BACKSPACE:
        return {0x08, 0x0E};
    case SDL_SCANCODE_TAB:
        return {0x09, 0x0F};
    case SDL_SCANCODE_SPACE:
        return {0x20, 0x39};
    case SDL_SCANCODE_MINUS:
        return {0xBD, 0x0C};
    case SDL_SCANCODE_EQUALS:
        return {0xBB, 0x0D};
    case SDL_SCANCODE_LEFTBRACKET:
        return {0xDB, 0x1A};
    case SDL_SCANCODE_RIGHTBRACKET:
        return {0xDD, 0x1B};
    case SDL_SCANCODE_BACKSLASH:
        return {0xDC, 0x2B};
    case SDL_SCANCODE_SEMICOLON:
        return {0xBA, 0x27};
    case SDL_SCANCODE_APOSTROPHE:
        return {0xDE, 0x28};
    case SDL_SCANCODE_GRAVE:
        return {0xC0, 0x29};
    case SDL_SCANCODE_COMMA:
        return {0xBC, 0x33};
    case SDL_SCANCODE_PERIOD:
        return {0xBE, 0x34};
    case SDL_SCANCODE_SLASH:
        return {0xBF, 0x35};
    case SDL_SCANCODE_NONUSBACKSLASH:
        return {0xE2, 0x56};
    case SDL_SCANCODE_CAPSLOCK:
        return {0x14, 0x3A};
    case SDL_SCANCODE_F11:
        return {0x7A, 0x57};
    case SDL_SCANCODE_F12:
        return {0x7B, 0x58};
    case SDL_SCANCODE_PRINTSCREEN:
        return {0x2C, 0x37, true};
    case SDL_SCANCODE_SCROLLLOCK:
        return {0x91, 0x46};
    case SDL_SCANCODE_PAUSE:
        return {0x13, 0x45};
    case SDL_SCANCODE_INSERT:
        return {0x2D, 0x52, true};
    case SDL_SCANCODE_HOME:
        return {0x24, 0x47, true};
    case SDL_SCANCODE_PAGEUP:
        return {0x21, 0x49, true};
    case SDL_SCANCODE_DELETE:
        return {0x2E, 0x53, true};
    case SDL_SCANCODE_END:
        return {0x23, 0x4F, true};
    case SDL_SCANCODE_PAGEDOWN:
        return {0x22, 0x51, true};
    case SDL_SCANCODE_RIGHT:
        return {0x27, 0x4D, true};
    case SDL_SCANCODE_LEFT:
        return {0x25, 0x4B, true};
    case SDL_SCANCODE_DOWN:
        return {0x28, 0x50, true};
    case SDL_SCANCODE_UP:
        return {0x26, 0x48, true};
    case SDL_SCANCODE_NUMLOCKCLEAR:
        return {0x90, 0x45, true};
    case SDL_SCANCODE_KP_DIVIDE:
        return {0x6F, 0x35, true};
    case SDL_SCANCODE_KP_MULTIPLY:
        return {0x6A, 0x37};
    case SDL_SCANCODE_KP_MINUS:
        return {0x6D, 0x4A};
    case SDL_SCANCODE_KP_PLUS:
        return {0x6B, 0x4E};
    case SDL_SCANCODE_KP_ENTER:
        return {0x0D, 0x1C, true};
    case SDL_SCANCODE_KP_0:
        return {0x60, 0x52};
    case SDL_SCANCODE_KP_PERIOD:
        return {0x6E, 0x53};
    case SDL_SCANCODE_APPLICATION:
        return {0x5D, 0x5D, true};
    case SDL_SCANCODE_LCTRL:
        return {vk::control, 0x1D};
    case SDL_SCANCODE_LSHIFT:
        return {vk::shift, 0x2A};
    case SDL_SCANCODE_LALT:
        return {vk::menu, 0x38};
    case SDL_SCANCODE_LGUI:
        return {vk::left_windows, 0x5B, true};
    case SDL_SCANCODE_RCTRL:
        return {vk::control, 0x1D, true};
    case SDL_SCANCODE_RSHIFT:
        return {vk::shift, 0x36};
    case SDL_SCANCODE_RALT:
        return {vk::menu, 0x38, true};
    case SDL_SCANCODE_RGUI:
        return {vk::right_windows, 0x5C, true};
    default:
        return {};
    }
}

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
    Rect before = record->client;
    // A fullscreen window covers its output as the layer placed it: what SDL reports while it
    // switches (under a fake desktop, for a display of its own) does not move it.
    bool placed_by_layer = record->fullscreen;
    switch (event.event) {
    case SDL_WINDOWEVENT_MOVED:
        if (placed_by_layer)
            break;
        if (event.data1 != before.left || event.data2 != before.top) {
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
        set_foreground_window(handle);
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        if (layer.foreground == handle) {
            layer.foreground = no_window;
            WindowHandle lost = layer.focus;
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
    WindowHandle target = keyboard_target();
    if (code.virtual_key == 0 || target == no_window)
        return;
    bool down = event.type == SDL_KEYDOWN;
    bool is_alt = code.virtual_key == vk::menu;
    // Releasing Alt clears its modifier bit before the event; the release still is a system key.
    bool alt = (event.keysym.mod & KMOD_ALT) || is_alt;
    bool control = event.keysym.mod & KMOD_CTRL;
    bool system = (alt && !control) || code.virtual_key == vk::f10;
    uint32_t id = down ? (system ? msg::sys_key_down : msg::key_down)
                       : (system ? msg::sys_key_up : msg::key_up);
    int64_t second = make_key_param(1, code.scan_code, code.extended, alt && !control,
                                    down ? event.repeat != 0 : true, !down);
    post_message(target, id, code.virtual_key, second);
}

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
    state().cursor_position = {client.left + x, client.top + y};
    return window_at(record->handle, {x, y}, local);
}

void motion_event(const SDL_MouseMotionEvent& event) {
    Point local;
    WindowHandle target = mouse_target(event.windowID, event.x, event.y, local);
    if (target != no_window)
        post_message(target, msg::mouse_move, 0, make_point_param(local.x, local.y));
    for (auto& [handle, record] : state().windows)
        if (record.raw_mouse)
            post_message(handle, msg::input, raw_input_mouse,
                         make_raw_motion_param(event.xrel, event.yrel));
}

void button_event(const SDL_MouseButtonEvent& event) {
    Point local;
    WindowHandle target = mouse_target(event.windowID, event.x, event.y, local);
    const WindowRecord* record = find(target);
    if (!record)
        return;
    bool down = event.type == SDL_MOUSEBUTTONDOWN;
    bool double_click = down && event.clicks >= 2 && event.clicks % 2 == 0 &&
                        (state().classes[record->class_index].style & class_double_clicks);
    uint32_t id = 0;
    uint64_t first = 0;
    switch (event.button) {
    case SDL_BUTTON_LEFT:
        id = msg::left_button_down;
        break;
    case SDL_BUTTON_RIGHT:
        id = msg::right_button_down;
        break;
    case SDL_BUTTON_MIDDLE:
        id = msg::middle_button_down;
        break;
    case SDL_BUTTON_X1:
        id = msg::x_button_down;
        first = make_word_pair(0, x_button_1);
        break;
    case SDL_BUTTON_X2:
        id = msg::x_button_down;
        first = make_word_pair(0, x_button_2);
        break;
    default:
        return;
    }
    // Each button's messages come as down, up, double click, in that order of numbers.
    id += down ? (double_click ? 2 : 0) : 1;
    post_message(target, id, first, make_point_param(local.x, local.y));
}

void wheel_event(const SDL_MouseWheelEvent& event) {
    WindowHandle target = keyboard_target();
    if (target == no_window)
        return;
    float sign = event.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
    Point at = state().cursor_position;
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
    finish_text_batch();
}

} // namespace korvalin::window::detail
