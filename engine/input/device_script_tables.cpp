/*
 * Binds the input devices to Lua. Constant arrays pair script names with C functions or numbers,
 * and register_entries turns an array into closures that carry the device pointer. When a script
 * calls one, the function fetches the device back from its upvalue, checks its arguments, reads or
 * changes the device's own fields and pushes the results. No state is kept here, so a call sees
 * what the device holds at that moment. The keyboard and the pads get the general set first, then
 * the additions for their kind under the same table name.
 */
#include "input/device_script_tables.h"

#include "foundation/text/string_helpers.h"
#include "input/direct_input.h"
#include "input/direct_input_controller.h"
#include "input/input_manager.h"
#include "input/keyboard_controller.h"
#include "input/ps4_pad.h"
#include "input/touch_panel.h"
#include "platform/window/keyboard_state.h"
#include "platform/window/window_layer.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin {

namespace {

// One entry of a set: a function, or a number constant when function is null.
struct DeviceEntry {
    const char* name;
    lua_CFunction function;
    // Read only when function is null; the entries with a function leave it at 0.
    f64 constant = 0;
};

// N comes from the array itself, so a set can grow without a count being passed along. The device
// must reach this parameter as an InputController pointer, as it does from the register functions
// below: device() casts the void pointer back to exactly that type, and a pointer to a derived
// class stored here could be read back at the wrong address.
template <size_t N>
void register_entries(LuaEnvironment& environment, const char* table,
                      const DeviceEntry (&entries)[N], void* device) {
    for (const DeviceEntry& entry : entries) {
        if (entry.function)
            environment.register_function(table, entry.name, entry.function, device);
        else
            environment.register_number_constant(table, entry.name, entry.constant);
    }
}

// Dereferences the upvalue without a test, so a function that calls it belongs only in a table
// registered with a real device. The DirectInput table is registered with null, and its functions
// stay away from this helper.
InputController& device(lua_State* L) {
    return *static_cast<InputController*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// A static cast with no check at run time: T must be the device's real class. That is why the
// functions using it sit in sets of their own, registered only for devices of that class.
template <class T> T& device_as(lua_State* L) {
    return static_cast<T&>(device(L));
}

// The integer at argument n as an index below count (a missing number reads 0). An index the
// device does not have is a wrong argument: a Lua error that names the function, not a read past
// its tables.
u32 index_argument(lua_State* L, i32 n, u32 count, const char* what) {
    lua_Integer value = lua_tointeger(L, n);
    // The comparison is made at 64 bits, before narrowing: with a 64-bit lua_Integer, 4294967296
    // would otherwise become index 0 and pass. With a count of 0 every index is refused. The %f of
    // lua_pushfstring takes a lua_Number, hence the casts of both arguments.
    if (value < 0 || u64(value) >= count)
        luaL_argerror(L, n,
                      lua_pushfstring(L, "no %s %f: the device has %f", what, lua_Number(value),
                                      lua_Number(count)));
    // Reached only with a valid index, because luaL_argerror leaves the function by raising the
    // error and does not return.
    return u32(value);
}

// The push helpers return 1, the number of results a Lua C function reports, so a caller can end
// with "return push_text(...)". Lua copies the text, so the device's buffer may change afterwards;
// a null text pushes nil.
i32 push_text(lua_State* L, const char* text) {
    lua_pushstring(L, text);
    return 1;
}

i32 push_boolean(lua_State* L, bool value) {
    lua_pushboolean(L, value);
    return 1;
}

i32 push_number(lua_State* L, f64 value) {
    lua_pushnumber(L, value);
    return 1;
}

// Unlike the other helpers this one needs the environment besides the state, and looks it up from
// the state at each call.
i32 push_vector(lua_State* L, const Vector3& value) {
    lua_push_vector3(*LuaEnvironment::from_state(L), L, value);
    return 1;
}

// A name lookup by the text at argument n; anything but a text names nothing.
template <u32 (InputController::*find)(IdHash32) const> i32 device_lookup(lua_State* L) {
    size_t length = 0;
    // The type is tested first because lua_tolstring also accepts a number and converts it to a
    // string in place. So button_index(5) answers nil instead of searching for a button called
    // "5".
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    u32 index = text ? (device(L).*find)(IdHash32::from_data(i32(length), text))
                     : InputController::no_index;
    // The sentinel must become nil here: as a plain number it would count as true in a Lua
    // condition, just as the valid index 0 does.
    if (index == InputController::no_index)
        lua_pushnil(L);
    else
        lua_pushinteger(L, lua_Integer(index));
    return 1;
}

// The lowest set bit of the words, scanning each from bit 0; false when none is set.
bool lowest_bit(const Array<u32>& words, u32& index) {
    for (u32 w = 0; w < words.size(); ++w) {
        // The test for zero is needed before the bit scan, since __builtin_ctz has no defined
        // result for 0.
        if (words[w]) {
            // With the words {0, 0x28} the first is skipped and the second has its lowest set bit
            // at 3, so the index is 1 * 32 + 3 = 35.
            index = w * 32 + u32(__builtin_ctz(words[w]));
            return true;
        }
    }
    // The index is left unwritten here, so callers may read it only after a true result.
    return false;
}

// Device set.

i32 device_type(lua_State* L) {
    return push_text(L, device(L).type);
}

i32 device_name(lua_State* L) {
    return push_text(L, device(L).name);
}

// A device outside the four categories (the pen tablet sets none of its own) has none to tell.
i32 device_category(lua_State* L) {
    const char* name = controller_category_name(device(L).category);
    // Returning 0 gives the script no result at all, which reads as nil when assigned to a
    // variable.
    return name ? push_text(L, name) : 0;
}

// Valid button indices run from 0 to this number less one, not from 1 as in Lua's own arrays. The
// axes, motors and contact slots are counted from 0 in the same way.
i32 device_num_buttons(lua_State* L) {
    return push_number(L, device(L).button_values.size());
}

i32 device_button(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.button_values.size(), "button");
    return push_number(L, d.button_values[i]);
}

i32 device_pressed(lua_State* L) {
    InputController& d = device(L);
    // The bound is taken from button_values because the pressed state is kept as bits in 32-bit
    // words, whose array size is not the number of buttons.
    u32 i = index_argument(L, 1, d.button_values.size(), "button");
    return push_boolean(L, d.is_pressed(i));
}

i32 device_released(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.button_values.size(), "button");
    return push_boolean(L, d.is_released(i));
}

