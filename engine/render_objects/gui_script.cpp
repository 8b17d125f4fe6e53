#include "render_objects/gui_script.h"

#include "foundation/text/id_hash.h"
#include "render_objects/gui.h"
#include "renderer/colour_packing.h"
#include "script/lua_environment.h"
#include "script/script_temporaries.h"

#include <cstring>

namespace korvalin {

namespace {

// The cursor over a call's arguments: index is the last one consumed.
struct GuiArguments {
    lua_State* L;
    i32 index;

    bool more() const { return index < lua_gettop(L); }
    const f32* next_temporary(TempKind kind) const {
        return more() ? find_temporary_floats(L, index + 1, kind) : nullptr;
    }
};

Gui& gui_argument(lua_State* L, const char* function) {
    auto* gui = static_cast<Gui*>(script_handle_record(L, 1, script_type_tag::gui));
    if (!gui)
        luaL_error(L, "Gui.%s: argument 1 must be a live gui.", function);
    return *gui;
}

const char* text_argument(lua_State* L, i32 index, const char* function) {
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "Gui.%s: argument %d must be a string.", function, index);
    return lua_tostring(L, index);
}

// A name as a script gives it: its text hashed, or nothing for anything else.
const char* name_text(lua_State* L, i32 index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : "";
}

// The position (x, y and the layer from its z), then an optional size and colour.
void read_gui_position(GuiArguments& a, GuiRect& rect) {
    ++a.index;
    const f32* position = find_temporary_floats(a.L, a.index, TempKind::vector3);
    if (!position)
        position = find_temporary_floats(a.L, a.index, TempKind::quaternion);
    if (!position)
        position = find_temporary_floats(a.L, a.index, TempKind::matrix4x4);
    if (position) {
        rect.x = position[0];
        rect.y = position[1];
        f32 z = position[2];
        // Layers are the integer part of z; one beyond i32 cannot be a layer at all.
        rect.layer = z == z && z > -2147483648.0f && z < 2147483648.0f ? i32(z) : 0;
    }
    if (const f32* size = a.next_temporary(TempKind::vector3)) {
        rect.width = size[0];
        rect.height = size[1];
        ++a.index;
    }
    if (const f32* colour = a.next_temporary(TempKind::quaternion)) {
        rect.colour = pack_colour(colour[0], colour[1], colour[2], colour[3]);
        ++a.index;
    }
}

void read_letter_spacing(GuiArguments& a, GuiText& text) {
    if (lua_gettop(a.L) - a.index >= 2 && lua_type(a.L, a.index + 1) == LUA_TSTRING &&
        std::strcmp(lua_tostring(a.L, a.index + 1), "letter_spacing") == 0) {
        text.letter_spacing = f32(lua_tonumber(a.L, a.index + 2));
        a.index += 2;
    }
}

u32 created(lua_State* L, Gui& gui) {
    u32 id = gui.next_id++;
    lua_pushinteger(L, lua_Integer(id));
    return id;
}

int gui_rect(lua_State* L) {
    Gui& gui = gui_argument(L, "rect");
    GuiArguments a{L, 1};
    GuiRect rect;
    read_gui_position(a, rect);
    u32 id = gui.next_id;
    gui.rect(id, rect);
    created(L, gui);
    return 1;
}

int gui_text(lua_State* L) {
    Gui& gui = gui_argument(L, "text");
    GuiText text;
    text.text = text_argument(L, 2, "text");
    text.font = IdHash64(name_text(L, 3)).id;
    text.size = f32(lua_tonumber(L, 4));
    text.material = IdHash32(name_text(L, 5)).id;
    GuiArguments a{L, 5};
    read_gui_position(a, text.rect);
    read_letter_spacing(a, text);
    gui.text(gui.next_id, text);
    created(L, gui);
    return 1;
}

} // namespace

void register_gui_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("Gui", "rect", gui_rect);
    environment.register_function_plain("Gui", "text", gui_text);
}

} // namespace korvalin
