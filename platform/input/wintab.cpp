/*
 * Loads the tablet library, resolves its functions into one table and opens a context that maps
 * the tablet onto the whole desktop. wintab_open runs these steps in order: wintab_load fills the
 * table, then wintab_open_context queries the default description, adjusts it and passes it to the
 * open function. The library, table, context and maximum pressure live in one static record, which
 * the accessors read.
 */
#include "platform/input/wintab.h"

#include "platform/os/dynamic_library.h"
#include "platform/window/desktop.h"

#include <climits>
#include <string>

namespace korvalin::input {

// The order must match WintabFunction: name i is resolved into functions[i], and the typed
// accessors of WintabApi index that table by the enum. A swapped pair would call one function
// through the type of another.
const char* const wintab_function_names[wintab_function_count] = {
    "WTOpenA",      "WTInfoA",   "WTGetA",     "WTSetA",          "WTPacket",
    "WTClose",      "WTEnable",  "WTOverlap",  "WTSave",          "WTConfig",
    "WTRestore",    "WTExtSet",  "WTExtGet",   "WTQueueSizeSet",  "WTDataPeek",
    "WTPacketsGet", "WTMgrOpen", "WTMgrClose", "WTMgrDefContext", "WTMgrDefContextEx"};

namespace {

struct Wintab {
    WintabApi api;
    os::DynamicLibrary library = nullptr;
    TabletContext context = nullptr;
    TabletContextRecord record{};
    int32_t max_pressure = 0;
};

Wintab& wintab() {
    static Wintab state;
    return state;
}

// Beside the program, as an installer would put it: a name alone would be looked for in the
// working directory.
std::string library_path() {
    std::string path = os::program_path();
    size_t slash = path.rfind('/');
    // Without a directory there is no path to build, and the empty result makes wintab_load fail
    // without trying a bare name. With one, /opt/game/run becomes /opt/game/Wintab32.dll.
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1) + "Wintab32.dll";
}

// The rectangle that covers every output of the desktop.
window::Rect virtual_screen() {
    // The bounds start inside out, so the first output replaces all four sides. Outputs spanning x
    // -1280 to 0 and 0 to 1920 give left -1280 and right 1920.
    window::Rect bounds{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (const window::DisplayAdapter& adapter : window::desktop().adapters) {
        for (const window::DisplayOutput& output : adapter.outputs) {
            bounds.left = std::min(bounds.left, output.desktop.left);
            bounds.top = std::min(bounds.top, output.desktop.top);
            bounds.right = std::max(bounds.right, output.desktop.right);
            bounds.bottom = std::max(bounds.bottom, output.desktop.bottom);
        }
    }
    // Still inside out means that no output was listed; the screen metrics then give a rectangle
    // at the origin.
    if (bounds.left > bounds.right)
        return {0, 0, window::system_metric(window::SystemMetric::screen_width),
                window::system_metric(window::SystemMetric::screen_height)};
    return bounds;
}

} // namespace

WintabApi& wintab_api() {
    return wintab().api;
}

TabletContext wintab_context() {
    return wintab().context;
}

int32_t wintab_max_pressure() {
    return wintab().max_pressure;
}

bool wintab_load() {
    Wintab& state = wintab();
    if (state.library)
        return true;
    std::string path = library_path();
    state.library = path.empty() ? nullptr : os::load_dynamic_library(path.c_str());
    if (!state.library) {
        wintab_unload();
        return false;
    }
    for (uint32_t i = 0; i < wintab_function_count; ++i) {
        state.api.functions[i] =
            os::dynamic_library_symbol(state.library, wintab_function_names[i]);
        // All or nothing: one missing name drops the library and the entries resolved so far, so a
        // half-filled table is never left behind.
        if (!state.api.functions[i]) {
            wintab_unload();
            return false;
        }
    }
    return true;
}

void wintab_unload() {
    Wintab& state = wintab();
    os::free_dynamic_library(state.library);
    state.library = nullptr;
    state.api = {};
}

TabletContext wintab_open_context(uint64_t window) {
    Wintab& state = wintab();
    WintabInfo info = state.api.info();
    WintabOpen open = state.api.open();
    if (!info || !open)
        return nullptr;
    TabletContextRecord& record = state.record;
    record = {};
    // The query answers the number of bytes it wrote. Any size but that of the whole record means
    // the fields below cannot be relied on.
    if (info(wti_default_system_context, 0, &record) != sizeof record)
        return nullptr;
    record.options |= context_option_messages;
    record.packet_data = packet_fields;
    // The same mask as packet_data, so a change in any reported field produces a packet.
    record.move_mask = packet_fields;
    record.packet_mode = packet_buttons; // buttons as changes, the rest absolute
    record.button_up_mask = record.button_down_mask;

    TabletAxis x{}, y{}, pressure{};
    if (info(wti_devices, device_x, &x) != sizeof x || info(wti_devices, device_y, &y) != sizeof y)
        return nullptr;
    record.input_origin_x = 0;
    record.input_origin_y = 0;
    record.input_extent_x = x.maximum;
    record.input_extent_y = y.maximum;
    if (info(wti_devices, device_normal_pressure, &pressure) != sizeof pressure)
        return nullptr;
    // Stored before the open, so it changes even when the open then answers null.
    state.max_pressure = pressure.maximum;

    // The desktop's y grows downwards, the tablet's upwards.
    window::Rect screen = virtual_screen();
    record.output_origin_x = screen.left;
    record.output_origin_y = screen.top;
    record.output_extent_x = screen.width();
    // The negative extent turns the axis over: a desktop 1080 high gives -1080, counted from its
    // top edge.
    record.output_extent_y = -screen.height();
    return open(window, &record, 0);
}

bool wintab_open(uint64_t window) {
    if (!wintab_load())
        return false;
    wintab().context = wintab_open_context(window);
    return wintab().context != nullptr;
}

} // namespace korvalin::input