// When several buttons qualify, the one with the lowest index is answered; when none does, the
// script gets no result.
i32 device_any_pressed(lua_State* L) {
    u32 i;
    return lowest_bit(device(L).pressed, i) ? push_number(L, i) : 0;
}

i32 device_any_released(lua_State* L) {
    u32 i;
    return lowest_bit(device(L).released, i) ? push_number(L, i) : 0;
}

i32 device_set_down_threshold(lua_State* L) {
    f64 value = lua_tonumber(L, 1);
    // Clamps to 0..1: 0.3 stays, 2 becomes 1 and -1 becomes 0. The first comparison is written so
    // that a NaN fails it and gives 0 as well.
    device(L).down_threshold = value > 0 ? (value < 1 ? f32(value) : 1.0f) : 0.0f;
    return 0;
}

i32 device_down_threshold(lua_State* L) {
    return push_number(L, device(L).down_threshold);
}

i32 device_set_rumble_enabled(lua_State* L) {
    // Lua counts everything except nil and false as true, so passing the number 0 turns rumble on;
    // leaving the argument out turns it off.
    device(L).rumble_enabled = lua_toboolean(L, 1) ? 1 : 0;
    return 0;
}

i32 device_num_rumble_motors(lua_State* L) {
    return push_number(L, device(L).rumble_motors.size());
}

i32 device_set_rumble(lua_State* L) {
    InputController& d = device(L);
    u32 motor = index_argument(L, 1, d.rumble_motors.size(), "motor");
    // The level is stored as passed, with no clamping at this point; a missing one reads 0.
    d.rumble_motors[motor].level = f32(lua_tonumber(L, 2));
    return 0;
}

// Reads table[field] into value when it is a number.
bool read_field(lua_State* L, i32 table, const char* field, f32& value) {
    // Value is written only for a real number, not for a numeral in a string, so a default put
    // there beforehand survives a missing or odd field. The fetched field is popped in both cases,
    // which keeps the stack level over the long run of reads in device_rumble_effect.
    lua_getfield(L, table, field);
    bool number = lua_type(L, -1) == LUA_TNUMBER;
    if (number)
        value = f32(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return number;
}

// Answers the id that add_rumble_effect gives. A script keeps it and passes it, together with the
// same motor, to stop_rumble_effect or is_rumble_effect_playing.
i32 device_rumble_effect(lua_State* L) {
    InputController& d = device(L);
    u32 motor = index_argument(L, 1, d.rumble_motors.size(), "motor");
    RumbleEffect effect;
    // Anything but a table has no fields: the effect keeps every default.
    if (lua_istable(L, 2)) {
        read_field(L, 2, "frequency", effect.frequency);
        // A period is another way to state the frequency: 0.25 gives 1 / 0.25 = 4. It is read
        // after "frequency", so it wins when a table holds both.
        f32 period = 0;
        if (read_field(L, 2, "period", period))
            effect.frequency = 1 / period;
        read_field(L, 2, "offset", effect.offset);
        read_field(L, 2, "attack_level", effect.attack_level);
        read_field(L, 2, "sustain_level", effect.sustain_level);
        read_field(L, 2, "attack", effect.attack);
        read_field(L, 2, "release", effect.release);
        read_field(L, 2, "sustain", effect.sustain);
        read_field(L, 2, "decay", effect.decay);
    }
    return push_number(L, d.add_rumble_effect(motor, effect));
}

// The id goes to the device as given, a missing one as 0. It is not an index into a table here, so
// it has no range check like the motor's.
u32 effect_id(lua_State* L, i32 n) {
    return u32(lua_tointeger(L, n));
}

i32 device_stop_rumble_effect(lua_State* L) {
    InputController& d = device(L);
    u32 motor = index_argument(L, 1, d.rumble_motors.size(), "motor");
    d.stop_rumble_effect(motor, effect_id(L, 2));
    return 0;
}

i32 device_is_rumble_effect_playing(lua_State* L) {
    InputController& d = device(L);
    u32 motor = index_argument(L, 1, d.rumble_motors.size(), "motor");
    return push_boolean(L, d.is_rumble_effect_playing(motor, effect_id(L, 2)));
}

i32 device_stop_all_rumble_effects(lua_State* L) {
    InputController& d = device(L);
    u32 motor = index_argument(L, 1, d.rumble_motors.size(), "motor");
    d.stop_all_rumble_effects(motor);
    return 0;
}

i32 device_button_name(lua_State* L) {
    InputController& d = device(L);
    // Bounded by button_names, the array that is read, and not by button_values, so the check
    // holds even if the two differ in length.
    u32 i = index_argument(L, 1, d.button_names.size(), "button");
    return push_text(L, d.button_names[i].c_str());
}

// Only the keyboards have layout names; every other device's buttons answer an empty text.
i32 device_button_locale_name(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.button_values.size(), "button");
    return push_text(L, i < d.button_locale_names.size() ? d.button_locale_names[i].c_str() : "");
}

