/*
 * Turns calls from Lua into calls on a Gui: arguments are read from the Lua stack into a record,
 * which goes to the gui under a primitive id. The draw_ functions read through GuiArguments, a
 * cursor that moves past what it has consumed, and share small readers for the parts their calls
 * have in common. The create and update templates wrap the same draw_ functions, with a new id or
 * one from the script, so both accept the same argument tail. Errors are raised while arguments
 * are read, before the record reaches the gui. The two register functions expose the result to an
 * environment.
 */
#include "render_objects/gui_script.h"

#include "foundation/text/id_hash.h"
#include "render_objects/gui.h"
#include "render_objects/render_objects_script_api.h"
#include "render_objects/text_layout.h"
#include "render_objects/video_player.h"
#include "renderer/core/colour_packing.h"
#include "renderer/shading/material.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_objects.h"
#include "script/script_temporaries.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* video_player_kind = "VideoPlayer";

// The cursor over a call's arguments: index is the last one consumed.
struct GuiArguments {
    lua_State* L;
    i32 index;
    const char* function;

    // Goes negative once take() has stepped past the last argument: after Gui.rect(gui) has taken
    // its missing position, index is 2 and the top is 1, which gives -1. Compare with >= or >, as
    // a test for zero would miss that case.
    i32 remaining() const { return lua_gettop(L) - index; }
    bool more() const { return remaining() > 0; }
    // Looks at the next argument without consuming it, so a caller that uses the floats must
    // advance index itself; on null the same argument is still there for the next reader to try.
    const f32* next_temporary(TempKind kind) const {
        return more() ? find_temporary_floats(L, index + 1, kind) : nullptr;
    }
    // The next argument, whatever it is.
    i32 take() { return ++index; }
};

Gui& gui_argument(lua_State* L, const char* function) {
    auto* gui = static_cast<Gui*>(script_handle_record(L, 1, script_type_tag::gui));
    // luaL_error does not return, so the dereference below is reached only with a live gui.
    if (!gui)
        luaL_error(L, "Gui.%s: argument 1 must be a live gui.", function);
    return *gui;
}

const char* text_argument(lua_State* L, i32 index, const char* function) {
    // The type is tested rather than the result of lua_tostring, which would also accept a number
    // and turn the stack slot into a string.
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "Gui.%s: argument %d must be a string.", function, index);
    return lua_tostring(L, index);
}

// A name as a script gives it: its text hashed, or nothing for anything else.
const char* name_text(lua_State* L, i32 index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : "";
}

// An integer argument cut toward zero; a value beyond i32 (or NaN) reads as 0, as no layer can
// be that far out.
i32 integer_part(f64 value) {
    // The bounds are exclusive and one past the i32 range, because the cast cuts toward zero:
    // 2147483647.9 still becomes 2147483647, and -2147483648.5 becomes -2147483648. Testing before
    // the cast matters, since converting a double outside the range is undefined in C++.
    return value == value && value > -2147483649.0 && value < 2147483648.0 ? i32(value) : 0;
}

// The floats of any math temporary (a position may be given as any of them), else null.
const f32* any_temporary(lua_State* L, i32 index) {
    // The callers use at most the first three floats, which all three kinds have.
    for (TempKind kind : {TempKind::vector3, TempKind::quaternion, TempKind::matrix4x4}) {
        if (const f32* floats = find_temporary_floats(L, index, kind))
            return floats;
    }
    return nullptr;
}

