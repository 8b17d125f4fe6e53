// LineObject: debug geometry from scripts. The line object comes first as its handle (dispatch
// alone takes the world first); colours are Color values, packed as line objects store them;
// optional arguments are told by how many arguments were passed, and a primitive given more than
// it takes draws nothing.
#include "render_objects/render_objects_script_api.h"
#include "render_objects/render_objects_world.h"
#include "renderer/core/colour_packing.h"
#include "renderer/twins/line_object.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_objects.h"

namespace korvalin {

namespace {

// The world's script object kind (the world library's name for it).
constexpr const char* world_kind = "World";

// The most segments, rings or bars one primitive may ask for.
constexpr i32 max_line_count = 512;

// A line object's call: the line object at index must be live, or the call raises naming the
// function.
struct LineCall {
    LineCall(lua_State* L, const char* function, int index = 1) : math(L, function) {
        lines = static_cast<LineObject*>(
            script_handle_record(L, index, script_type_tag::line_object));
        if (!lines)
            math.refuse(index, "a live line object");
    }

    u32 colour(i32 index) const {
        Quaternion c = math.quaternion(index);
        return pack_colour(c.x, c.y, c.z, c.w);
    }
    // A count given as a number: fractions are cut off, NaN is 0, values below the i32 range
    // take its low end. Every count becomes that many lines (or rings of them) at once, so one
    // past max_line_count is refused: a count of 2^31 - 1 would ask for gigabytes.
    i32 count(i32 index) const {
        lua_Number value = lua_tonumber(math.L, index);
        if (!(value > -2147483648.0))
            return value != value ? 0 : -2147483647 - 1;
        if (value >= max_line_count + 1.0)
            math.refuse(index, "a count of at most 512");
        return i32(value);
    }
    // The optional count at index, when that many arguments were passed.
    i32 count_or(i32 index, i32 fallback) const {
        return math.count() >= index ? count(index) : fallback;
    }

    MathArguments math;
    LineObject* lines;
};

int line_object_dispatch(lua_State* L) {
    LineCall call(L, "LineObject.dispatch", 2);
    void* world = script_object(L, 1, world_kind);
    if (!world)
        call.math.refuse(1, "a world");
    auto* placed_by = static_cast<RenderObjectsWorld*>(call.lines->placed_by);
    if (!placed_by || !placed_by->dispatch_line_object(world, *call.lines))
        call.math.refuse(2, "a line object of the world");
    return 0;
}

int line_object_reset(lua_State* L) {
    LineCall(L, "LineObject.reset").lines->reset();
    return 0;
}

int line_object_add_line(lua_State* L) {
    LineCall call(L, "LineObject.add_line");
    call.lines->add_line(call.colour(2), call.math.vector3(3), call.math.vector3(4));
    return 0;
}

int line_object_add_circle(lua_State* L) {
    LineCall call(L, "LineObject.add_circle");
    call.lines->add_circle(call.colour(2), call.math.vector3(3), call.math.number(4),
                           call.math.vector3(5), call.count_or(6, 40));
    return 0;
}

int line_object_add_sphere(lua_State* L) {
    LineCall call(L, "LineObject.add_sphere");
    if (call.math.count() > 6)
        return 0;
    call.lines->add_sphere(call.colour(2), call.math.vector3(3), call.math.number(4),
                           call.count_or(5, 40), call.count_or(6, 4));
    return 0;
}

int line_object_add_half_sphere(lua_State* L) {
    LineCall call(L, "LineObject.add_half_sphere");
    if (call.math.count() > 7)
        return 0;
    call.lines->add_half_sphere(call.colour(2), call.math.vector3(3), call.math.number(4),
                                call.math.vector3(5), call.count_or(6, 40), call.count_or(7, 4));
    return 0;
}

int line_object_add_box(lua_State* L) {
    LineCall call(L, "LineObject.add_box");
    call.lines->add_box(call.colour(2), call.math.matrix4x4(3), call.math.vector3(4));
    return 0;
}

int line_object_add_capsule(lua_State* L) {
    LineCall call(L, "LineObject.add_capsule");
    if (call.math.count() > 8)
        return 0;
    call.lines->add_capsule(call.colour(2), call.math.vector3(3), call.math.vector3(4),
                            call.math.number(5), call.count_or(6, 40), call.count_or(7, 8),
                            call.count_or(8, 20));
    return 0;
}

int line_object_add_cone(lua_State* L) {
    LineCall call(L, "LineObject.add_cone");
    call.lines->add_cone(call.colour(2), call.math.vector3(3), call.math.vector3(4),
                         call.math.number(5), call.count_or(6, 40), call.count_or(7, 20));
    return 0;
}

int line_object_add_axes(lua_State* L) {
    LineCall call(L, "LineObject.add_axes");
    call.lines->add_axes(call.math.matrix4x4(2),
                         call.math.count() >= 3 ? call.math.number(3) : 1.0f);
    return 0;
}

struct Binding {
    const char* name;
    lua_CFunction function;
};

constexpr Binding bindings[] = {
    {"dispatch", line_object_dispatch},
    {"reset", line_object_reset},
    {"add_line", line_object_add_line},
    {"add_circle", line_object_add_circle},
    {"add_sphere", line_object_add_sphere},
    {"add_half_sphere", line_object_add_half_sphere},
    {"add_box", line_object_add_box},
    {"add_capsule", line_object_add_capsule},
    {"add_cone", line_object_add_cone},
    {"add_axes", line_object_add_axes},
};

} // namespace

void register_line_object_script_api(LuaEnvironment& environment) {
    environment.register_table("LineObject");
    for (const Binding& binding : bindings)
        environment.register_function_plain("LineObject", binding.name, binding.function);
}

} // namespace korvalin
