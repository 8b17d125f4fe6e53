/*
 * Keeps the tree of windows, their classes and their message queue in one LayerState, and gives
 * each top-level window an SDL window where it can. A message either runs its window procedure at
 * once through send_message or waits in the queue until peek_message, which first reads SDL's
 * events, hands it out for dispatch_message. Window procedures may destroy windows while they run,
 * so code that goes on after sending looks records up again by handle. What other threads need is
 * copied into a map with its own mutex; the rest has no lock and belongs to one thread.
 */
#include "platform/window/window_layer.h"

#include "platform/window/input_method.h"
#include "platform/window/layer_state.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvalin::window {

namespace detail {

LayerState& state() {
    static LayerState layer;
    return layer;
}

// The pointer is good until that window is destroyed. After sending a message, call this again
// instead of keeping the old pointer.
WindowRecord* find(WindowHandle window) {
    auto& windows = state().windows;
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : &it->second;
}

namespace {
// The one piece of the layer other threads read: guarded apart from the rest.
struct PublishedSurfaces {
    std::mutex lock;
    std::unordered_map<WindowHandle, SurfaceState> surfaces;
};
PublishedSurfaces& published() {
    static PublishedSurfaces surfaces;
    return surfaces;
}
} // namespace

void publish_surface(const WindowRecord& record) {
    // A child has no SDL window of its own and so no surface to publish.
    if (record.parent != no_window)
        return;
    SurfaceState surface;
    // A window that could only be made without Vulkan is published with a null pointer, though its
    // size and visibility are still reported.
    surface.sdl_window = record.vulkan ? record.native : nullptr;
    surface.width = record.client.width();
    surface.height = record.client.height();
    surface.hidden = !record.visible || record.minimized;
    PublishedSurfaces& all = published();
    // The lock covers only the copy into the map, which keeps readers' waits short.
    std::lock_guard guard(all.lock);
    all.surfaces[record.handle] = surface;
}

void unpublish_surface(WindowHandle window) {
    PublishedSurfaces& all = published();
    std::lock_guard guard(all.lock);
    all.surfaces.erase(window);
}

// Starts SDL video on the first call and remembers the outcome, failure included, until shutdown
// resets it. Later calls cost only a flag test.
bool video() {
    LayerState& layer = state();
    if (!layer.video_tried) {
        layer.video_tried = true;
        layer.video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
        bool dummy_chosen = chosen && std::strcmp(chosen, "dummy") == 0;
        // A caller who chose the dummy driver wants to run headless, so the display is not
        // examined and no message is printed.
        if (!dummy_chosen) {
            // Without an X server or a Wayland compositor SDL either fails or, unasked, falls
            // back to its off-screen driver, whose display has modes of no size (a window of
            // 1 x 1 that nothing shows) and no Vulkan windows. The program runs headless
            // instead, as SDL's dummy driver makes it, and says so.
            std::string reason;
            SDL_Rect bounds{};
            const char* current = layer.video ? SDL_GetCurrentVideoDriver() : "";
            if (!layer.video)
                reason = SDL_GetError();
            else if (!chosen && std::strcmp(current, "offscreen") == 0)
                reason = "no display; SDL chose its off-screen driver";
            else if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDisplayBounds(0, &bounds) != 0 ||
                     bounds.w <= 0 || bounds.h <= 0)
                reason = std::string("SDL's \"") + current + "\" video driver has no display";
            if (!reason.empty()) {
                // SDL counts its initialisations. Without this call the next one would only raise
                // the count and keep the unusable driver.
                if (layer.video)
                    SDL_QuitSubSystem(SDL_INIT_VIDEO);
                std::fprintf(stderr,
                             "No window can be opened (%s): running headless, as with "
                             "SDL_VIDEODRIVER=dummy.\n",
                             reason.c_str());
                // The last argument replaces an earlier choice of driver. The setting stays in the
                // process, so a video() call after shutdown goes straight to the dummy driver and
                // prints nothing.
                SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
                layer.video = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
            }
        }
        // Asks SDL for the driver in use, which covers both a dummy driver chosen from outside and
        // the fallback above. create_window reads the flag to skip Vulkan windows.
        const char* driver = layer.video ? SDL_GetCurrentVideoDriver() : nullptr;
        layer.dummy_video = driver && std::strcmp(driver, "dummy") == 0;
    }
    return layer.video;
}