// Both parts are optional and told apart by kind, so a colour may follow the position directly.
// The order is fixed, though: with the colour first, a size after it stays unread. A part left out
// keeps the value the record was made with.
void read_size_and_colour(GuiArguments& a, GuiRect& rect) {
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

// The position (x, y and the layer from its z), then an optional size and colour.
void read_gui_position(GuiArguments& a, GuiRect& rect) {
    // take() consumes the position's slot even if it holds no math temporary, so the arguments
    // behind it are still read from their usual places and x, y and layer keep their defaults.
    if (const f32* position = any_temporary(a.L, a.take())) {
        rect.x = position[0];
        rect.y = position[1];
        rect.layer = integer_part(position[2]);
    }
    read_size_and_colour(a, rect);
}

// The transform, the position (x, y and depth), the layer, then an optional size and colour.
void read_gui_position_3d(GuiArguments& a, GuiRect& rect, Matrix4x4& transform) {
    // Stands in for the transform when the argument is not a matrix; the slot is consumed either
    // way.
    transform = Matrix4x4::identity();
    if (const f32* m = find_temporary_floats(a.L, a.take(), TempKind::matrix4x4))
        std::memcpy(transform.m, m, sizeof transform.m);
    if (const f32* position = any_temporary(a.L, a.take())) {
        rect.x = position[0];
        rect.y = position[1];
        // Here z is a depth and stays a float, unlike in read_gui_position, because the layer has
        // an argument of its own.
        rect.depth = position[2];
    }
    // lua_tonumber gives 0 for a missing or non-numeric argument, which puts the primitive on
    // layer 0.
    rect.layer = integer_part(lua_tonumber(a.L, a.take()));
    read_size_and_colour(a, rect);
}

// Reads the optional pair of the word "letter_spacing" and its value. Both must be there: with
// index 6 and 8 arguments, the word is argument 7, the value argument 8, and index ends at 8.
// Without the pair the cursor stays put, so word_wrap can read its further arguments from the same
// place.
void read_letter_spacing(GuiArguments& a, GuiText& text) {
    // The type test comes before strcmp because lua_tostring gives null for a nil or a table.
    if (a.remaining() >= 2 && lua_type(a.L, a.index + 1) == LUA_TSTRING &&
        std::strcmp(lua_tostring(a.L, a.index + 1), "letter_spacing") == 0) {
        text.letter_spacing = f32(lua_tonumber(a.L, a.index + 2));
        a.index += 2;
    }
}

// Materials go by the 32-bit hash of their name, the same one gui_material looks up, whereas fonts
// use the 64-bit hash.
u32 material_argument(GuiArguments& a) {
    return IdHash32(name_text(a.L, a.take())).id;
}

void read_uv(GuiArguments& a, f32 uv[2]) {
    if (const f32* v = any_temporary(a.L, a.take())) {
        uv[0] = v[0];
        uv[1] = v[1];
    }
}

// Text, font, size and material, then the position tail and the letter spacing.
void read_text_head(GuiArguments& a, GuiText& text) {
    // Text is the one strict argument here: a wrong type raises an error. The font, size and
    // material fall back to what an empty name or a zero gives.
    text.text = text_argument(a.L, a.take(), a.function);
    text.font = IdHash64(name_text(a.L, a.take())).id;
    text.size = f32(lua_tonumber(a.L, a.take()));
    text.material = material_argument(a);
}

// Each drawing kind: reads its record from the cursor and hands it to the gui under id.
void draw_triangle(Gui& gui, u32 id, GuiArguments& a) {
    // For Gui.triangle with 10 arguments the corners are 2 to 4, the layer 5, the colour 6, the
    // material 7 and the texture coordinates 8 to 10. Colour and material can each be left out,
    // which moves the later ones forward.
    GuiTriangle triangle;
    for (auto& corner : triangle.corners) {
        // corner is a reference to an array, so sizeof covers the whole corner; a pointer in its
        // place would copy the wrong amount.
        if (const f32* v = any_temporary(a.L, a.take()))
            std::memcpy(corner, v, sizeof corner);
    }
    triangle.layer = integer_part(lua_tonumber(a.L, a.take()));
    if (const f32* colour = a.next_temporary(TempKind::quaternion)) {
        triangle.colour = pack_colour(colour[0], colour[1], colour[2], colour[3]);
        ++a.index;
    }
    // Only a string is taken as the material, so texture coordinates may follow the colour
    // directly and the record then keeps its default material.
    if (a.more() && lua_type(a.L, a.index + 1) == LUA_TSTRING)
        triangle.material = material_argument(a);
    // Texture coordinates come as three or not at all; without them every corner has (0, 0).
    if (a.remaining() >= 3 && find_temporary_floats(a.L, a.index + 1, TempKind::vector3) &&
        find_temporary_floats(a.L, a.index + 2, TempKind::vector3) &&
        find_temporary_floats(a.L, a.index + 3, TempKind::vector3)) {
        // All three were checked without moving the cursor, so a partial set is ignored as a whole
        // and no corner is changed.
        for (auto& uv : triangle.uvs)
            read_uv(a, uv);
    }
    gui.triangle(id, triangle);
}

void draw_rect(Gui& gui, u32 id, GuiArguments& a) {
    GuiRect rect;
    read_gui_position(a, rect);
    gui.rect(id, rect);
}

void draw_rect_3d(Gui& gui, u32 id, GuiArguments& a) {
    GuiRect rect;
    Matrix4x4 transform;
    read_gui_position_3d(a, rect, transform);
    gui.rect_3d(id, rect, transform);
}

void draw_bitmap(Gui& gui, u32 id, GuiArguments& a) {
    GuiBitmap bitmap;
    bitmap.material = material_argument(a);
    read_gui_position(a, bitmap.rect);
    gui.bitmap(id, bitmap);
}

void draw_bitmap_uv(Gui& gui, u32 id, GuiArguments& a) {
    GuiBitmap bitmap;
    bitmap.material = material_argument(a);
    // The two texture corners stand between the material and the position and are not optional:
    // each takes its slot, so leaving one out would make the position be read as a texture
    // coordinate.
    read_uv(a, bitmap.uv0);
    read_uv(a, bitmap.uv1);
    read_gui_position(a, bitmap.rect);
    gui.bitmap(id, bitmap);
}

void draw_bitmap_3d(Gui& gui, u32 id, GuiArguments& a) {
    GuiBitmap bitmap;
    Matrix4x4 transform;
    bitmap.material = material_argument(a);
    read_gui_position_3d(a, bitmap.rect, transform);
    gui.bitmap_3d(id, bitmap, transform);
}

void draw_bitmap_3d_uv(Gui& gui, u32 id, GuiArguments& a) {
    GuiBitmap bitmap;
    Matrix4x4 transform;
    bitmap.material = material_argument(a);
    read_uv(a, bitmap.uv0);
    read_uv(a, bitmap.uv1);
    read_gui_position_3d(a, bitmap.rect, transform);
    gui.bitmap_3d(id, bitmap, transform);
}

void draw_video(Gui& gui, u32 id, GuiArguments& a) {
    GuiVideo video;
    video.bitmap.material = material_argument(a);
    // The index is kept because the error below names the argument, which is 3 for Gui.video and 4
    // for Gui.update_video, where the id comes first.
    i32 index = a.take();
    auto* player = static_cast<VideoPlayer*>(script_object(a.L, index, video_player_kind));
    if (!player)
        luaL_error(a.L, "Gui.%s: argument %d must be a live VideoPlayer.", a.function, index);
    video.frame_format = u32(player->frame_format());
    // Format 1 has three planes in slots 0, 1 and 2, and format 0 puts its second plane in slot 1
    // * 2 = 2. Another format binds no textures, but the quad is still drawn.
    u32 planes = video.frame_format == 0 ? 2 : video.frame_format == 1 ? 3 : 0;
    // Format 0 has two planes, bound to slots t0 and t2.
    for (u32 plane = 0; plane < planes; ++plane)
        video.textures[video.frame_format == 0 ? plane * 2 : plane] =
            player->frame_texture(i32(plane));
    read_gui_position(a, video.bitmap.rect);
    gui.video(id, video);
}

// No player is named, so nothing is bound: the quad shows its material as it stands (the frames
// a 2D quad of the same material last bound, if any).
void draw_video_3d(Gui& gui, u32 id, GuiArguments& a) {
    GuiVideo video;
    // Equal to neither of the formats that draw_video gives textures for.
    video.frame_format = 0xFFFFFFFFu;
    Matrix4x4 transform;
    video.bitmap.material = material_argument(a);
    read_gui_position_3d(a, video.bitmap.rect, transform);
    gui.video_3d(id, video, transform);
}

void draw_text(Gui& gui, u32 id, GuiArguments& a) {
    GuiText text;
    read_text_head(a, text);
    read_gui_position(a, text.rect);
    // Comes after the position tail, since the optional size and colour stand before the spacing
    // pair; read earlier, it would meet a vector or a colour and find nothing.
    read_letter_spacing(a, text);
    gui.text(id, text);
}

void draw_text_3d(Gui& gui, u32 id, GuiArguments& a) {
    GuiText text;
    Matrix4x4 transform;
    read_text_head(a, text);
    read_gui_position_3d(a, text.rect, transform);
    read_letter_spacing(a, text);
    gui.text_3d(id, text, transform);
}

using Draw = void (*)(Gui&, u32, GuiArguments&);

// Creating: the gui's next id, drawn and returned; the id is taken only once the call is read.
template <Draw draw, const char* name> int create(lua_State* L) {
    // The name parameter is both the key in the script table and the name in error messages. The
    // cursor starts at 1, the gui, so that the first take() gives argument 2.
    Gui& gui = gui_argument(L, name);
    GuiArguments a{L, 1, name};
    u32 id = gui.next_id;
    draw(gui, id, a);
    // Stays behind draw, which can leave through a Lua error: a failed call then uses up no id.
    // With next_id at 5, a good call draws under 5, stores 6 and returns 5.
    gui.next_id = id + 1;
    lua_pushinteger(L, lua_Integer(id));
    return 1;
}

// A primitive id: one the gui can have given out (an integer from 0 below its next id's range).
u32 id_argument(lua_State* L, const char* function) {
    // lua_tonumber also converts numeric text, so the type test is what refuses "5". The range is
    // written as a negated condition so that NaN, which fails every comparison, is refused too. A
    // fraction is cut, 2.7 giving 2.
    f64 value = lua_tonumber(L, 2);
    if (lua_type(L, 2) != LUA_TNUMBER || !(value >= 0.0 && value < 4294967296.0))
        luaL_error(L, "Gui.%s: argument 2 must be a primitive id.", function);
    return u32(value);
}

// Argument 2 is the id, so the cursor starts there and the rest is read just as create reads it.
// The draw_ function fills a fresh record: an option left out arrives as the record's default, not
// as the value given earlier.
template <Draw draw, const char* name> int update(lua_State* L) {
    Gui& gui = gui_argument(L, name);
    u32 id = id_argument(L, name);
    GuiArguments a{L, 2, name};
    draw(gui, id, a);
    return 0;
}

// The id alone selects what goes; the name serves only the error messages. That is why the _uv
// variants have no destroy_ function of their own: destroy_bitmap makes the same call.
template <const char* name> int destroy(lua_State* L) {
    Gui& gui = gui_argument(L, name);
    gui.destroy_item(id_argument(L, name));
    return 0;
}

// A string literal cannot be a template argument, but a constexpr array at namespace scope can, so
// each name becomes one: rect gives rect_name, holding "rect".
#define KORVALIN_GUI_NAME(n) constexpr char n##_name[] = #n;
KORVALIN_GUI_NAME(triangle)
KORVALIN_GUI_NAME(update_triangle)
KORVALIN_GUI_NAME(destroy_triangle)
KORVALIN_GUI_NAME(rect)
KORVALIN_GUI_NAME(update_rect)
KORVALIN_GUI_NAME(destroy_rect)
KORVALIN_GUI_NAME(rect_3d)
KORVALIN_GUI_NAME(update_rect_3d)
KORVALIN_GUI_NAME(destroy_rect_3d)
KORVALIN_GUI_NAME(bitmap)
KORVALIN_GUI_NAME(update_bitmap)
KORVALIN_GUI_NAME(destroy_bitmap)
KORVALIN_GUI_NAME(bitmap_uv)
KORVALIN_GUI_NAME(update_bitmap_uv)
KORVALIN_GUI_NAME(bitmap_3d)
KORVALIN_GUI_NAME(update_bitmap_3d)
KORVALIN_GUI_NAME(destroy_bitmap_3d)
KORVALIN_GUI_NAME(bitmap_3d_uv)
KORVALIN_GUI_NAME(update_bitmap_3d_uv)
KORVALIN_GUI_NAME(video)
KORVALIN_GUI_NAME(update_video)
KORVALIN_GUI_NAME(destroy_video)
KORVALIN_GUI_NAME(video_3d)
KORVALIN_GUI_NAME(update_video_3d)
KORVALIN_GUI_NAME(destroy_video_3d)
KORVALIN_GUI_NAME(text)
KORVALIN_GUI_NAME(update_text)
KORVALIN_GUI_NAME(destroy_text)
KORVALIN_GUI_NAME(text_3d)
KORVALIN_GUI_NAME(update_text_3d)
KORVALIN_GUI_NAME(destroy_text_3d)
#undef KORVALIN_GUI_NAME

int gui_line_height(lua_State* L) {
    Gui& gui = gui_argument(L, "line_height");
    lua_pushnumber(L, gui.line_height(IdHash64(name_text(L, 2)).id, f32(lua_tonumber(L, 3))));
    return 1;
}

// Puts y into both the second and the third component, so a script finds it whether it reads the
// result as (x, y) or as a gui point (x, depth, y).
void push_pair(lua_State* L, LuaEnvironment& environment, f32 x, f32 y) {
    lua_push_vector3(environment, L, Vector3{x, y, y});
}

// Returns the minimum corner, the maximum corner, the pen position and the line height, in that
// order. The spacing pair directly follows the size, as there is no material or position in this
// call.
int gui_text_extents(lua_State* L) {
    constexpr const char* function = "text_extents";
    Gui& gui = gui_argument(L, function);
    GuiText text;
    GuiArguments a{L, 1, function};
    text.text = text_argument(L, a.take(), function);
    text.font = IdHash64(name_text(L, a.take())).id;
    text.size = f32(lua_tonumber(L, a.take()));
    read_letter_spacing(a, text);
    TextExtents e = gui.text_extents(text);
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    push_pair(L, environment, e.min_x, e.min_y);
    push_pair(L, environment, e.max_x, e.max_y);
    push_pair(L, environment, e.pen_x, e.pen_y);
    lua_pushnumber(L, e.line_height);
    return 4;
}

// A break set or a no-line-start/end set: a string, or a number as Lua writes it; else empty.
const char* characters_argument(lua_State* L, i32 index) {
    i32 type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, index) : "";
}

