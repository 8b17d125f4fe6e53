// MathTablesFixture: a script environment with the math tables registered, a global `show` that
// prints any values compactly (numbers and temporaries to five digits, integers in full, -0 kept,
// rounding noise below 5e-6 shown as 0), a global `same_function` that tells whether two values
// are one C function, and table-driven checks of Lua expressions and of refused arguments. The
// rings are large enough that no test's temporaries wrap around.
//
// Globals for refused arguments: `unit` is a unit reference (an odd light userdata), `camera` an
// engine object with its tag, `null` the zero light userdata.
#pragma once

#include "script/math/math_tables.h"
#include "script/script_type_tag.h"
#include "tests/script/script_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvalin::test {

struct ExpressionCase {
    const char* expression;
    const char* shown;
};

struct RefusalCase {
    const char* code;
    const char* message; // a part of the error text
};

class MathTablesFixture : public ScriptFixture {
protected:
    MathTablesFixture() {
        LuaEnvironmentSettings settings;
        settings.max_temp_vector3 = settings.max_temp_quaternion = 4096;
        settings.max_temp_matrix4x4 = 4096;
        build(settings);
        register_math_tables(*environment);
        environment->register_global_function("show", show);
        environment->register_global_function("same_function", [](lua_State* L) {
            lua_CFunction a = lua_tocfunction(L, 1);
            lua_pushboolean(L, a && a == lua_tocfunction(L, 2));
            return 1;
        });
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(7) << 1 | 1));
        lua_setglobal(L, "unit");
        lua_pushlightuserdata(L, &camera_);
        lua_setglobal(L, "camera");
        lua_pushlightuserdata(L, nullptr);
        lua_setglobal(L, "null");
    }

    // The text show gives for the expression's values.
    std::string shown(const std::string& expression) {
        return eval_lua(*environment, expression, "show");
    }

    template <size_t N> void expect_shown(const ExpressionCase (&cases)[N]) {
        for (const ExpressionCase& c : cases)
            EXPECT_EQ(shown(c.expression), c.shown) << c.expression;
    }

    template <size_t N> void expect_refused(const RefusalCase (&cases)[N]) {
        for (const RefusalCase& c : cases) {
            std::string error = run(c.code);
            EXPECT_NE(error.find(c.message), std::string::npos)
                << c.code << "\n  gave: " << first_line(error);
        }
    }

private:
    static void append_number(std::string& out, f64 value) {
        char text[32];
        if (value == 0 || std::fabs(value) < 5e-6)
            std::snprintf(text, sizeof text, "%s", value == 0 && std::signbit(value) ? "-0" : "0");
        else if (value == std::floor(value) && std::fabs(value) < 0x1p53)
            std::snprintf(text, sizeof text, "%.0f", value);
        else
            std::snprintf(text, sizeof text, "%.5g", value);
        out += text;
    }

    static void append_floats(std::string& out, const f32* floats, int count) {
        out += "(";
        for (int i = 0; i < count; ++i) {
            if (i)
                out += ", ";
            append_number(out, floats[i]);
        }
        out += ")";
    }

    static int show(lua_State* L) {
        LuaEnvironment& environment = *LuaEnvironment::from_state(L);
        std::string out;
        for (int i = 1; i <= lua_gettop(L); ++i) {
            if (i > 1)
                out += " ";
            TempKind kind = lua_type(L, i) == LUA_TLIGHTUSERDATA
                                ? temporary_kind(environment, lua_touserdata(L, i))
                                : TempKind::none;
            const auto* floats =
                kind == TempKind::none
                    ? nullptr
                    : reinterpret_cast<const f32*>(static_cast<char*>(lua_touserdata(L, i)) + 4);
            if (kind == TempKind::vector3)
                append_floats(out, floats, 3);
            else if (kind == TempKind::quaternion)
                append_floats(out, floats, 4);
            else if (kind == TempKind::matrix4x4)
                for (int r = 0; r < 4; ++r)
                    append_floats(out, floats + 4 * r, 4);
            else if (lua_type(L, i) == LUA_TNUMBER)
                append_number(out, lua_tonumber(L, i));
            else if (lua_type(L, i) == LUA_TSTRING)
                out += lua_tostring(L, i);
            else if (lua_type(L, i) == LUA_TBOOLEAN)
                out += lua_toboolean(L, i) ? "true" : "false";
            else
                out += luaL_typename(L, i);
        }
        lua_pushstring(L, out.c_str());
        return 1;
    }

    struct {
        u32 tag = script_type_tag::camera;
        f32 fields[3] = {1, 2, 3};
    } camera_;
};

} // namespace korvalin::test