// A child's rectangle is relative to its parent's client area, so the parents' origins are added
// up recursively. A child {10, 20, 60, 70} in a parent whose client area starts at (100, 50) lies
// at {110, 70, 160, 120} on the screen.
Rect screen_client(const WindowRecord& record) {
    if (record.parent == no_window)
        return record.client;
    Rect rect = record.client;
    if (const WindowRecord* parent = find(record.parent)) {
        Rect origin = screen_client(*parent);
        rect.left += origin.left;
        rect.right += origin.left;
        rect.top += origin.top;
        rect.bottom += origin.top;
    }
    return rect;
}

// Climbs until a window has no parent. An unknown handle gives no_window.
WindowHandle top_level(WindowHandle window) {
    const WindowRecord* record = find(window);
    while (record && record->parent != no_window) {
        window = record->parent;
        record = find(window);
    }
    return record ? window : no_window;
}

// Frame metrics of a desktop at 96 dots per inch.
constexpr int32_t caption_height = 23;
constexpr int32_t size_frame = 4;
constexpr int32_t padded_border = 4;

// The four fields are thicknesses, not a position. A thick frame with a caption gives 4 + 4 = 8 on
// each side and 8 + 23 = 31 at the top. Children have no frame, so their outer and client
// rectangles are the same.
Rect frame_insets(uint32_t window_style) {
    if (window_style & style::child)
        return {};
    int32_t edge = 0;
    if (window_style & style::thick_frame)
        edge = size_frame + padded_border;
    else if (window_style & (style::border | style::dialog_frame))
        edge = 1;
    int32_t top = edge;
    // All bits of the caption style must be set; one of them alone does not make a caption.
    if ((window_style & style::caption) == style::caption)
        top += caption_height;
    return {edge, top, edge, edge};
}

// Call this after record->client has its new value, with the old rectangle in before. It publishes
// the surface first, then sends the move and the size message, each only if that part changed.
void notify_geometry(WindowHandle window, const Rect& before) {
    const WindowRecord* record = find(window);
    if (!record)
        return;
    publish_surface(*record);
    // A copy, since the move handler may destroy the record or change it. The size message reports
    // this rectangle either way.
    Rect after = record->client;
    if (after.left != before.left || after.top != before.top)
        send_message(window, msg::move, 0, make_point_param(after.left, after.top));
    // The move handler may have destroyed the window.
    record = find(window);
    if (record && (after.width() != before.width() || after.height() != before.height()))
        send_message(window, msg::size, size_restored,
                     int64_t(make_word_pair(uint32_t(after.width()), uint32_t(after.height()))));
}