i32 device_sc_button(lua_State* L) {
    // A scan code is a key to look up, not an index, so one the device does not know is no error:
    // get answers null and the script receives 0. Any value other than 0 is reported as 1, a
    // number and not a boolean.
    const f32* value = device(L).scan_code_values.get(u32(lua_tointeger(L, 1)));
    return push_number(L, value && *value != 0 ? 1 : 0);
}

// The text's first byte is a virtual key written as a character, read as a signed byte as the
// platform's narrow call reads it: bytes above 0x7F name no key.
i32 device_button_scan_code(lua_State* L) {
    const char* text = lua_tostring(L, 1);
    // Null for anything but a string or a number. A number is turned into its digits first, so 65
    // is read as the character '6', not as key 65.
    if (!text)
        return 0;
    // For "A" the key is 0x41. The byte 0xE9 becomes -23 and goes on as 0xFFFFFFE9; without the
    // signed step it would be taken for key 0xE9.
    i32 key = i32(i8(text[0]));
    return push_number(
        L, window::map_virtual_key(u32(key), window::map_type::virtual_key_to_scan_code));
}

i32 device_scan_code_name(lua_State* L) {
    // Room for the 200 UTF-16 units the platform's name may take, each up to 3 bytes of UTF-8.
    char text[200 * 3 + 1];
    // The scan code is moved up to bit 16, its place in the lParam of a Windows key message: 0x1E
    // becomes 0x1E0000. The shift is done on an unsigned value so that a negative argument does
    // not shift a signed one.
    i64 key = i64(u64(lua_tointeger(L, 1)) << 16);
    u32 length = window::key_name_text(key, text, sizeof text);
    if (length == 0)
        return 0;
    lua_pushlstring(L, text, length);
    return 1;
}

// Asks the system setting at every call and ignores the device in the closure, so each table
// holding this function gives the same answer.
i32 device_left_handed_mouse(lua_State* L) {
    return push_boolean(L, window::system_metric(window::SystemMetric::swap_buttons) != 0);
}

i32 device_num_axes(lua_State* L) {
    return push_number(L, device(L).axis_values.size());
}

// Called as axis(i), it applies the axis's stored dead zone; called as axis(i, mode, size), it
// uses the given one for this call only.
i32 device_axis(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.axis_values.size(), "axis");
    // A copy, so the changes below do not reach the device. The index was checked against
    // axis_values, which means dead_zones must hold an entry for every axis.
    DeadZone dead_zone = d.dead_zones[i];
    if (lua_gettop(L) >= 2) {
        dead_zone.mode = DeadZoneMode(u32(lua_tointeger(L, 2)));
        // Raw mode takes no size, so a third argument is ignored there; in the other modes a
        // missing size reads 0. Whatever else the dead zone holds stays as stored for the axis.
        dead_zone.size = dead_zone.mode == DeadZoneMode::raw ? 0.0f : f32(lua_tonumber(L, 3));
    }
    return push_vector(L, apply_dead_zone(d.axis_values[i], dead_zone));
}

i32 device_axis_name(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.axis_names.size(), "axis");
    return push_text(L, d.axis_names[i].c_str());
}