// Arguments 2 to 8 have fixed places; from 9 on the spacing pair may come first, then the two
// no-line sets. Without the pair the sets are arguments 9 and 10, with it 11 and 12. Returns the
// lines and a table of booleans.
int gui_word_wrap(lua_State* L) {
    constexpr const char* function = "word_wrap";
    Gui& gui = gui_argument(L, function);
    GuiText text;
    text.text = text_argument(L, 2, function);
    text.font = IdHash64(name_text(L, 3)).id;
    text.size = f32(lua_tonumber(L, 4));
    f32 width = f32(lua_tonumber(L, 5));
    const char* preferred = characters_argument(L, 6);
    const char* fallback = characters_argument(L, 7);
    const char* line_breaks = characters_argument(L, 8);
    GuiArguments a{L, 8, function};
    read_letter_spacing(a, text);
    const char* no_line_start = "";
    const char* no_line_end = "";
    if (a.remaining() >= 1)
        no_line_start = characters_argument(L, a.index + 1);
    if (a.remaining() >= 2)
        no_line_end = characters_argument(L, a.index + 2);

    Allocator& allocator = LuaEnvironment::from_state(L)->allocator();
    Array<String> lines(allocator);
    PodArray<u8> soft(allocator);
    gui.word_wrap(lines, soft, text, width, preferred, fallback, line_breaks, no_line_start,
                  no_line_end);
    lua_createtable(L, i32(lines.size()), 0);
    for (u32 i = 0; i < lines.size(); ++i) {
        // Lua copies the string, so the table stays valid after lines is freed on return.
        lua_pushstring(L, lines[i].c_str());
        lua_rawseti(L, -2, i32(i + 1));
    }
    lua_createtable(L, i32(soft.size()), 0);
    for (u32 i = 0; i < soft.size(); ++i) {
        // Pushed as a boolean because the number 0 counts as true in Lua.
        lua_pushboolean(L, soft[i] != 0);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 2;
}

int gui_has_all_glyphs(lua_State* L) {
    constexpr const char* function = "has_all_glyphs";
    Gui& gui = gui_argument(L, function);
    lua_pushboolean(
        L, gui.has_all_glyphs(text_argument(L, 2, function), IdHash64(name_text(L, 3)).id));
    return 1;
}

// (gui, x, y), (gui, transform) or (gui, transform, x, y); every form posts the settings.
int gui_move(lua_State* L) {
    Gui& gui = gui_argument(L, "move");
    Matrix4x4 transform = gui.settings.transform;
    f32 x = gui.settings.x, y = gui.settings.y;
    i32 index = 1;
    if (const f32* m = find_temporary_floats(L, 2, TempKind::matrix4x4)) {
        std::memcpy(transform.m, m, sizeof transform.m);
        index = 2;
    }
    if (lua_gettop(L) - index == 2) {
        x = f32(lua_tonumber(L, index + 1));
        y = f32(lua_tonumber(L, index + 2));
    }
    gui.move(transform, x, y);
    return 0;
}

int gui_resolution(lua_State* L) {
    // The host given at registration, stored as the function's first upvalue.
    auto* host = static_cast<const GuiScriptHost*>(lua_touserdata(L, lua_upvalueindex(1)));
    u32 width = 0, height = 0;
    // -1 means that no aspect is imposed, and the output's own width is returned. Otherwise the
    // width follows from the height: 720 with an aspect of 1.5 gives 1080.
    f32 aspect = -1.0f;
    if (host) {
        // An index of 0 tells the host that the script left that argument out, as Lua's arguments
        // start at 1.
        if (!host->output_size(L, lua_gettop(L) >= 1 ? 1 : 0, lua_gettop(L) >= 2 ? 2 : 0, width,
                               height))
            luaL_error(L, "Gui.resolution: the viewport or window is not a live one.");
        aspect = host->screen_aspect();
    }
    lua_pushnumber(L, aspect != -1.0f ? lua_Number(f32(height) * aspect) : lua_Number(width));
    lua_pushnumber(L, lua_Number(height));
    return 2;
}

int gui_material(lua_State* L) {
    Gui& gui = gui_argument(L, "material");
    Material* material = gui.material(IdHash32(name_text(L, 2)).id);
    if (material)
        push_script_record(L, material);
    else
        lua_pushnil(L);
    return 1;
}

int gui_has_video_player(lua_State* L) {
    // A string counts as true in Lua, so the result also works as a plain condition.
    lua_pushstring(L, "BINK");
    return 1;
}

// Vector2(x, y) is (x, y, 0); with any other count the third argument is z.
int vector2(lua_State* L) {
    f32 x = f32(lua_tonumber(L, 1)), y = f32(lua_tonumber(L, 2));
    f32 z = lua_gettop(L) == 2 ? 0.0f : f32(lua_tonumber(L, 3));
    lua_push_vector3(*LuaEnvironment::from_state(L), L, Vector3{x, y, z});
    return 1;
}

// Gui points are (x, depth, y): the turn is about the depth axis, and p goes to
// (p + T - P) R + P, moved by the position and then turned about the pivot.
int rotation_2d(lua_State* L) {
    MathArguments arguments(L, "Rotation2D");
    Vector3 position = arguments.vector3(1);
    f32 angle = arguments.number(2);
    // With the pivot left out it equals the position, the offset below is zero, and the position
    // is simply the translation: (3, 4) gives the row (3, 0, 4).
    Vector3 pivot = arguments.count() >= 3 ? arguments.vector3(3) : position;
    f32 c = std::cos(angle), s = std::sin(angle);
    Matrix4x4 m = {{{c, 0.0f, -s, 0.0f},
                    {0.0f, 1.0f, 0.0f, 0.0f},
                    {s, 0.0f, c, 0.0f},
                    {0.0f, 0.0f, 0.0f, 1.0f}}};
    f32 offset[3] = {position.x - pivot.x, 0.0f, position.y - pivot.y};
    f32 turned_pivot[3] = {pivot.x, 0.0f, pivot.y};
    // Fills the translation row with (T - P) R + P. For position (10, 0), pivot (0, 0) and a
    // quarter turn, c is 0 and s is 1, so the offset (10, 0, 0) becomes (0, 0, -10). The rows of m
    // read here are the rotation's, so writing row 3 does not disturb the sum.
    for (u32 column = 0; column < 3; ++column) {
        f32 sum = turned_pivot[column];
        for (u32 row = 0; row < 3; ++row)
            sum += offset[row] * m.m[row][column];
        m.m[3][column] = sum;
    }
    return arguments.push(m);
}

struct Registration {
    const char* name;
    lua_CFunction function;
};

// The table's order, which scripts can observe by iterating the table.
constexpr Registration gui_functions[] = {
    {triangle_name, create<draw_triangle, triangle_name>},
    {update_triangle_name, update<draw_triangle, update_triangle_name>},
    {destroy_triangle_name, destroy<destroy_triangle_name>},
    {rect_name, create<draw_rect, rect_name>},
    {update_rect_name, update<draw_rect, update_rect_name>},
    {destroy_rect_name, destroy<destroy_rect_name>},
    {rect_3d_name, create<draw_rect_3d, rect_3d_name>},
    {update_rect_3d_name, update<draw_rect_3d, update_rect_3d_name>},
    {destroy_rect_3d_name, destroy<destroy_rect_3d_name>},
    {bitmap_name, create<draw_bitmap, bitmap_name>},
    {update_bitmap_name, update<draw_bitmap, update_bitmap_name>},
    {destroy_bitmap_name, destroy<destroy_bitmap_name>},
    {bitmap_uv_name, create<draw_bitmap_uv, bitmap_uv_name>},
    {update_bitmap_uv_name, update<draw_bitmap_uv, update_bitmap_uv_name>},
    {bitmap_3d_name, create<draw_bitmap_3d, bitmap_3d_name>},
    {update_bitmap_3d_name, update<draw_bitmap_3d, update_bitmap_3d_name>},
    {destroy_bitmap_3d_name, destroy<destroy_bitmap_3d_name>},
    {bitmap_3d_uv_name, create<draw_bitmap_3d_uv, bitmap_3d_uv_name>},
    {update_bitmap_3d_uv_name, update<draw_bitmap_3d_uv, update_bitmap_3d_uv_name>},
    {video_name, create<draw_video, video_name>},
    {update_video_name, update<draw_video, update_video_name>},
    {destroy_video_name, destroy<destroy_video_name>},
    {video_3d_name, create<draw_video_3d, video_3d_name>},
    {update_video_3d_name, update<draw_video_3d, update_video_3d_name>},
    {destroy_video_3d_name, destroy<destroy_video_3d_name>},
    {"line_height", gui_line_height},
    {"text_extents", gui_text_extents},
    {"word_wrap", gui_word_wrap},
    {text_name, create<draw_text, text_name>},
    {update_text_name, update<draw_text, update_text_name>},
    {destroy_text_name, destroy<destroy_text_name>},
    {"has_all_glyphs", gui_has_all_glyphs},
    {text_3d_name, create<draw_text_3d, text_3d_name>},
    {update_text_3d_name, update<draw_text_3d, update_text_3d_name>},
    {destroy_text_3d_name, destroy<destroy_text_3d_name>},
    {"move", gui_move},
};

} // namespace

void register_gui_script_api(LuaEnvironment& environment, const GuiScriptHost* host) {
    for (const Registration& each : gui_functions)
        environment.register_function_plain("Gui", each.name, each.function);
    // Registered apart from the table above because it needs the host as an upvalue. The
    // const_cast only fits the parameter's type: gui_resolution casts the pointer back to const.
    environment.register_function("Gui", "resolution", gui_resolution,
                                  const_cast<GuiScriptHost*>(host));
    environment.register_function_plain("Gui", "material", gui_material);
    environment.register_function_plain("Gui", "has_video_player", gui_has_video_player);
    environment.register_number_constant("Gui", "MAX_LAYERS", 4096);
}

void register_gui_globals(LuaEnvironment& environment) {
    environment.register_global_function("Vector2", vector2);
    environment.register_global_function("Rotation2D", rotation_2d);
}

} // namespace korvalin