namespace {

// A window counts as its own descendant. destroy_window relies on that to include the window it
// was given, and peek_message to match the filter window itself.
bool is_descendant(WindowHandle window, WindowHandle ancestor) {
    const WindowRecord* record = find(window);
    while (record) {
        if (window == ancestor)
            return true;
        window = record->parent;
        record = find(window);
    }
    return false;
}

// The pointer leads into a vector that register_class may reallocate, so it is for immediate use;
// window records keep an index instead.
const ClassRecord* find_class(const char* name) {
    for (const ClassRecord& entry : state().classes)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

void apply_native_geometry(WindowRecord& record) {
    if (!record.native)
        return;
    SDL_SetWindowPosition(record.native, record.client.left, record.client.top);
    // A record may hold an empty client area, but SDL is asked for at least 1 x 1.
    SDL_SetWindowSize(record.native, std::max(1, record.client.width()),
                      std::max(1, record.client.height()));
}

// Takes a screen point and narrows it down: the client area first, then anything outside the
// frame, then the parts of the frame.
int64_t hit_test(const WindowRecord& record, Point point) {
    Rect client = screen_client(record);
    if (point.x >= client.left && point.x < client.right && point.y >= client.top &&
        point.y < client.bottom)
        return hit::client;
    Rect frame = adjust_window_rect(client, record.style);
    if (point.x < frame.left || point.x >= frame.right || point.y < frame.top ||
        point.y >= frame.bottom)
        return hit::nowhere;
    // Without a thick frame there are no sizing edges. With an edge of 1 and a caption the top
    // inset is 24: for a client area starting at row 100 the frame starts at row 76, which is
    // border, and rows 77 to 99 are caption.
    if (!(record.style & style::thick_frame))
        return point.y < client.top && point.y >= frame.top + frame_insets(record.style).left
                   ? hit::caption
                   : hit::border;
    int32_t edge = size_frame + padded_border;
    bool left = point.x < frame.left + edge, right = point.x >= frame.right - edge;
    bool top = point.y < frame.top + edge, bottom = point.y >= frame.bottom - edge;
    // Top and bottom come before the plain sides so that corners win: a point 3 pixels from the
    // left and 5 from the top is within the 8-pixel edge both ways and gives top_left.
    if (top)
        return left ? hit::top_left : right ? hit::top_right : hit::top;
    if (bottom)
        return left ? hit::bottom_left : right ? hit::bottom_right : hit::bottom;
    if (left)
        return hit::left;
    if (right)
        return hit::right;
    return hit::caption;
}

} // namespace

} // namespace detail

using namespace detail;

bool register_class(const WindowClass& description) {
    // Names are unique: a second registration under the same name fails and leaves the first in
    // place.
    if (!description.name || !description.procedure || find_class(description.name))
        return false;
    state().classes.push_back(
        {description.name, description.procedure, description.style, description.cursor});
    return true;
}

// For a top-level window the position and size describe the outer frame in screen pixels; for a
// child they describe its client area inside the parent's. No message is sent during creation. If
// SDL cannot make a window, the record exists all the same, without a native one.
WindowHandle create_window(const char* class_name, const char* title, uint32_t window_style,
                           int32_t x, int32_t y, int32_t width, int32_t height,
                           WindowHandle parent) {
    const ClassRecord* window_class = class_name ? find_class(class_name) : nullptr;
    if (!window_class)
        return no_window;
    bool child = window_style & style::child;
    if (child && !find(parent))
        return no_window;
    LayerState& layer = state();
    WindowRecord record;
    record.handle = layer.next_handle++;
    record.class_index = size_t(window_class - layer.classes.data());
    // A parent given without the child style is ignored, and the window becomes top-level.
    record.parent = child ? parent : no_window;
    record.style = window_style;
    record.title = title ? title : "";
    if (child) {
        record.client = {x, y, x + width, y + height};
    } else {
        Rect in = frame_insets(window_style);
        // An 800 x 600 window at (100, 100) with a thick frame and a caption gets the client area
        // {108, 131, 892, 692}.
        record.client = {x + in.left, y + in.top, x + width - in.right, y + height - in.bottom};
        if (video()) {
            // Stays hidden until show_window shows it.
            uint32_t flags = SDL_WINDOW_HIDDEN;
            if ((window_style & style::caption) != style::caption)
                flags |= SDL_WINDOW_BORDERLESS;
            if (window_style & style::thick_frame)
                flags |= SDL_WINDOW_RESIZABLE;
            auto make = [&](uint32_t with) {
                return SDL_CreateWindow(record.title.c_str(), record.client.left, record.client.top,
                                        std::max(1, record.client.width()),
                                        std::max(1, record.client.height()), with);
            };
            // Real windows are drawn into with Vulkan; SDL's dummy driver refuses such windows,
            // and so may a desktop without a Vulkan loader: those get a plain window.
            if (!layer.dummy_video) {
                record.native = make(flags | SDL_WINDOW_VULKAN);
                record.vulkan = record.native != nullptr;
            }
            if (!record.native)
                record.native = make(flags);
            if (record.native)
                record.native_id = SDL_GetWindowID(record.native);
        }
    }
    // Taken out before the record is moved into the map.
    WindowHandle handle = record.handle;
    publish_surface(layer.windows.emplace(handle, std::move(record)).first->second);
    return handle;
}