i32 device_dead_zone(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.dead_zones.size(), "axis");
    // Two results, mode then size, in the order in which set_dead_zone takes them after the index.
    // The mode can be compared with the table's CIRCULAR, INDEPENDENT and RAW.
    lua_pushinteger(L, lua_Integer(d.dead_zones[i].mode));
    lua_pushnumber(L, d.dead_zones[i].size);
    return 2;
}

i32 device_set_dead_zone(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.dead_zones.size(), "axis");
    // Replaces the whole entry: a mode or size left out becomes 0 and does not keep its old value,
    // and the third member is set to 1 each time. Later calls of axis without a mode use the new
    // entry.
    d.dead_zones[i] = {DeadZoneMode(u32(lua_tointeger(L, 2))), f32(lua_tonumber(L, 3)), 1};
    return 0;
}

i32 device_rumble_motor_name(lua_State* L) {
    InputController& d = device(L);
    u32 i = index_argument(L, 1, d.rumble_motor_names.size(), "motor");
    return push_text(L, d.rumble_motor_names[i].c_str());
}

// Tells the lasting state, while connected and disconnected below tell of a change in this frame.
i32 device_active(lua_State* L) {
    return push_boolean(L, device(L).connected);
}

i32 device_connected(lua_State* L) {
    return push_boolean(L, device(L).connected_this_frame());
}

i32 device_disconnected(lua_State* L) {
    return push_boolean(L, device(L).disconnected_this_frame());
}

// The general set. Its functions touch only InputController members or the system, so they fit any
// device; the three capital names are constants for the mode arguments of axis and set_dead_zone.
constexpr DeviceEntry device_set[] = {
    {"type", device_type},
    {"name", device_name},
    {"category", device_category},
    {"num_buttons", device_num_buttons},
    {"button", device_button},
    {"pressed", device_pressed},
    {"released", device_released},
    {"any_pressed", device_any_pressed},
    {"any_released", device_any_released},
    {"set_down_threshold", device_set_down_threshold},
    {"down_threshold", device_down_threshold},
    {"set_rumble_enabled", device_set_rumble_enabled},
    {"num_rumble_motors", device_num_rumble_motors},
    {"set_rumble", device_set_rumble},
    {"rumble_effect", device_rumble_effect},
    {"stop_rumble_effect", device_stop_rumble_effect},
    {"is_rumble_effect_playing", device_is_rumble_effect_playing},
    {"stop_all_rumble_effects", device_stop_all_rumble_effects},
    {"button_name", device_button_name},
    {"button_locale_name", device_button_locale_name},
    {"button_index", device_lookup<&InputController::button_index>},
    {"sc_button", device_sc_button},
    {"button_scan_code", device_button_scan_code},
    {"scan_code_name", device_scan_code_name},
    {"left_handed_mouse", device_left_handed_mouse},
    {"num_axes", device_num_axes},
    {"axis", device_axis},
    {"axis_name", device_axis_name},
    {"axis_index", device_lookup<&InputController::axis_index>},
    {"dead_zone", device_dead_zone},
    {"set_dead_zone", device_set_dead_zone},
    {"CIRCULAR", nullptr, f64(DeadZoneMode::circular)},
    {"INDEPENDENT", nullptr, f64(DeadZoneMode::independent)},
    {"RAW", nullptr, f64(DeadZoneMode::raw)},
    {"rumble_motor_name", device_rumble_motor_name},
    {"rumble_motor_index", device_lookup<&InputController::rumble_motor_index>},
    {"active", device_active},
    {"connected", device_connected},
    {"disconnected", device_disconnected},
};
// The count has to be changed along with the array, so an entry dropped or doubled by accident
// stops the build.
static_assert(sizeof device_set / sizeof device_set[0] == 39);

// Touch-panel set.

TouchContacts& contacts(lua_State* L) {
    return device_as<TouchPanel>(L).contacts;
}

// The limit is the number of slots, not of fingers down: a slot without a contact is a valid
// argument, and has_contact tells the two apart.
u32 slot_argument(lua_State* L) {
    return index_argument(L, 1, max_touch_contacts, "contact slot");
}

i32 touch_num_contacts(lua_State* L) {
    return push_number(L, device_as<TouchPanel>(L).num_contacts());
}

// Every held slot as a separate result: up to one per slot.
i32 touch_contacts(lua_State* L) {
    const TouchContacts& c = contacts(L);
    // Lua promises a C function only 20 free stack places, so room for the longest answer is
    // secured before the first push; a failure to grow raises a Lua error.
    luaL_checkstack(L, i32(max_touch_contacts), "touch contacts");
    i32 count = 0;
    for (u32 slot = 0; slot < max_touch_contacts; ++slot) {
        if (c.has_contact[slot]) {
            lua_pushnumber(L, slot);
            ++count;
        }
    }
    // With slots 0 and 2 held the script gets the two results 0 and 2, and with none held no
    // result. Slot numbers can have gaps, so they must not be taken as a running count.
    return count;
}

i32 touch_has_contact(lua_State* L) {
    u32 slot = slot_argument(L);
    return push_boolean(L, contacts(L).has_contact[slot]);
}

