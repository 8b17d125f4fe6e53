/*
 * Turns Lua calls on the Window table into calls on engine Window objects, the application, the
 * render interface and the keystroke switch. Most functions go through window_arguments, which
 * finds the window and the stack index where the remaining arguments start; is_closing and close
 * use required_window instead. Simple getters, setters and actions are templates over a Window
 * member function, so only functions with their own conversion or failure rule are written out.
 * Windows cross to scripts as userdata that holds a pointer, and close clears it once the window
 * is destroyed. Input method text passes through push_utf16.
 */
#include "application/script/window_script.h"

#include "application/application.h"
#include "application/script/script_objects.h"
#include "application/win32/system_keys.h"
#include "application/win32/window.h"
#include "foundation/text/string_helpers.h"
#include "input/mouse_cursor.h"
#include "renderer/render_interface.h"
#include "resource/resource_manager.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"

#include <cmath>

namespace korvalin {

namespace {

// Both registration functions fill the table of this name, so their entries end up side by side.
constexpr const char* table = "Window";

// Window and index travel together because the window may be left out: set_title(w, "a") finds its
// text at index 2, set_title("a") at index 1.
struct WindowArguments {
    Window* window;
    // Stack index of the first argument after the window.
    i32 first;
};

// A leading Window userdata is the window; otherwise the application's first window.
WindowArguments window_arguments(lua_State* L) {
    // The test is on the kind of userdata, not on the pointer. A window that close has cleared
    // still takes this branch and gives null, so a call on a closed window never lands on the
    // first window by accident.
    if (is_script_object(L, 1, script_object_kind::window))
        return {static_cast<Window*>(script_object(L, 1, script_object_kind::window)), 2};
    const Array<Window*>& windows = script_application().windows();
    return {windows.empty() ? nullptr : windows[0], 1};
}

// luaL_error does not return, so the cast is reached only with a window userdata. The result can
// still be null for a window already closed, and callers must test it.
Window* required_window(lua_State* L, const char* function) {
    if (!is_script_object(L, 1, script_object_kind::window))
        luaL_error(L, "Window.%s needs a window.", function);
    return static_cast<Window*>(script_object(L, 1, script_object_kind::window));
}

// Each UTF-16 unit on its own becomes 1 to 3 bytes of UTF-8, as all engine text crosses over.
void push_utf16(lua_State* L, const u16* units, u32 count) {
    // A luaL_Buffer may keep pieces of the text on the Lua stack while it is filled, so nothing
    // else may be pushed or popped until luaL_pushresult. A character stored as a surrogate pair
    // comes out as two sequences of 3 bytes, not one of 4.
    luaL_Buffer text;
    luaL_buffinit(L, &text);
    for (u32 i = 0; i < count; ++i) {
        char bytes[4];
        char* end = utf8_encode(units[i], bytes);
        luaL_addlstring(&text, bytes, size_t(end - bytes));
    }
    luaL_pushresult(&text);
}

// A script's number as a whole number of pixels: truncated through a 32-bit float, in range.
i32 pixels(lua_Number value) {
    f32 narrow = f32(value);
    // Written as a negated range so that NaN, which fails both comparisons, also gives 0. The
    // limits are exclusive: 640.9 gives 640, but 2147483647 rounds up to 2147483648 as a float and
    // gives 0.
    if (!(narrow > -2147483648.0f && narrow < 2147483648.0f))
        return 0;
    return i32(narrow);
}

// A flag of the window; without one, the answer given for none.
template <bool (Window::*flag)() const, bool without_window> i32 window_flag(lua_State* L) {
    Window* window = window_arguments(L).window;
    lua_pushboolean(L, window ? (window->*flag)() : without_window);
    return 1;
}

// The value follows Lua truth: a missing argument or nil sets false, while the number 0 sets true.
template <void (Window::*set)(bool)> i32 window_set_flag(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    if (arguments.window)
        (arguments.window->*set)(lua_toboolean(L, arguments.first));
    return 0;
}

template <void (Window::*action)()> i32 window_action(lua_State* L) {
    if (Window* window = window_arguments(L).window)
        (window->*action)();
    return 0;
}

i32 window_set_title(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    // A number is accepted as a title and converted to text by Lua; nil, a table or a missing
    // argument gives null and leaves the title alone.
    const char* title = lua_tostring(L, arguments.first);
    if (arguments.window && title)
        arguments.window->set_title(title);
    return 0;
}

i32 window_set_cursor(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    size_t length = 0;
    const char* name = lua_tolstring(L, arguments.first, &length);
    if (!arguments.window || !name)
        return 0;
    // An empty name is a request of its own: it takes the cursor shape away without a resource
    // lookup.
    if (length == 0) {
        arguments.window->set_cursor(window::no_cursor);
        return 0;
    }
    // The cursor is looked up by two hashes, that of its type and that of the name, the latter
    // over the length Lua reports.
    ResourceManager* resources = script_application().services().resource_manager;
    void* cursor =
        resources->get(IdHash64("mouse_cursor").id, IdHash64::from_data(i32(length), name).id);
    // A cursor the data does not hold leaves the window's cursor as it is.
    if (resource_present(cursor))
        arguments.window->set_cursor(mouse_cursor_handle(cursor));
    return 0;
}

i32 window_is_resizable(lua_State* L) {
    Window* window = window_arguments(L).window;
    if (!window)
        return 0;
    lua_pushboolean(L, window->is_resizable());
    return 1;
}

i32 window_is_fullscreen(lua_State* L) {
    Window* window = window_arguments(L).window;
    bool fullscreen = false;
    // The test for no window comes first so that the renderer is not asked about a null one. When
    // is_fullscreen returns false the script gets no value at all, which differs from getting
    // false.
    if (!window ||
        !script_application().services().render_interface->is_fullscreen(fullscreen, window))
        return 0;
    lua_pushboolean(L, fullscreen);
    return 1;
}

i32 window_get_ime_state(lua_State* L) {
    Window* window = window_arguments(L).window;
    // The table is pushed before the window test because both paths return two values, the
    // candidate list and the selection.
    lua_newtable(L);
    if (!window) {
        lua_pushinteger(L, 0);
        return 2;
    }
    const ImeCandidates& candidates = window->ime_candidates();
    constexpr u32 text_units = sizeof(ImeCandidate::text) / sizeof(u16);
    // The count is capped at the size of the entries array, so the loop stays inside it whatever
    // count is stored.
    u32 count =
        candidates.count < ImeCandidates::capacity ? candidates.count : ImeCandidates::capacity;
    for (u32 i = 0; i < count; ++i) {
        const ImeCandidate& candidate = candidates.entries[i];
        u32 length = 0;
        // A candidate's text ends at its first zero unit or, when it fills the array, at the
        // array's end; the bound is tested before the unit is read.
        while (length < text_units && candidate.text[length])
            ++length;
        push_utf16(L, candidate.text, length);
        lua_rawseti(L, -2, i32(i + 1));
    }
    // The selection is passed on unchanged, while the table's entries are numbered from 1.
    lua_pushinteger(L, candidates.selection);
    return 2;
}

void push_text_view(lua_State* L, window::TextView text) {
    // A view without units counts as length 0 whatever its length says, so the script receives an
    // empty string, not nil.
    push_utf16(L, text.units, text.units ? text.length : 0);
}

i32 window_get_ime_string(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    window::TextView text;
    if (arguments.window)
        text = arguments.window->ime_string(u32(lua_tointeger(L, arguments.first)));
    // The text is copied into a Lua string at once, so the script's value does not depend on how
    // long the view stays valid.
    push_text_view(L, text);
    return 1;
}

i32 window_pop_ime_result(lua_State* L) {
    Window* window = window_arguments(L).window;
    window::TextView text;
    if (window)
        window->pop_ime_result(text);
    push_text_view(L, text);
    return 1;
}

// Reads a field of the table at stack index 1 and leaves the stack as it was. Only a real number
// counts: width = "640" gives the fallback, as does a missing field.
lua_Number number_field(lua_State* L, const char* name, lua_Number fallback) {
    lua_getfield(L, 1, name);
    lua_Number value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : fallback;
    lua_pop(L, 1);
    return value;
}

i32 window_open(lua_State* L) {
    const char* title = "Untitled";
    i32 x = 100, y = 100, width = 640, height = 480;
    window::WindowHandle parent = window::no_window;
    if (lua_istable(L, 1)) {
        lua_getfield(L, 1, "title");
        // The text stays on the stack, and so alive, until the window has it.
        if (lua_type(L, -1) == LUA_TSTRING)
            title = lua_tostring(L, -1);
        x = pixels(number_field(L, "x", 100));
        y = pixels(number_field(L, "y", 100));
        width = pixels(number_field(L, "width", 640));
        height = pixels(number_field(L, "height", 480));
        lua_Number handle = number_field(L, "parent", 0);
        // The parent handle travels as a Lua number and is converted only from 1 to below 2 to the
        // power 64, where the cast is defined. The fallback 0, negative numbers and NaN all leave
        // the window without a parent.
        if (handle >= 1 && handle < 18446744073709551616.0)
            parent = window::WindowHandle(handle);
    }
    Application& application = script_application();
    // With a parent, only the handle is used: the title, position and size read above are ignored.
    Window* window = parent != window::no_window
                         ? application.open_child_window(parent)
                         : application.open_window(title, x, y, width, height);
    push_script_object(L, script_object_kind::window, window);
    return 1;
}

i32 window_is_closing(lua_State* L) {
    Window* window = required_window(L, "is_closing");
    // The null test must come first: a window already closed counts as closing and is not touched.
    lua_pushboolean(L, !window || window->is_closing());
    return 1;
}

i32 window_close(lua_State* L) {
    Window* window = required_window(L, "close");
    if (!window)
        return 0;
    // The application keeps its main window to the end; it is only asked to close.
    bool destroyed = !window->is_main();
    // Whether this is the main window is read before this call, because the window may no longer
    // exist after it.
    script_application().close_window(window);
    // Clearing the userdata makes later calls with it see no window instead of a dangling pointer.
    // The main window's userdata stays valid.
    if (destroyed)
        clear_script_object(L, script_object_kind::window, window);
    return 0;
}

i32 window_set_keystroke_enabled(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    // The window argument only shifts the indexes here; the switch is a free function and is not
    // told which window was named.
    set_keystroke_enabled(u32(lua_tointeger(L, arguments.first)),
                          lua_toboolean(L, arguments.first + 1));
    return 0;
}

i32 window_set_cursor_position(lua_State* L) {
    WindowArguments arguments = window_arguments(L);
    LuaStack stack(L, 0);
    // The type must be checked before the cast below, which would read any light userdata as a
    // vector. Other arguments are ignored without an error.
    if (!arguments.window || !lua_is_vector3(stack, arguments.first))
        return 0;
    const auto* position = static_cast<const TempVector3*>(lua_touserdata(L, arguments.first));
    // Only x and y of the script's vector are used; z is replaced by 0.
    arguments.window->set_cursor_position({position->x, position->y, 0.0f});
    return 0;
}

} // namespace

void register_window_script_functions(LuaEnvironment& environment) {
    LuaEnvironment& e = environment;
    e.register_function_plain(table, "mouse_focus", window_flag<&Window::mouse_focus, false>);
    e.register_function_plain(table, "set_mouse_focus", window_set_flag<&Window::set_mouse_focus>);
    e.register_function_plain(table, "set_focus", window_action<&Window::set_focus>);
    e.register_function_plain(table, "has_focus", window_flag<&Window::has_focus, false>);
    e.register_function_plain(table, "set_title", window_set_title);
    e.register_function_plain(table, "set_cursor", window_set_cursor);
    e.register_function_plain(table, "show_cursor", window_flag<&Window::show_cursor, false>);
    e.register_function_plain(table, "set_show_cursor", window_set_flag<&Window::set_show_cursor>);
    // The second template argument is the answer without a window; this is the one flag that
    // answers true.
    e.register_function_plain(table, "clip_cursor", window_flag<&Window::clip_cursor, true>);
    e.register_function_plain(table, "set_clip_cursor", window_set_flag<&Window::set_clip_cursor>);
    e.register_function_plain(table, "is_resizable", window_is_resizable);
    e.register_function_plain(table, "set_resizable", window_set_flag<&Window::set_resizable>);
    e.register_function_plain(table, "is_fullscreen", window_is_fullscreen);
    e.register_function_plain(table, "get_ime_state", window_get_ime_state);
    e.register_function_plain(table, "get_ime_string", window_get_ime_string);
    e.register_function_plain(table, "has_ime_result", window_flag<&Window::has_ime_result, false>);
    e.register_function_plain(table, "pop_ime_result", window_pop_ime_result);
    e.register_function_plain(table, "is_ime_composing",
                              window_flag<&Window::is_ime_composing, false>);
    e.register_number_constant(table, "IME_COMPOSITION_STRING", ImeTextStore::composition_string);
    e.register_number_constant(table, "IME_READING_STRING", ImeTextStore::reading_string);
    e.register_function_plain(table, "minimize", window_action<&Window::minimize>);
    e.register_function_plain(table, "open", window_open);
    e.register_function_plain(table, "is_closing", window_is_closing);
    e.register_function_plain(table, "close", window_close);
    e.register_number_constant(table, "KEYSTROKE_WINDOWS", keystroke_windows);
    e.register_number_constant(table, "KEYSTROKE_ALT_TAB", keystroke_alt_tab);
    e.register_number_constant(table, "KEYSTROKE_ALT_ENTER", keystroke_alt_enter);
    e.register_number_constant(table, "KEYSTROKE_ALT_F4", keystroke_alt_f4);
    e.register_function_plain(table, "set_keystroke_enabled", window_set_keystroke_enabled);
    e.register_function_plain(table, "set_ime_enabled", window_set_flag<&Window::set_ime_enabled>);
}

void register_window_cursor_position(LuaEnvironment& environment) {
    environment.register_function_plain(table, "set_cursor_position", window_set_cursor_position);
}

} // namespace korvalin