bool destroy_window(WindowHandle window) {
    LayerState& layer = state();
    if (!find(window))
        return false;
    // The handles are collected first, because erasing during the walk would invalidate its
    // iterator.
    std::vector<WindowHandle> doomed;
    for (auto& [handle, record] : layer.windows)
        if (is_descendant(handle, window))
            doomed.push_back(handle);
    // Children before their parents, so that a parent is still there while a child goes.
    std::sort(doomed.rbegin(), doomed.rend());
    // Handles only grow and a child needs a living parent at its creation, so a child's handle is
    // higher than its parent's and descending order does the job.
    for (WindowHandle handle : doomed) {
        WindowRecord* record = find(handle);
        // Focus and foreground are dropped silently: windows being destroyed get no kill_focus or
        // activate message.
        if (layer.focus == handle)
            layer.focus = no_window;
        if (layer.foreground == handle)
            layer.foreground = no_window;
        input_method_window_destroyed(handle);
        // Withdrawn before SDL destroys the window, so that surface_state stops giving out the
        // pointer first.
        unpublish_surface(handle);
        if (record->native)
            SDL_DestroyWindow(record->native);
        layer.windows.erase(handle);
        // Messages still waiting for the window go with it, so peek_message does not return one
        // for a dead handle.
        std::erase_if(layer.queue, [handle](const QueuedMessage& queued) {
            if (queued.message.window != handle)
                return false;
            take_key_change(queued); // the key moved all the same
            return true;
        });
    }
    return true;
}

bool is_window(WindowHandle window) {
    return find(window) != nullptr;
}

WindowHandle parent_of(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? record->parent : no_window;
}

void set_user_data(WindowHandle window, void* data) {
    if (WindowRecord* record = find(window))
        record->user_data = data;
}

void* user_data(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? record->user_data : nullptr;
}

bool set_title(WindowHandle window, const char* title_utf8) {
    WindowRecord* record = find(window);
    if (!record)
        return false;
    record->title = title_utf8 ? title_utf8 : "";
    if (record->native)
        SDL_SetWindowTitle(record->native, record->title.c_str());
    return true;
}

std::string title(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? record->title : std::string();
}

// Returns whether the window was visible before, not whether the call worked. A minimized window
// still counts as visible, but its surface is published as hidden.
bool show_window(WindowHandle window, ShowCommand command) {
    WindowRecord* record = find(window);
    if (!record)
        return false;
    bool was_visible = record->visible;
    record->visible = true;
    record->minimized = command == ShowCommand::minimize;
    if (record->native) {
        if (command == ShowCommand::minimize)
            SDL_MinimizeWindow(record->native);
        else
            SDL_ShowWindow(record->native);
    }
    publish_surface(*record);
    return was_visible;
}

bool is_visible(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record && record->visible;
}

bool is_minimized(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record && record->minimized;
}

void update_window(WindowHandle window) {
    // Runs the paint handler at once, ahead of anything queued, and skips windows that are not
    // visible.
    if (is_visible(window))
        send_message(window, msg::paint, 0, 0);
}

bool set_foreground_window(WindowHandle window) {
    LayerState& layer = state();
    // A child stands for its top-level window, as only those come to the foreground.
    WindowHandle top = top_level(window);
    if (top == no_window)
        return false;
    if (layer.foreground == top)
        return true;
    WindowHandle old = layer.foreground;
    // Set before any message goes out: when the activate handler calls set_focus, which calls this
    // function again, the test above ends the inner call at once.
    layer.foreground = top;
    // The keyboard focus is taken away only if it lies within the window that loses the
    // foreground.
    if (layer.focus != no_window && is_descendant(layer.focus, old)) {
        WindowHandle lost = layer.focus;
        layer.focus = no_window;
        send_message(lost, msg::kill_focus, 0, 0);
    }
    if (find(old))
        send_message(old, msg::activate, activation::inactive, int64_t(top));
    // The handlers called above may have destroyed the new window, hence the fresh lookup.
    if (WindowRecord* record = find(top)) {
        if (record->native)
            SDL_RaiseWindow(record->native);
        send_message(top, msg::activate, activation::active, int64_t(old));
    }
    return true;
}