i32 touch_accelerator_resolution(lua_State* L) {
    const f32* r = device_as<TouchPanel>(L).accelerator_resolution;
    return push_vector(L, {r[0], r[1], r[2]});
}

i32 touch_resolution(lua_State* L) {
    const f32* r = device_as<TouchPanel>(L).resolution;
    // The resolution has two components; the third is filled with 0 because it travels as a
    // Vector3.
    return push_vector(L, {r[0], r[1], 0.0f});
}

i32 touch_edge(lua_State* L) {
    u32 slot = slot_argument(L);
    switch (contacts(L).edge[slot]) {
    case touch_edge::top:
        return push_text(L, "TOP");
    case touch_edge::bottom:
        return push_text(L, "BOTTOM");
    case touch_edge::left:
        return push_text(L, "LEFT");
    case touch_edge::right:
        return push_text(L, "RIGHT");
    }
    // A slot whose edge is none of the four answers nothing, which a script reads as nil.
    return 0;
}

// The field is a template argument because a Lua function pointer cannot carry it: each field in
// the set below gets its own function of the required signature.
template <f32 (TouchContacts::*pair)[max_touch_contacts][2]> i32 touch_pair(lua_State* L) {
    u32 slot = slot_argument(L);
    // The parentheses matter: the index binds more tightly than the member pointer access, so the
    // field must be picked before the slot.
    const f32* xy = (contacts(L).*pair)[slot];
    return push_vector(L, {xy[0], xy[1], 0.0f});
}

template <f32 (TouchContacts::*field)[max_touch_contacts]> i32 touch_number(lua_State* L) {
    u32 slot = slot_argument(L);
    return push_number(L, (contacts(L).*field)[slot]);
}

template <u32 (TouchContacts::*flags)[max_touch_contacts]> i32 touch_flag(lua_State* L) {
    u32 slot = slot_argument(L);
    return push_boolean(L, (contacts(L).*flags)[slot] != 0);
}

i32 touch_is_primary(lua_State* L) {
    u32 slot = slot_argument(L);
    // Primary holds a single slot number, so at most one slot answers true.
    return push_boolean(L, contacts(L).primary == slot);
}

// A set of its own and not an addition to the general one: it borrows the functions that suit a
// panel and leaves out rumble, scan codes and the dead-zone functions with their constants. The
// borrowed axis still applies the panel's own stored dead zones.
constexpr DeviceEntry touch_panel_set[] = {
    {"type", device_type},
    {"name", device_name},
    {"active", device_active},
    {"connected", device_connected},
    {"disconnected", device_disconnected},
    {"num_contacts", touch_num_contacts},
    {"contacts", touch_contacts},
    {"has_contact", touch_has_contact},
    {"num_axes", device_num_axes},
    {"axis", device_axis},
    {"axis_name", device_axis_name},
    {"axis_index", device_lookup<&InputController::axis_index>},
    {"accelerator_resolution", touch_accelerator_resolution},
    {"resolution", touch_resolution},
    {"edge", touch_edge},
    {"location", touch_pair<&TouchContacts::location>},
    {"location_delta", touch_pair<&TouchContacts::location_delta>},
    {"pressure", touch_number<&TouchContacts::pressure>},
    {"major_axis_size", touch_number<&TouchContacts::major_axis_size>},
    {"minor_axis_size", touch_number<&TouchContacts::minor_axis_size>},
    {"size", touch_number<&TouchContacts::size>},
    {"is_touch_up", touch_flag<&TouchContacts::touch_up>},
    {"is_touch_down", touch_flag<&TouchContacts::touch_down>},
    {"is_primary", touch_is_primary},
    {"num_buttons", device_num_buttons},
    {"button", device_button},
    {"pressed", device_pressed},
    {"released", device_released},
    {"any_pressed", device_any_pressed},
    {"any_released", device_any_released},
    {"button_name", device_button_name},
    {"button_index", device_lookup<&InputController::button_index>},
};
static_assert(sizeof touch_panel_set / sizeof touch_panel_set[0] == 32);

// Keystroke set.

