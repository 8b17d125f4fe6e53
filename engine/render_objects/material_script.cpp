/*
 * Gives scripts the Material table, which sets shader variables and pass flags by name.
 * MaterialCall resolves the handle in argument 1 and hashes the name in argument 2; each setter
 * then reads its value from argument 3 and passes it to the matching Material method. Vectors and
 * colours travel in the script's Vector3 and Quaternion values, so some setters drop or reorder
 * components.
 */
#include "foundation/text/id_hash.h"
#include "render_objects/render_objects_script_api.h"
#include "renderer/core/shader_pass_flags.h"
#include "renderer/shading/material.h"
#include "script/math/math_arguments.h"
#include "script/script_type_tag.h"

namespace korvalin {

namespace {

// A material's call: argument 1 must be a live material (of a mesh, a light or an environment),
// argument 2 the variable or flag name.
struct MaterialCall {
    MaterialCall(lua_State* L, const char* function)
        : math(L, function),
          material(static_cast<Material*>(script_handle_record(L, 1, script_type_tag::material))) {
        if (!material)
            math.refuse(1, "a live material");
    }

    // Only a real string is taken: lua_tostring would turn a number into a string in place and
    // hash its digits as a name.
    u32 name() const {
        if (lua_type(math.L, 2) != LUA_TSTRING)
            math.refuse(2, "a name");
        return IdHash32(lua_tostring(math.L, 2)).id;
    }

    MathArguments math;
    Material* material;
};

int id(lua_State* L) {
    MaterialCall call(L, "Material.id");
    // The remainder keeps the id between 0 and 0x7FFFFFFE, so it is never negative even as a
    // 32-bit integer. Different names can share an id: 0x80000000 and 1 both give 1.
    lua_pushinteger(L, lua_Integer(call.material->name % 0x7FFFFFFFu));
    return 1;
}

int set_scalar(lua_State* L) {
    MaterialCall call(L, "Material.set_scalar");
    u32 name = call.name();
    // lua_isnumber also accepts a string that reads as a number, such as "0.5"; nil or a missing
    // value is refused.
    if (!lua_isnumber(L, 3))
        call.math.refuse(3, "a number");
    call.material->set_scalar(name, call.math.number(3));
    return 0;
}

int set_vector2(lua_State* L) {
    MaterialCall call(L, "Material.set_vector2");
    u32 name = call.name();
    // The pair is passed as a Vector3, whose z is ignored.
    Vector3 v = call.math.vector3(3);
    call.material->set_vector2(name, v.x, v.y);
    return 0;
}

int set_vector3(lua_State* L) {
    MaterialCall call(L, "Material.set_vector3");
    u32 name = call.name();
    Vector3 v = call.math.vector3(3);
    call.material->set_vector3(name, v.x, v.y, v.z);
    return 0;
}

int set_vector4(lua_State* L) {
    MaterialCall call(L, "Material.set_vector4");
    u32 name = call.name();
    // The quaternion serves as a plain four-component vector here, with its components passed on
    // in order.
    Quaternion q = call.math.quaternion(3);
    call.material->set_vector4(name, q.x, q.y, q.z, q.w);
    return 0;
}

int set_matrix4x4(lua_State* L) {
    MaterialCall call(L, "Material.set_matrix4x4");
    u32 name = call.name();
    call.material->set_matrix4x4(name, call.math.matrix4x4(3));
    return 0;
}

// A colour is a quaternion temporary holding (a, r, g, b) from 0 to 255.
int set_color(lua_State* L) {
    MaterialCall call(L, "Material.set_color");
    u32 name = call.name();
    Quaternion argb = call.math.quaternion(3);
    // This is 1/255, which brings each component from 0 to 255 down to 0 to 1.
    constexpr f32 scale = 0.003921569f;
    // Alpha moves from first to last, giving (r, g, b, a): the script's (255, 51, 0, 0) is stored
    // as about (0.2, 0, 0, 1).
    call.material->set_vector4(name, argb.y * scale, argb.z * scale, argb.w * scale,
                               argb.x * scale);
    return 0;
}

int set_shader_pass_flag(lua_State* L) {
    MaterialCall call(L, "Material.set_shader_pass_flag");
    u32 flag = call.name();
    Material& material = *call.material;
    // Starts from the material's current flags and writes the whole word back, because the setter
    // takes all flags at once. A missing third argument counts as false.
    material.set_shader_pass_flags(
        set_shader_pass_flag_bit(material.shader_pass_flags, flag, lua_toboolean(L, 3) != 0));
    return 0;
}

constexpr MathFunction material_functions[] = {
    {"id", id},
    {"set_scalar", set_scalar},
    {"set_vector2", set_vector2},
    {"set_vector3", set_vector3},
    {"set_vector4", set_vector4},
    {"set_matrix4x4", set_matrix4x4},
    {"set_color", set_color},
    {"set_shader_pass_flag", set_shader_pass_flag},
};

} // namespace

void register_material_script_api(LuaEnvironment& environment) {
    register_math_functions(environment, "Material", material_functions);
}

} // namespace korvalin