// Returns the window that had the focus on entry, or no_window if the given window does not exist.
// Passing no_window just removes the focus.
WindowHandle set_focus(WindowHandle window) {
    LayerState& layer = state();
    WindowHandle previous = layer.focus;
    if (window != no_window) {
        if (!find(window))
            return no_window;
        // Bringing the window forward sends activate, whose default handling may already set the
        // focus there. The comparison below then finds nothing left to do, and set_focus is not
        // sent twice.
        set_foreground_window(window);
        if (!find(window))
            return previous;
    }
    if (layer.focus == window)
        return previous;
    // Read again, since activation may have moved the focus away from previous.
    WindowHandle lost = layer.focus;
    layer.focus = window;
    if (find(lost))
        send_message(lost, msg::kill_focus, window, 0);
    // The kill_focus handler may have destroyed the window or moved the focus, so the window is
    // looked up once more.
    if (window != no_window && find(window))
        send_message(window, msg::set_focus, lost, 0);
    return previous;
}

WindowHandle focus_window() {
    return state().focus;
}
WindowHandle foreground_window() {
    return state().foreground;
}

Rect client_rect(WindowHandle window) {
    const WindowRecord* record = find(window);
    if (!record)
        return {};
    return {0, 0, record->client.width(), record->client.height()};
}

Rect window_rect(WindowHandle window) {
    const WindowRecord* record = find(window);
    if (!record)
        return {};
    // The outer rectangle is not stored: it is worked out each time from the client area and the
    // current style.
    return adjust_window_rect(screen_client(*record), record->style);
}

Point client_to_screen(WindowHandle window, Point point) {
    const WindowRecord* record = find(window);
    if (!record)
        return point;
    Rect client = screen_client(*record);
    return {point.x + client.left, point.y + client.top};
}

uint32_t window_style(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record ? record->style : 0;
}

// The client area keeps its place and size, so a change of caption or border makes the outer frame
// grow or shrink around it. No message is sent.
bool set_window_style(WindowHandle window, uint32_t window_style) {
    WindowRecord* record = find(window);
    if (!record)
        return false;
    // A window stays a child or a top-level window for its whole life.
    record->style = (window_style & ~style::child) | (record->style & style::child);
    if (record->native) {
        SDL_SetWindowBordered(record->native, (window_style & style::caption) == style::caption
                                                  ? SDL_TRUE
                                                  : SDL_FALSE);
        SDL_SetWindowResizable(record->native,
                               (window_style & style::thick_frame) ? SDL_TRUE : SDL_FALSE);
    }
    return true;
}

Rect adjust_window_rect(Rect client, uint32_t window_style) {
    Rect in = frame_insets(window_style);
    return {client.left - in.left, client.top - in.top, client.right + in.right,
            client.bottom + in.bottom};
}

// Position and size refer to the outer frame, and a part excluded by its flag keeps its old value.
// Resizing to 800 x 600 with a thick frame and a caption leaves a client area of 784 x 561.
bool set_window_pos(WindowHandle window, int32_t x, int32_t y, int32_t width, int32_t height,
                    uint32_t flags) {
    WindowRecord* record = find(window);
    if (!record)
        return false;
    Rect before = record->client;
    Rect in = frame_insets(record->style);
    Rect frame = {before.left - in.left, before.top - in.top, before.right + in.right,
                  before.bottom + in.bottom};
    if (!(flags & swp::no_move)) {
        // The right and bottom edges move along, so a move alone keeps the size. The size step
        // below starts from the new corner.
        frame = {x, y, x + frame.width(), y + frame.height()};
    }
    if (!(flags & swp::no_size)) {
        frame.right = frame.left + width;
        frame.bottom = frame.top + height;
    }
    record->client = {frame.left + in.left, frame.top + in.top, frame.right - in.right,
                      frame.bottom - in.bottom};
    // Comes after the new client area is stored, so that the surface published by show_window has
    // the new size. It sends no message, so record is still valid afterwards.
    if (flags & swp::show_window)
        show_window(window, ShowCommand::show);
    apply_native_geometry(*record);
    // Last, because its handlers may destroy the window.
    notify_geometry(window, before);
    return true;
}