// Codes of 32 and up are characters and become their UTF-8 text (empty past the last code
// point); the codes below are the editing keys' and stay numbers.
i32 keyboard_keystrokes(lua_State* L) {
    u32 count = 0;
    const u32* codes = device_as<KeyboardController>(L).keystrokes(count);
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        if (codes[i] >= 32) {
            // Four bytes hold the longest UTF-8 sequence. There is no closing zero, so the length
            // comes from the end pointer: code 233 gives the two bytes C3 A9.
            char bytes[4];
            char* end = utf8_encode(codes[i], bytes);
            lua_pushlstring(L, bytes, size_t(end - bytes));
        } else {
            lua_pushinteger(L, codes[i]);
        }
        // Stores the value just pushed into the table beneath it and pops it. List places start at
        // 1, so code i goes to i + 1, in the order the keyboard gives them.
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// The numbers must equal the codes that keystrokes passes through, so scripts can compare list
// items with them. They must also stay below 32: from there on a code arrives as text and would
// never equal a number. The order of the entries has no effect.
constexpr DeviceEntry keystroke_set[] = {
    {"keystrokes", keyboard_keystrokes},
    {"LEFT", nullptr, 1},
    {"RIGHT", nullptr, 2},
    {"UP", nullptr, 3},
    {"DOWN", nullptr, 4},
    {"INSERT", nullptr, 5},
    {"HOME", nullptr, 6},
    {"END", nullptr, 7},
    {"BACKSPACE", nullptr, 8},
    {"TAB", nullptr, 9},
    {"PAGE_UP", nullptr, 11},
    {"PAGE_DOWN", nullptr, 12},
    {"ENTER", nullptr, 13},
    {"F1", nullptr, 14},
    {"F2", nullptr, 15},
    {"F3", nullptr, 16},
    {"F4", nullptr, 17},
    {"F5", nullptr, 18},
    {"F6", nullptr, 19},
    {"F7", nullptr, 20},
    {"F8", nullptr, 21},
    {"F9", nullptr, 22},
    {"F10", nullptr, 23},
    {"F11", nullptr, 24},
    {"F12", nullptr, 25},
    {"ESCAPE", nullptr, 27},
    {"DELETE", nullptr, 26},
};
static_assert(sizeof keystroke_set / sizeof keystroke_set[0] == 27);

// PS4 set.

// A component of a colour: truncated, then its low 8 bits; a value no integer holds gives 0.
u32 colour_byte(f32 value) {
    // Converting a float outside the range of i64 is undefined, so such values are stopped just
    // short of 2^63, about 9.22e18. The condition is negated as a whole so that a NaN, which fails
    // both comparisons, is caught too.
    if (!(value > -9.2e18f && value < 9.2e18f))
        return 0;
    // Values wrap and are not clamped: 255.9 gives 255, 256 gives 0 and -1 gives 255.
    return u32(i64(value)) & 0xFF;
}

// A colour is four floats after a temporary's tag, alpha first; until the colour table exists,
// scripts make them as quaternion temporaries.
i32 ps4_set_light_bar_color(lua_State* L) {
    Ps4Pad& pad = device_as<Ps4Pad>(L);
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    const void* value = lua_type(L, 1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, 1) : nullptr;
    // Null is tested first, so temporary_kind is asked only about a pointer the script really
    // passed. The cast below relies on the kind having matched.
    if (!value || temporary_kind(environment, value) != TempKind::quaternion)
        MathArguments(L, "set_light_bar_color").refuse(1, "a colour");
    const auto* colour = static_cast<const TempQuaternion*>(value);
    // Packs x, y, z and w from the top byte down: 255, 16, 32 and 64 become 0xFF102040.
    pad.set_light_bar(colour_byte(colour->x) << 24 | colour_byte(colour->y) << 16 |
                      colour_byte(colour->z) << 8 | colour_byte(colour->w));
    return 0;
}

i32 ps4_user_id(lua_State* L) {
    Ps4Pad& pad = device_as<Ps4Pad>(L);
    // A negative handle means there is no user to tell, and the script gets no result; user_name
    // follows the same rule.
    return pad.handle < 0 ? 0 : push_number(L, pad.user_id());
}

i32 ps4_previous_user_id(lua_State* L) {
    i32 id = device_as<Ps4Pad>(L).previous_user_id();
    // An id of 0 stands for no previous user and is turned into no result.
    return id == 0 ? 0 : push_number(L, id);
}

i32 ps4_user_name(lua_State* L) {
    Ps4Pad& pad = device_as<Ps4Pad>(L);
    return pad.handle < 0 ? 0 : push_text(L, pad.name);
}

i32 ps4_controller_type(lua_State* L) {
    switch (device_as<Ps4Pad>(L).controller_type()) {
    case 0:
        return push_text(L, "LOCAL");
    case 1:
        return push_text(L, "REMOTE_DUALSHOCK4");
    }
    // Every other type number answers "NONE", so this function always returns a text.
    return push_text(L, "NONE");
}

constexpr DeviceEntry ps4_set[] = {
    {"set_light_bar_color", ps4_set_light_bar_color}, {"user_id", ps4_user_id},
    {"previous_user_id", ps4_previous_user_id},       {"user_name", ps4_user_name},
    {"controller_type", ps4_controller_type},
};
static_assert(sizeof ps4_set / sizeof ps4_set[0] == 5);

// DirectInput pad set.

DirectInputController& direct_input_pad(lua_State* L) {
    return device_as<DirectInputController>(L);
}

// The virtual control at argument n. A pad without a device has none and answers every index as
// the controller does then (0, an empty name); with a device, an index past its controls is a
// wrong argument.
u32 control_argument(lua_State* L, i32 n) {
    DirectInputController& pad = direct_input_pad(L);
    if (!pad.has_device())
        return u32(lua_tointeger(L, n));
    return index_argument(L, n, pad.virtual_controls.size(), "virtual control");
}

i32 pad_guid(lua_State* L) {
    // Two results, the instance's GUID first and the product's second.
    DirectInputController& pad = direct_input_pad(L);
    lua_pushstring(L, pad.instance_guid_text);
    lua_pushstring(L, pad.product_guid_text);
    return 2;
}

i32 pad_num_virtual_controls(lua_State* L) {
    return push_number(L, direct_input_pad(L).virtual_controls.size());
}

i32 pad_virtual_control(lua_State* L) {
    u32 i = control_argument(L, 1);
    return push_number(L, direct_input_pad(L).virtual_control_value(i));
}

i32 pad_virtual_control_raw(lua_State* L) {
    u32 i = control_argument(L, 1);
    return push_number(L, direct_input_pad(L).virtual_control_raw(i));
}

i32 pad_virtual_control_type(lua_State* L) {
    u32 i = control_argument(L, 1);
    return push_number(L, direct_input_pad(L).virtual_control_kind(i));
}

i32 pad_virtual_control_name(lua_State* L) {
    u32 i = control_argument(L, 1);
    return push_text(L, direct_input_pad(L).virtual_control_name(i));
}

i32 pad_virtual_control_config(lua_State* L) {
    u32 i = control_argument(L, 1);
    return push_number(L, direct_input_pad(L).virtual_control_target(i));
}

// A pad without a device leaves the range unset; it then reads 0 and 0.
i32 pad_virtual_control_calibration(lua_State* L) {
    u32 i = control_argument(L, 1);
    i16 from = 0, to = 0;
    direct_input_pad(L).virtual_control_range(i, from, to);
    lua_pushinteger(L, from);
    lua_pushinteger(L, to);
    return 2;
}

// Always answers a new table, empty when the pad finds no match, so a script can loop over it
// without a test for nil. Its places count from 1, while the values in it are what the pad
// reports.
i32 pad_output_index_configs(lua_State* L) {
    DirectInputController& pad = direct_input_pad(L);
    Array<u32> found(*pad.allocator);
    pad.find_virtual_controls(i32(lua_tointeger(L, 1)), i16(lua_tointeger(L, 2)), found);
    lua_createtable(L, i32(found.size()), 0);
    for (u32 i = 0; i < found.size(); ++i) {
        lua_pushinteger(L, found[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// The script's arguments are target, control, binding, from and to, of which the last three may be
// left out. The control is checked before the pad is changed.
i32 pad_configure(lua_State* L) {
    i32 target = i32(lua_tointeger(L, 1));
    u32 index = control_argument(L, 2);
    i16 binding = lua_type(L, 3) == LUA_TNUMBER ? i16(lua_tointeger(L, 3)) : 0;
    // This pair is passed when argument 4 is not a number. Argument 5 is looked at only together
    // with 4, so a from given alone is paired with 0, and a to given alone is ignored.
    i16 from = 128, to = 0;
    if (lua_type(L, 4) == LUA_TNUMBER) {
        from = i16(lua_tointeger(L, 4));
        to = i16(lua_tointeger(L, 5));
    }
    direct_input_pad(L).configure_virtual_control(target, index, binding, from, to);
    return 0;
}

i32 pad_reset(lua_State* L) {
    direct_input_pad(L).reset_virtual_controls();
    return 0;
}

// Despite the script's name for it, nothing is rescaled in this call: the pad is told to capture
// its rest values.
i32 pad_normalize(lua_State* L) {
    direct_input_pad(L).capture_rest_values();
    return 0;
}

constexpr DeviceEntry direct_input_pad_set[] = {
    {"guid", pad_guid},
    {"num_virtual_controls", pad_num_virtual_controls},
    {"virtual_control", pad_virtual_control},
    {"virtual_control_raw", pad_virtual_control_raw},
    {"virtual_control_type", pad_virtual_control_type},
    {"virtual_control_name", pad_virtual_control_name},
    {"virtual_control_config", pad_virtual_control_config},
    {"virtual_control_calibration", pad_virtual_control_calibration},
    {"output_index_configs", pad_output_index_configs},
    {"configure", pad_configure},
    {"reset", pad_reset},
    {"normalize", pad_normalize},
};
static_assert(sizeof direct_input_pad_set / sizeof direct_input_pad_set[0] == 12);

// DirectInput set.

i32 direct_input_poll(lua_State*) {
    directinput_enumerate_now();
    return 0;
}

// Setter and getter in one: a boolean switches polling and gives no result, while anything else,
// nil and numbers included, only asks. Switching on can fail without an error, so a second call
// without arguments tells whether it worked.
i32 direct_input_auto_poll(lua_State* L) {
    if (lua_isboolean(L, 1)) {
        directinput_set_auto_poll(lua_toboolean(L, 1));
        return 0;
    }
    return push_boolean(L, directinput_auto_poll());
}

// The numbers are taken from the named constants themselves, so unlike the keystroke numbers they
// follow any change made there.
constexpr DeviceEntry direct_input_set[] = {
    {"poll", direct_input_poll},
    {"auto_poll", direct_input_auto_poll},
    {"CONTROL_BUTTON", nullptr, control_button},
    {"CONTROL_AXIS_X_POS", nullptr, control_axis_x_pos},
    {"CONTROL_AXIS_X_NEG", nullptr, control_axis_x_neg},
    {"CONTROL_AXIS_Y_POS", nullptr, control_axis_y_pos},
    {"CONTROL_AXIS_Y_NEG", nullptr, control_axis_y_neg},
    {"VIRTUAL_BUTTON", nullptr, virtual_button},
    {"VIRTUAL_DPAD_UP", nullptr, virtual_dpad_up},
    {"VIRTUAL_DPAD_DOWN", nullptr, virtual_dpad_down},
    {"VIRTUAL_DPAD_LEFT", nullptr, virtual_dpad_left},
    {"VIRTUAL_DPAD_RIGHT", nullptr, virtual_dpad_right},
    {"VIRTUAL_AXIS_POS", nullptr, virtual_axis_pos},
    {"VIRTUAL_AXIS_NEG", nullptr, virtual_axis_neg},
};
static_assert(sizeof direct_input_set / sizeof direct_input_set[0] == 14);

// Compares the characters, since type is a C string and equal texts need not share an address.
bool has_type(const InputController* device, const char* type) {
    return std::strcmp(device->type, type) == 0;
}

} // namespace

void register_device_table(LuaEnvironment& environment, const char* table,
                           InputController* device) {
    register_entries(environment, table, device_set, device);
}

void register_touch_panel_table(LuaEnvironment& environment, const char* table,
                                InputController* panel) {
    register_entries(environment, table, touch_panel_set, panel);
}

void register_keyboard_constants(LuaEnvironment& environment, const char* table,
                                 InputController* device) {
    register_entries(environment, table, keystroke_set, device);
}

void register_ps4_pad_functions(LuaEnvironment& environment, const char* table,
                                InputController* device) {
    register_entries(environment, table, ps4_set, device);
}

void register_direct_input_pad_functions(LuaEnvironment& environment, const char* table,
                                         InputController* device) {
    register_entries(environment, table, direct_input_pad_set, device);
}

void register_direct_input_table(LuaEnvironment& environment) {
    // The closures get a null device. That holds only while no function in this set calls
    // device().
    register_entries(environment, "DirectInput", direct_input_set, nullptr);
}

void register_input_device_tables(LuaEnvironment& environment, InputManager& manager) {
    // Exactly enough: "TouchPanel" takes 10 bytes, a u16 at most 5 digits and the closing zero 1.
    // The cast to u16 below is what limits the digits.
    char name[16];
    for (u32 i = 0; i < manager.touch_panels.size(); ++i) {
        std::snprintf(name, sizeof name, "TouchPanel%u", unsigned(u16(i + 1)));
        register_touch_panel_table(environment, name, manager.touch_panels[i]);
    }
    // A second table over the same device, so a change made through either name shows in both.
    if (!manager.touch_panels.empty())
        register_touch_panel_table(environment, "TouchPanel", manager.touch_panels[0]);
    if (InputController* simulated = manager.simulated_touch_panel) {
        register_touch_panel_table(environment, "SimulatedTouchPanel", simulated);
        register_touch_panel_table(environment, "SimulatedTouchPanel1", simulated);
    }
    // A device the manager does not have is skipped, here and for the keyboard and tablet below.
    if (manager.mouse)
        register_device_table(environment, "Mouse", manager.mouse);
    if (manager.keyboard) {
        register_device_table(environment, "Keyboard", manager.keyboard);
        register_keyboard_constants(environment, "Keyboard", manager.keyboard);
    }
    for (u32 i = 0; i < manager.pads.size(); ++i) {
        InputController* pad = manager.pads[i];
        // "Pad", up to 5 digits and the closing zero need 9 bytes, so this fits as long as the
        // number stays a u16.
        char pad_name[10];
        std::snprintf(pad_name, sizeof pad_name, "Pad%u", unsigned(u16(i + 1)));
        register_device_table(environment, pad_name, pad);
        // The type text decides which class the added functions cast the pad to, so no other class
        // may carry either text. A pad of any other type keeps just the general set.
        if (has_type(pad, "ps4_pad"))
            register_ps4_pad_functions(environment, pad_name, pad);
        else if (has_type(pad, "direct_input_controller"))
            register_direct_input_pad_functions(environment, pad_name, pad);
    }
    if (manager.tablet)
        register_device_table(environment, "Tablet", manager.tablet);
    register_direct_input_table(environment);
}

} // namespace korvalin
