// Stands in for the Wintab pen-tablet interface: its library, loaded at run time, the functions
// resolved from it by name, and the one tablet context the process keeps open on the window
// shown last.
//
// Linux has no tablet library, so wintab_load fails, no context opens and the window's tablet
// messages never come. The function table is the seam: a test fills it with fakes to drive
// wintab_open_context. The library is looked for beside the program, never in the working
// directory, so a file dropped there is not run.
//
// Main thread only (the windows call it while they are shown). Failure: false or a null context;
// nothing is reported and nothing ends the process.
#pragma once

#include <cstdint>

namespace korvalin::input {

using TabletContext = void*;

// The 20 functions, in the order they are resolved.
enum WintabFunction : uint32_t {
    wt_open,
    wt_info,
    wt_get,
    wt_set,
    wt_packet,
    wt_close,
    wt_enable,
    wt_overlap,
    wt_save,
    wt_config,
    wt_restore,
    wt_ext_set,
    wt_ext_get,
    wt_queue_size_set,
    wt_data_peek,
    wt_packets_get,
    wt_mgr_open,
    wt_mgr_close,
    wt_mgr_def_context,
    wt_mgr_def_context_ex,
    wintab_function_count
};

extern const char* const wintab_function_names[wintab_function_count];

// A device axis as the information query gives it: 16 bytes.
struct TabletAxis {
    int32_t minimum;
    int32_t maximum;
    uint32_t units;
    uint32_t resolution; // 16.16 fixed point
};
static_assert(sizeof(TabletAxis) == 16);

// The description a context is opened with: 172 bytes.
struct TabletContextRecord {
    char name[40];
    uint32_t options, status, locks, message_base, device, packet_rate;
    uint32_t packet_data, packet_mode, move_mask;
    uint32_t button_down_mask, button_up_mask;
    int32_t input_origin_x, input_origin_y, input_origin_z;
    int32_t input_extent_x, input_extent_y, input_extent_z;
    int32_t output_origin_x, output_origin_y, output_origin_z;
    int32_t output_extent_x, output_extent_y, output_extent_z;
    uint32_t sensitivity_x, sensitivity_y, sensitivity_z;
    int32_t system_mode;
    int32_t system_origin_x, system_origin_y, system_extent_x, system_extent_y;
    uint32_t system_sensitivity_x, system_sensitivity_y;
};
static_assert(sizeof(TabletContextRecord) == 172);

// Information categories and indices the context needs.
constexpr uint32_t wti_default_system_context = 4;
constexpr uint32_t wti_devices = 100;
constexpr uint32_t device_x = 12;
constexpr uint32_t device_y = 13;
constexpr uint32_t device_normal_pressure = 15;
// The context posts its packets and proximity changes to the window.
constexpr uint32_t context_option_messages = 0x0004;
// Packet fields: buttons, x, y and normal pressure, each 32 bits in that order.
constexpr uint32_t packet_buttons = 0x0040;
constexpr uint32_t packet_x = 0x0080;
constexpr uint32_t packet_y = 0x0100;
constexpr uint32_t packet_normal_pressure = 0x0400;
constexpr uint32_t packet_fields = packet_buttons | packet_x | packet_y | packet_normal_pressure;

struct TabletPacket {
    uint32_t buttons;
    int32_t x;
    int32_t y;
    uint32_t normal_pressure;
};

using WintabInfo = uint32_t (*)(uint32_t category, uint32_t index, void* output);
using WintabOpen = TabletContext (*)(uint64_t window, TabletContextRecord* record, int32_t enable);
using WintabPacket = int32_t (*)(TabletContext context, uint32_t serial, void* packet);
using WintabEnable = int32_t (*)(TabletContext context, int32_t enable);
using WintabOverlap = int32_t (*)(TabletContext context, int32_t to_top);

// The resolved functions; the engine calls those with a type above, and needs all 20 present.
struct WintabApi {
    void* functions[wintab_function_count] = {};

    WintabInfo info() const { return reinterpret_cast<WintabInfo>(functions[wt_info]); }
    WintabOpen open() const { return reinterpret_cast<WintabOpen>(functions[wt_open]); }
    WintabPacket packet() const { return reinterpret_cast<WintabPacket>(functions[wt_packet]); }
    WintabEnable enable() const { return reinterpret_cast<WintabEnable>(functions[wt_enable]); }
    WintabOverlap overlap() const { return reinterpret_cast<WintabOverlap>(functions[wt_overlap]); }
};

WintabApi& wintab_api();
// The open context, null when none; it belongs to the window shown last.
TabletContext wintab_context();
// The maximum normal pressure of the tablet the context was opened on.
int32_t wintab_max_pressure();

// Loads the library and resolves every function; false, with the table cleared, when the library
// or any function is missing. Loading again after a success keeps what was loaded.
bool wintab_load();
// Frees the library and clears the table.
void wintab_unload();
// Opens a context on window, disabled, from the tablet's default description; null when any
// answer of the information query is short.
TabletContext wintab_open_context(uint64_t window);
// Loads the library and opens a context on window, which replaces the context of an earlier
// window (that one stays open). True when a context was opened.
bool wintab_open(uint64_t window);

} // namespace korvalin::input