// Changes only what SDL lets the user do. The stored style, and with it the frame insets and hit
// test, stays as it was.
void allow_frame_resize(WindowHandle window, bool allow) {
    if (WindowRecord* record = find(window); record && record->native)
        SDL_SetWindowResizable(record->native, allow ? SDL_TRUE : SDL_FALSE);
}

int32_t system_metric(SystemMetric metric) {
    switch (metric) {
    case SystemMetric::screen_width:
    case SystemMetric::screen_height: {
        const DisplayOutput* primary = display_output(0, 0);
        if (!primary)
            return 0;
        return metric == SystemMetric::screen_width ? primary->desktop.width()
                                                    : primary->desktop.height();
    }
    case SystemMetric::caption_height:
        return caption_height;
    case SystemMetric::size_frame:
        return size_frame;
    case SystemMetric::padded_border:
        return padded_border;
    case SystemMetric::swap_buttons:
        return 0;
    }
    return 0;
}

bool post_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second) {
    if (!find(window))
        return false;
    state().queue.push_back({{window, id, first, second}});
    return true;
}

// Runs the procedure on the caller's stack and returns its result. An unknown window gives 0,
// which a handler may return too, so the result does not prove delivery.
int64_t send_message(WindowHandle window, uint32_t id, uint64_t first, int64_t second) {
    const WindowRecord* record = find(window);
    if (!record)
        return 0;
    WindowProcedure procedure = state().classes[record->class_index].procedure;
    return procedure(window, id, first, second);
}

// Returns the oldest message that matches. A filter also lets through messages for the window's
// descendants; no_window lets through all.
bool peek_message(Message& out, WindowHandle filter, bool remove) {
    read_native_events();
    auto& queue = state().queue;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (filter != no_window && !is_descendant(it->message.window, filter))
            continue;
        out = it->message;
        if (remove) {
            // The key state follows the messages as the program reads them, not as SDL delivers
            // them. A peek that leaves the message queued therefore changes no key.
            take_key_change(*it);
            queue.erase(it);
        }
        return true;
    }
    return false;
}

int64_t dispatch_message(const Message& message) {
    return send_message(message.window, message.id, message.first, message.second);
}

// Closing runs in steps: Alt+F4 sends sys_command, that sends close, and close destroys the
// window. Each step goes back through the window's own procedure, which can stop it there.
int64_t default_window_procedure(WindowHandle window, uint32_t id, uint64_t first, int64_t second) {
    WindowRecord* record = find(window);
    if (!record)
        return 0;
    switch (id) {
    case msg::close:
        destroy_window(window);
        return 0;
    case msg::sys_key_down:
        if (first == vk::f4 && key_alt_context(second))
            send_message(window, msg::sys_command, sys_command::close, 0);
        return 0;
    case msg::sys_command:
        // The low four bits of the command are ignored: 0x1233 would count as 0x1230.
        if ((first & 0xFFF0) == sys_command::close)
            send_message(window, msg::close, 0, 0);
        else if ((first & 0xFFF0) == sys_command::minimize)
            show_window(window, ShowCommand::minimize);
        return 0;
    case msg::activate:
        // On activation the window takes the focus unless it is minimized or the focus is already
        // on it or one of its descendants, which then keeps it.
        if (low_word(first) != activation::inactive && !record->minimized &&
            !is_descendant(state().focus, window))
            set_focus(window);
        return 0;
    case msg::set_cursor:
        // The class cursor applies over the client area only. The result 1 says that the cursor
        // was set.
        if (low_word(uint64_t(second)) == uint32_t(hit::client)) {
            set_cursor(state().classes[record->class_index].cursor);
            return 1;
        }
        return 0;
    case msg::nc_hit_test:
        return hit_test(*record, {point_param_x(second), point_param_y(second)});
    default:
        return 0;
    }
}

