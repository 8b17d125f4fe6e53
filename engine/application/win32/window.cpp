/*
 * Runs a native window from creation to destruction and turns its messages into listener calls.
 * create or create_child makes the handle, and show then stores the object in the window's user
 * data, where window_proc finds it again. Each pump_messages call settles active_ before it
 * dispatches the queue, so the mouse handlers act on the focus state of that pump. Input goes out
 * through listeners_ and size changes through resize_listener_, while a close message only sets
 * closing_. Input-method calls pass to the text store, with empty answers when there is none.
 */
#include "application/win32/window.h"

#include "application/win32/system_keys.h"
#include "platform/input/wintab.h"
#include "platform/window/input_method.h"
#include "platform/window/message_box.h"

namespace korvalin {

namespace msg = window::msg;

namespace {

bool classes_registered = false;

void register_window_classes(window::CursorHandle arrow) {
    if (classes_registered)
        return;
    // Both classes share one procedure, which tells windows apart by their user data. Without
    // class_double_clicks the system would send a second plain press and the double-click cases in
    // handle_message would not run.
    for (const char* name : {Window::main_class, Window::child_class})
        window::register_class({name, &Window::window_proc, window::class_double_clicks, arrow});
    classes_registered = true;
}

constexpr f32 notches_per_wheel_unit = 0.008333334f; // 1 / 120

// The wheel travel is a signed 16-bit value in the high word, so it must pass through i16 before
// it becomes a float: 0xFF88 is 65416 unsigned but -120 signed, which gives about -1 notch.
f32 wheel_notches(u64 first) {
    return f32(i16(u16(window::high_word(first)))) * notches_per_wheel_unit;
}

// Lives as long as the process because ime_candidates returns a reference and needs something to
// refer to when there is no store.
const ImeCandidates no_candidates{};

} // namespace

Window::Window(Allocator& allocator, bool main, bool visible, bool own_messages_only)
    : allocator_(allocator), main_(main), own_messages_only_(own_messages_only),
      default_cursor_(window::load_arrow_cursor()), visible_(visible), listeners_(allocator) {
    register_window_classes(default_cursor_);
    if (main_)
        allow_accessibility_shortcut_keys(false);
    text_store_ =
        make_object<ImeTextStore>(allocator_, allocator_, window::input_method_framework());
}

// The text store goes first, while the window it may be bound to still exists. The user data is
// cleared before destroy_window, since that call sends messages synchronously: window_proc then
// finds null and leaves them to the default procedure instead of entering a half-destroyed object.
Window::~Window() {
    delete_object(allocator_, text_store_);
    text_store_ = nullptr;
    if (handle_ != window::no_window) {
        window::set_user_data(handle_, nullptr);
        if (main_)
            window::register_raw_mouse(handle_, false);
        window::destroy_window(handle_);
        handle_ = window::no_window;
    }
    if (main_)
        allow_accessibility_shortcut_keys(true);
}

void Window::create(const char* title, i32 x, i32 y, i32 width, i32 height, u32 style) {
    // Centred by signed halving: a window larger than the desktop overhangs both edges equally.
    if (x == -1)
        x = (window::system_metric(window::SystemMetric::screen_width) - width) / 2;
    // Each axis is centred on its own when it is -1, so -1 cannot be used as a real position. With
    // a desktop 1080 high, a height of 720 gives y = 180 and a height of 1200 gives y = -60.
    if (y == -1)
        y = (window::system_metric(window::SystemMetric::screen_height) - height) / 2;
    x_ = x;
    y_ = y;
    width_ = width;
    height_ = height;
    if (style == 0)
        style = window::style::overlapped_window;
    // width and height mean the client area; the frame is the larger rectangle around it. The
    // default style has to be filled in before this, because the style decides how much border is
    // added.
    window::Rect frame = window::adjust_window_rect({x, y, x + width, y + height}, style);
    handle_ = window::create_window(main_class, title, style, frame.left, frame.top, frame.width(),
                                    frame.height(), window::no_window);
    if (handle_ == window::no_window)
        return;
    show();
}

// Covers the parent's client area from its top left corner. The size is not recorded here:
// pump_messages compares width_ and height_ with the parent's area and brings them into line.
void Window::create_child(window::WindowHandle parent) {
    x_ = 0;
    y_ = 0;
    parent_ = parent;
    window::Rect area = window::client_rect(parent);
    handle_ = window::create_window(child_class, "child", window::style::child, 0, 0, area.width(),
                                    area.height(), parent);
    if (handle_ == window::no_window)
        return;
    show();
}

void Window::show() {
    // Must come before the calls below: focusing and showing send messages at once, and
    // window_proc can hand them to this object only when the user data is set.
    window::set_user_data(handle_, this);
    if (visible_) {
        window::set_focus(handle_);
        window::show_window(handle_, window::ShowCommand::show);
        window::update_window(handle_);
    }
    if (main_)
        window::register_raw_mouse(handle_, true);
    input::wintab_open(handle_);
    // A new window starts with the input method off; set_ime_enabled(true) has to be called before
    // text can be composed in it.
    set_ime_enabled(false);
}

void Window::pump_messages() {
    bool focus = window::focus_window() == handle_;
    bool active = false;
    if (mouse_focus_) {
        window::WindowHandle foreground = window::foreground_window();
        // The foreground window is a top-level one, so a child finds it among its ancestors. The
        // window counts as active only if that match is found, it holds the keyboard focus and
        // mouse_focus_ is set.
        for (window::WindowHandle h = handle_; h != window::no_window; h = window::parent_of(h)) {
            if (h == foreground) {
                active = focus;
                break;
            }
        }
    }
    window::Rect client = window::client_rect(handle_);
    window::Point origin = window::client_to_screen(handle_, {0, 0});
    window::Rect screen = {origin.x, origin.y, origin.x + client.width(),
                           origin.y + client.height()};
    if (active) {
        // Applied again on every active pump, so the clip area follows a window that has moved or
        // changed size; null lifts the restriction.
        window::clip_cursor(clip_cursor_ ? &screen : nullptr);
        // show_cursor moves a counter and the cursor shows while it is zero or more, so it is
        // called only on a difference. If hiding takes the counter from 1 to 0, cursor_visible_
        // stays true and the next pump lowers it again.
        if (show_cursor_ != cursor_visible_)
            cursor_visible_ = window::show_cursor(show_cursor_) >= 0;
    } else {
        // Only a hidden cursor is shown: raising the counter every frame would leave it so far
        // above zero that hiding it again took as many frames as the window was inactive.
        if (!window::cursor_showing())
            while (window::show_cursor(true) < 0) {
            }
        cursor_visible_ = true;
    }
    // Set before the queue is drained, because the mouse handlers and window_proc test it for each
    // message dispatched below.
    active_ = active;

    window::Message message;
    window::WindowHandle filter = own_messages_only_ ? handle_ : window::no_window;
    while (window::peek_message(message, filter, true))
        window::dispatch_message(message);

    if (parent_ != window::no_window) {
        // A child whose parent is gone marks itself as closing and stops here, before the parent's
        // handle is used again.
        if (!window::is_window(parent_)) {
            closing_ = true;
            return;
        }
        window::Rect area = window::client_rect(parent_);
        if (area.width() != width_ || area.height() != height_) {
            // Recorded before the move is requested, so the next pump sees no difference and does
            // not ask again while the parent keeps its size.
            width_ = area.width();
            height_ = area.height();
            window::set_window_pos(handle_, x_, y_, width_, height_, window::swp::async_window_pos);
        }
    }
}

void Window::set_size_centered(i32 width, i32 height, const window::Rect* area, bool borderless) {
    window::Rect bounds =
        area ? *area
             : window::Rect{0, 0, window::system_metric(window::SystemMetric::screen_width),
                            window::system_metric(window::SystemMetric::screen_height)};
    width_ = width;
    height_ = height;
    // The absolute value keeps the extent positive for an area whose edges are given in reverse
    // order.
    i32 area_width = bounds.width() < 0 ? -bounds.width() : bounds.width();
    i32 area_height = bounds.height() < 0 ? -bounds.height() : bounds.height();
    x_ = bounds.left + (area_width - width) / 2;
    y_ = bounds.top + (area_height - height) / 2;
    window::Rect frame = window::adjust_window_rect({x_, y_, x_ + width, y_ + height},
                                                    window::window_style(handle_));
    // Slides the frame down without changing its height, so the title bar stays inside the area.
    // For a client area as high as the screen, y_ is 0 and a frame top of -31 becomes 0, with the
    // bottom moved down by 31.
    if (frame.top < bounds.top) {
        frame.bottom += bounds.top - frame.top;
        frame.top = bounds.top;
    }
    window::set_window_pos(handle_, frame.left, frame.top, frame.width(), frame.height(),
                           window::swp::no_z_order | window::swp::show_window);
    i32 dx = 0, dy = 0;
    if (!borderless) {
        dx = window::system_metric(window::SystemMetric::padded_border) +
             window::system_metric(window::SystemMetric::size_frame);
        dy = window::system_metric(window::SystemMetric::caption_height);
    }
    // Reads back what the system really granted, which can differ from the request. The client
    // origin is the outer corner plus the border, and on the y axis the caption too: with a border
    // of 8 and a caption of 23, a window at 100, 100 gets x_ = 108 and y_ = 131.
    window::Rect placed = window::window_rect(handle_);
    x_ = placed.left + dx;
    y_ = placed.top + dy + dx;
    window::Rect client = window::client_rect(handle_);
    width_ = client.width();
    height_ = client.height();
}

void Window::set_display(bool borderless, i32 width, i32 height) {
    if (parent_ != window::no_window)
        return;
    // The style has to change first, since set_size_centered reads it back from the window to work
    // out the frame.
    window::set_window_style(handle_, borderless ? window::style::popup_window
                                                 : window::style::overlapped_window);
    set_size_centered(width, height, nullptr, borderless);
}

void Window::take_focus() {
    mouse_focus_ = true;
    set_focus();
}

void Window::set_title(const char* title) {
    window::set_title(handle_, title);
}

void Window::set_focus() {
    window::set_focus(handle_);
}

bool Window::has_focus() const {
    // Without the handle test, a window that was never created would seem focused whenever no
    // window has the focus, as both sides would be no_window.
    return handle_ != window::no_window && window::focus_window() == handle_;
}

void Window::minimize() {
    window::show_window(handle_, window::ShowCommand::minimize);
}

// Releasing takes effect at once, while clipping waits for the next pump that finds the window
// active.
void Window::set_clip_cursor(bool clip) {
    clip_cursor_ = clip;
    if (!clip)
        window::clip_cursor(nullptr);
}

void Window::set_cursor(window::CursorHandle cursor) {
    custom_cursor_ = cursor;
    // Posted rather than applied here, so the change goes through the set_cursor case when the
    // queue is next dispatched. A null cursor brings back the default arrow.
    window::post_message(handle_, msg::set_cursor, handle_, window::hit::client);
}

namespace {

// A script's coordinate kept within [0, limit] before it becomes an integer: a huge value would
// overflow the conversion, and NaN compares false everywhere (it counts as 0).
i32 clamped_pixel(f32 value, i32 limit) {
    if (!(value > 0.0f))
        return 0;
    return value >= f32(limit) ? limit : i32(value);
}

} // namespace

void Window::set_cursor_position(const Vector3& position) {
    i32 x = clamped_pixel(position.x, width_);
    i32 y = clamped_pixel(position.y, height_);
    // The given y runs upward from the bottom edge and client rows run downward, hence the flip:
    // with a height of 720, y = 100 becomes row 620.
    window::Point point = window::client_to_screen(handle_, {x, height_ - y});
    window::set_cursor_position(point.x, point.y);
}

void Window::set_resizable(bool resizable) {
    if (!main_)
        return;
    resizable_ = resizable;
    window::allow_frame_resize(handle_, resizable);
}

void Window::set_ime_enabled(bool enabled) {
    window::set_input_context_enabled(handle_, enabled);
    if (!text_store_)
        return;
    if (enabled)
        text_store_->enable(handle_);
    else
        text_store_->disable(handle_);
}

const ImeCandidates& Window::ime_candidates() const {
    return text_store_ ? text_store_->candidates() : no_candidates;
}

window::TextView Window::ime_string(u32 kind) const {
    return text_store_ ? text_store_->string(kind) : window::TextView{};
}

bool Window::has_ime_result() const {
    return text_store_ && text_store_->has_result();
}

bool Window::pop_ime_result(window::TextView& out) {
    // Cleared first, so the caller gets an empty view, not an old one, whenever the answer is
    // false.
    out = {};
    return text_store_ && text_store_->pop_result(out);
}

bool Window::is_ime_composing() const {
    return text_store_ && text_store_->composing();
}

i64 Window::window_proc(window::WindowHandle handle, u32 message, u64 first, i64 second) {
    Window* self = static_cast<Window*>(window::user_data(handle));
    // The pointer is null before show has stored it and again during destruction. Once closing_ is
    // set, messages take the default path too, so listeners hear nothing more.
    if (!self || self->closing_)
        return window::default_window_procedure(handle, message, first, second);
    // A child made by create_child starts at the parent's client origin, so client coordinates in
    // the message mean the same point in the parent and can be forwarded unchanged.
    if (!self->active_ && self->parent_ != window::no_window && message >= msg::first_mouse &&
        message <= msg::last_mouse) {
        // An inactive child leaves the mouse to its parent.
        if (window::WindowHandle parent = window::parent_of(handle))
            window::post_message(parent, message, first, second);
        return 0;
    }
    return self->handle_message(message, first, second);
}

i64 Window::handle_message(u32 message, u64 first, i64 second) {
    switch (message) {
    case msg::move:
        x_ = window::point_param_x(second);
        y_ = window::point_param_y(second);
        return 0;
    case msg::size:
        // While the user drags the frame only the latest size is kept; exit_size_move reports it
        // once, which spares the resize listener every step in between.
        if (in_size_move_) {
            pending_width_ = window::point_param_x(second);
            pending_height_ = window::point_param_y(second);
        } else {
            resized(window::point_param_x(second), window::point_param_y(second));
        }
        return 0;
    case msg::activate: {
        u32 state = window::low_word(first);
        listeners_.activation.call(state == window::activation::active ||
                                   state == window::activation::click_active);
        return window::default_window_procedure(handle_, message, first, second);
    }
    case msg::set_focus:
        listeners_.focus.call();
        return 0;
    case msg::paint:
    case msg::sync_paint:
        return 0;
    case msg::close:
        closing_ = true;
        return 0;
    case msg::set_cursor: {
        window::CursorHandle cursor = custom_cursor_ ? custom_cursor_ : default_cursor_;
        window::set_cursor(cursor);
        // The class cursor is changed as well, because the system puts that one back when the
        // mouse moves.
        window::set_class_cursor(handle_, cursor);
        return 0;
    }
    case msg::nc_hit_test: {
        i64 hit = window::default_window_procedure(handle_, message, first, second);
        bool sizing = (hit >= window::hit::left && hit <= window::hit::bottom_right) ||
                      hit == window::hit::size;
        // With resizing off, a hit on a sizing border is reported as client area, so the system
        // neither shows a resize cursor nor starts a drag there.
        return !resizable_ && sizing ? window::hit::client : hit;
    }
    case msg::input:
        if (first == window::raw_input_mouse && active_) {
            Vector3 motion{f32(window::raw_motion_x(second)), f32(window::raw_motion_y(second)),
                           0.0f};
            // Listeners receive the address of a local, here and for the wheel, so they must copy
            // the values if they need them after the call.
            listeners_.raw_motion.call(&motion);
        }
        return 0;
    case msg::key_down:
        key_down(message, first, second);
        return 0;
    case msg::key_up:
        key_up(message, first, second);
        return 0;
    case msg::character:
        listeners_.character.call(u32(first));
        return 0;
    case msg::sys_key_down:
        // Alt+F4 ends as a close request and is not reported as a key; other keys pressed with Alt
        // go to the listeners like ordinary ones.
        if (first == window::vk::f4)
            closing_ = true;
        else
            key_down(message, first, second);
        return 0;
    case msg::sys_key_up:
        key_up(message, first, second);
        return 0;
    case msg::sys_command:
        // Returning 0 withholds these commands from the default procedure, so a keystroke does not
        // open the window menu and neither the screen saver nor monitor power saving starts from
        // here.
        if ((first == window::sys_command::key_menu && second < 0x10000) ||
            first == window::sys_command::screen_save ||
            first == window::sys_command::monitor_power)
            return 0;
        return window::default_window_procedure(handle_, message, first, second);
    case msg::mouse_move:
        // Rows are flipped so that 0 is the lowest one: with a height of 720, client row 0 is
        // reported as 719 and row 719 as 0.
        if (active_)
            listeners_.cursor_position.call(window::point_param_x(second),
                                            height_ - window::point_param_y(second) - 1);
        return 0;
    case msg::left_button_down:
    case msg::left_button_up:
        button(0, message == msg::left_button_down);
        return 0;
    case msg::right_button_down:
    case msg::right_button_up:
        button(1, message == msg::right_button_down);
        return 0;
    case msg::middle_button_down:
    case msg::middle_button_up:
        button(2, message == msg::middle_button_down);
        return 0;
    case msg::x_button_down:
    case msg::x_button_up:
        button(window::high_word(first) == window::x_button_1 ? 3 : 4,
               message == msg::x_button_down);
        return 0;
    case msg::left_button_double_click:
        double_click(0);
        return 0;
    case msg::right_button_double_click:
        double_click(1);
        return 0;
    case msg::middle_button_double_click:
        double_click(2);
        return 0;
    case msg::x_button_double_click:
        double_click(window::high_word(first) == window::x_button_1 ? 3 : 4);
        return 0;
    case msg::mouse_wheel:
        if (active_) {
            Vector3 notches{0.0f, wheel_notches(first), 0.0f};
            listeners_.wheel.call(&notches);
        }
        return 0;
    case msg::mouse_horizontal_wheel:
        if (active_) {
            Vector3 notches{wheel_notches(first), 0.0f, 0.0f};
            listeners_.wheel.call(&notches);
        }
        return 0;
    case msg::enter_size_move:
        in_size_move_ = true;
        // Starting from the current size means that a drag which only moves the window ends with
        // equal sizes and reports no resize.
        pending_width_ = width_;
        pending_height_ = height_;
        return 0;
    case msg::exit_size_move:
        if (in_size_move_ && (pending_width_ != width_ || pending_height_ != height_))
            resized(pending_width_, pending_height_);
        in_size_move_ = false;
        return 0;
    default:
        return window::default_window_procedure(handle_, message, first, second);
    }
}

// AltGr arrives as a left Control immediately followed by an extended (right) Alt; the Control
// half is not a key the user pressed.
bool Window::altgr_control(u32 message, u64 first) const {
    if (first != window::vk::control)
        return false;
    // Peeks without removing, so the Alt message stays queued and is then handled as a key of its
    // own. Comparing the id pairs a press with a press and a release with a release.
    window::Message next;
    return window::peek_message(next, handle_, false) && next.id == message &&
           next.first == window::vk::menu && window::key_extended(next.second);
}

void Window::key_down(u32 message, u64 first, i64 second) {
    if (altgr_control(message, first))
        return;
    listeners_.key_down.call(u32(first), u16(window::key_repeat(second)),
                             u8(window::key_scan_code(second)), window::key_extended(second),
                             window::key_previous_down(second));
}

void Window::key_up(u32 message, u64 first, i64 second) {
    if (altgr_control(message, first))
        return;
    listeners_.key_up.call(u32(first), u8(window::key_scan_code(second)),
                           window::key_extended(second));
}

void Window::button(u32 number, bool down) {
    if (!active_)
        return;
    if (down)
        listeners_.button_down.call(number);
    else
        listeners_.button_up.call(number);
}

// The system sends this message in place of the second press, so the normal press is reported here
// too, followed by a press and release of the offset number. The physical release still arrives as
// its own message and completes the normal button.
void Window::double_click(u32 number) {
    if (!active_)
        return;
    listeners_.button_down.call(number);
    listeners_.button_down.call(number + double_click_button_offset);
    listeners_.button_up.call(number + double_click_button_offset);
}

void Window::resized(i32 width, i32 height) {
    width_ = width;
    height_ = height;
    // Called after the fields are updated, so a listener that asks the window for its size gets
    // the new one.
    if (resize_listener_)
        resize_listener_->on_window_resized(*this, width_, height_);
}

CloseResult close_window(Array<Window*>& windows, Window* target, Allocator& allocator) {
    for (Window*& listed : windows) {
        if (listed != target)
            continue;
        // The main window is only asked to close and stays in the list, still alive, for its owner
        // to destroy later.
        if (target->is_main()) {
            target->request_close();
            return CloseResult::closing;
        }
        // Taken out of the list before it is deleted, so the list never holds a dead pointer. The
        // loop must end here, as erasing shifts the entries it walks over.
        windows.erase(&listed);
        delete_object(allocator, target);
        return CloseResult::destroyed;
    }
    return CloseResult::not_listed;
}

void present_fatal_error(const char* caption, const char* text) {
    // Has no owner window, so it can be shown before any window exists or after the last one is
    // gone.
    window::message_box(window::no_window, caption, text, window::MessageBoxKind::error);
}

} // namespace korvalin