bool register_raw_mouse(WindowHandle window, bool enable) {
    WindowRecord* record = find(window);
    if (!record)
        return false;
    // motion_event looks at this flag for each window when it hands out raw motion.
    record->raw_mouse = enable;
    return true;
}

// Serves top-level windows only. A window already in the wanted state returns true unchanged, even
// if another output is named.
bool set_fullscreen(WindowHandle window, bool fullscreen, uint32_t adapter, uint32_t output) {
    WindowRecord* record = find(window);
    if (!record || record->parent != no_window)
        return false;
    const DisplayOutput* target = display_output(adapter, output);
    // A missing output matters only on the way in; leaving fullscreen needs none and works after a
    // display has gone.
    if (fullscreen && !target)
        return false;
    if (record->fullscreen == fullscreen)
        return true;
    Rect before = record->client;
    if (fullscreen) {
        // Remembered for the way back, which restores exactly this rectangle.
        record->windowed = record->client;
        record->client = target->desktop;
    } else {
        record->client = record->windowed;
    }
    // While this is set, window_event ignores the positions and sizes that SDL reports. It is up
    // to date before SDL is called, so events read later are judged by the new state.
    record->fullscreen = fullscreen;
    if (record->native) {
        // SDL makes a window fullscreen on the display it stands on: it goes there first.
        if (fullscreen)
            apply_native_geometry(*record);
        SDL_SetWindowFullscreen(record->native, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        if (!fullscreen)
            apply_native_geometry(*record);
    }
    notify_geometry(window, before);
    return true;
}

bool is_fullscreen(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record && record->fullscreen;
}

void set_input_context_enabled(WindowHandle window, bool enabled) {
    WindowRecord* record = find(window);
    if (!record)
        return;
    bool was = record->input_context;
    // Changed before the composition is completed. Only the step from enabled to disabled ends
    // one; repeating a disable does nothing.
    record->input_context = enabled;
    if (was && !enabled)
        if (InputMethodFramework* framework = input_method_framework())
            framework->complete_composition(window);
}

bool input_context_enabled(WindowHandle window) {
    const WindowRecord* record = find(window);
    return record && record->input_context;
}

// Starts SDL video if that has not been tried yet. The dummy driver counts as success.
bool native_windows() {
    return video();
}

// Gives a copy made under the lock, so other threads may call it. For an unknown or child window
// it returns false and leaves out untouched.
bool surface_state(WindowHandle window, SurfaceState& out) {
    PublishedSurfaces& all = published();
    std::lock_guard guard(all.lock);
    auto it = all.surfaces.find(window);
    if (it == all.surfaces.end())
        return false;
    out = it->second;
    return true;
}

void shutdown() {
    LayerState& layer = state();
    // Each round destroys a whole tree from its top-level window down, so the map shrinks until it
    // is empty.
    while (!layer.windows.empty())
        destroy_window(top_level(layer.windows.begin()->first));
    layer.queue.clear();
    layer.async_keys = {};
    layer.keys = {};
    layer.focus = layer.foreground = no_window;
    clip_cursor(nullptr);
    // Cursors are freed while SDL video is still running, as they belong to it.
    if (layer.arrow) {
        SDL_FreeCursor(layer.arrow);
        layer.arrow = nullptr;
    }
    free_native_cursors();
    if (layer.video)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Clears video_tried as well, so that a later create_window starts SDL again. Registered
    // classes and the handle counter are kept, so old handles are not reused.
    layer.video = layer.video_tried = layer.dummy_video = false;
    forget_native_desktop();
}

} // namespace korvalin::window
