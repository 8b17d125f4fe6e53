/*
 * Exposes vector fields to Lua as the functions of one script table. Each function first builds a
 * FieldArguments, which resolves the handle in argument 1 and refuses what is not a field. Adding
 * and changing both go through with_settings, which copies the named program into temporary
 * memory, writes the script's parameters into the copy, reads box and duration, and lends the
 * result to a callback. Sampling packs its points into aligned four-float vectors, runs the field
 * over them in one call and turns the results back into script vectors.
 */
#include "particles/vector_field_script.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "particles/vector_field.h"
#include "resource/resource_manager.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"

#include <cstring>

namespace korvalin {

namespace {

// Large but finite: the span from -everywhere to everywhere is 2e37, still below the f32 maximum
// of about 3.4e38, so box arithmetic does not meet the inf - inf that real infinities would give.
constexpr f32 everywhere = 1e37f;

class FieldArguments : public MathArguments {
public:
    FieldArguments(lua_State* state, const char* function)
        : MathArguments(state, function), function(function) {
        // A field retires its handle when it goes, so a live handle names a live field.
        void* pointer = script_handle_record(L, 1, VectorField::type_tag);
        // The record is null for anything but a live field handle. refuse raises a Lua error and
        // does not come back, which is why field() can dereference field_ without a test.
        if (!pointer)
            refuse(1, "a vector field");
        field_ = static_cast<VectorField*>(pointer);
    }
    VectorField& field() const { return *field_; }

    // An entry id; ids no field hands out (negative, fractional, too large) come back as
    // no_vector_field_entry, which no entry has.
    u32 id(i32 index) const {
        if (lua_type(L, index) != LUA_TNUMBER)
            refuse(index, "an entry id");
        f64 value = lua_tonumber(L, index);
        // The range is tested before the cast, because converting a negative or too large f64 to
        // u64 is undefined. The round trip then finds fractions: 2.5 becomes 2, and 2.0 differs
        // from 2.5. NaN already fails the first comparison.
        bool whole = value >= 0.0 && value < f64(no_vector_field_entry) && value == f64(u64(value));
        return whole ? u32(value) : no_vector_field_entry;
    }

    void check_resource_name(i32 index) const {
        // The type is compared exactly because lua_tolstring also accepts numbers and would
        // rewrite them as strings in the stack slot.
        if (lua_type(L, index) != LUA_TSTRING)
            refuse(index, "a vector_field resource name");
    }

    const char* const function;

private:
    VectorField* field_ = nullptr;
};

// The value at index must already be known to be a string, since lua_tolstring gives null for
// other kinds of value such as tables.
u64 name64(lua_State* L, i32 index) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return IdHash64::from_data(i32(length), text).id;
}

// The resource named at index, copied into temp with the parameters at index + 1 written in, and
// the settings at index + 2; then use(settings). False, logged, when there is no resource or no
// memory for the copy.
template <class Use> bool with_settings(const FieldArguments& a, i32 index, Use use) {
    lua_State* L = a.L;
    ResourceManager* resources = a.environment.resources();
    const VariableBlob* data = resources ? resources->get<VariableBlob>(name64(L, index)) : nullptr;
    if (!resource_present(data)) {
        log_info("particles", "%s: no vector_field resource %s", a.function,
                 lua_tostring(L, index));
        return false;
    }
    // A loaded blob was checked whole, so its own sizes say how many bytes it has.
    u64 size = data->size();
    // The copy lives until this function returns, so use must not leave anything behind that
    // points into it.
    ScopedTempAllocator temp(thread_temp_pool());
    auto* copy = static_cast<VariableBlob*>(temp.allocate(size, 16).pointer);
    if (!copy) {
        log_info("particles", "%s: no memory for a copy of %s", a.function, lua_tostring(L, index));
        return false;
    }
    std::memcpy(copy, data, size);

    if (lua_type(L, index + 1) == LUA_TTABLE) {
        // A nil key starts the traversal; each lua_next then leaves the key at -2 and its value at
        // -1. index has to be a positive stack position, since these pushes would shift what a
        // negative one refers to.
        lua_pushnil(L);
        while (lua_next(L, index + 1)) {
            f32 lanes[4];
            // Only string keys name variables; lua_tolstring on another key would change it
            // under lua_next.
            if (lua_type(L, -2) == LUA_TSTRING && read_vector4_argument(L, -1, lanes)) {
                size_t length = 0;
                const char* name = lua_tolstring(L, -2, &length);
                VariableBlob::set_vector4(copy, IdHash32::from_data(i32(length), name).id, lanes);
            }
            // Drops the value and leaves the key, from which lua_next finds the following pair.
            lua_pop(L, 1);
        }
    }
    // The empty braces leave the box at zero for a moment; read_vector_field_settings replaces it
    // with the unbounded default before it looks at the script's table.
    VectorFieldSettings settings{copy, u32(size), {}, {}, everywhere};
    read_vector_field_settings(L, index + 2, settings);
    use(settings);
    // True says that use ran, not that the field accepted the program; add learns that from the id
    // it gets.
    return true;
}

int add(lua_State* L) {
    FieldArguments a(L, "VectorField.add");
    a.check_resource_name(2);
    // Stays at this value when with_settings fails before calling back, so a missing resource and
    // a refused program both end as nil.
    u32 id = no_vector_field_entry;
    with_settings(a, 2, [&](const VectorFieldSettings& s) { id = a.field().add(s); });
    if (id == no_vector_field_entry)
        lua_pushnil(L);
    else
        lua_pushnumber(L, id);
    return 1;
}

int change(lua_State* L) {
    FieldArguments a(L, "VectorField.change");
    u32 id = a.id(2);
    a.check_resource_name(3);
    // The resource is argument 3 here, so parameters are read from 4 and settings from 5. A
    // setting the script leaves out arrives as its default, not as the entry's present value.
    with_settings(a, 3, [&](const VectorFieldSettings& s) { a.field().change(id, s); });
    return 0;
}

int remove(lua_State* L) {
    FieldArguments a(L, "VectorField.remove");
    a.field().remove(a.id(2));
    return 0;
}

int evaluate(lua_State* L) {
    FieldArguments a(L, "VectorField.evaluate");
    if (lua_type(L, 2) != LUA_TTABLE) {
        const Vector3 point = a.vector3(2);
        alignas(16) f32 at[4] = {point.x, point.y, point.z, 0.0f};
        alignas(16) f32 result[4];
        // A single point is its own bounding box, so it serves as low corner, high corner and
        // point array at once.
        evaluate_vector_fields(&a.field(), at, at, 1, at, result);
        return a.push(Vector3{result[0], result[1], result[2]});
    }

    u32 n = u32(lua_objlen(L, 2));
    // Every point is checked before any memory is taken, so a refusal leaves nothing behind.
    for (u32 i = 0; i < n; ++i) {
        lua_rawgeti(L, 2, i32(i + 1));
        bool vector = lua_type(L, -1) == LUA_TLIGHTUSERDATA &&
                      temporary_kind(a.environment, lua_touserdata(L, -1)) != TempKind::none;
        lua_pop(L, 1);
        if (!vector)
            luaL_error(L, "%s: element %d of argument 2 must be a Vector3", a.function, i32(i + 1));
    }
    // Reserves n array slots, so the lua_rawseti calls below fill the table without growing it. An
    // empty input returns this empty table.
    lua_createtable(L, i32(n), 0);
    if (n == 0)
        return 1;
    // Carries the failure out of the inner block. luaL_error may leave by a jump that skips
    // destructors, so it is raised after temp has given its memory back.
    bool whole;
    {
        ScopedTempAllocator temp(thread_temp_pool());
        // Each point takes 32 bytes, 16 for its position and 16 for its result. With 3 points that
        // is 96 bytes, and the results begin at float 12. The u64 keeps the product from wrapping,
        // which in 32 bits would happen at 2^27 points.
        auto* points = static_cast<f32*>(temp.allocate(32 * u64(n), 16).pointer);
        whole = points != nullptr;
        if (whole) {
            f32* results = points + 4 * u64(n);
            // The box starts inside out so that the first point sets both corners: x values 5 and
            // -2 end as low -2 and high 5.
            alignas(16) f32 low[4] = {everywhere, everywhere, everywhere, 0.0f};
            alignas(16) f32 high[4] = {-everywhere, -everywhere, -everywhere, 0.0f};
            for (u32 i = 0; i < n; ++i) {
                lua_rawgeti(L, 2, i32(i + 1));
                f32* point = points + 4 * u64(i);
                std::memcpy(point, a.vector3_floats(-1), 3 * sizeof(f32));
                point[3] = 0.0f;
                lua_pop(L, 1);
                for (u32 k = 0; k < 3; ++k) {
                    low[k] = point[k] < low[k] ? point[k] : low[k];
                    high[k] = point[k] > high[k] ? point[k] : high[k];
                }
            }
            evaluate_vector_fields(&a.field(), low, high, n, points, results);
            for (u32 i = 0; i < n; ++i) {
                const f32* r = results + 4 * u64(i);
                lua_push_vector3(a.environment, L, Vector3{r[0], r[1], r[2]});
                lua_rawseti(L, -2, i32(i + 1));
            }
        }
    }
    if (!whole)
        luaL_error(L, "%s: no memory for %d points", a.function, i32(n));
    return 1;
}

constexpr MathFunction functions[] = {
    {"add", add},
    {"change", change},
    {"remove", remove},
    {"evaluate", evaluate},
};

// The three floats of a vector setting, or of a number n as (n, n, n); anything else keeps corner.
void read_corner(lua_State* L, i32 table, const char* key, f32* corner) {
    lua_getfield(L, table, key);
    f32 lanes[4];
    // Four lanes are read and three copied, so a quaternion given as a corner loses its w.
    if (read_vector4_argument(L, -1, lanes))
        std::memcpy(corner, lanes, 3 * sizeof(f32));
    lua_pop(L, 1);
}

} // namespace

bool read_vector4_argument(lua_State* L, i32 index, f32* lanes) {
    // Comparing the type keeps a numeric string such as "5" from passing as a number, which
    // lua_isnumber would allow.
    if (lua_type(L, index) == LUA_TNUMBER) {
        f32 n = f32(lua_tonumber(L, index));
        for (u32 k = 0; k < 4; ++k)
            lanes[k] = n;
        return true;
    }
    if (const f32* q = find_temporary_floats(L, index, TempKind::quaternion)) {
        std::memcpy(lanes, q, 4 * sizeof(f32));
        return true;
    }
    if (const f32* v = find_temporary_floats(L, index, TempKind::vector3)) {
        // A vector has three floats to read; the fourth lane is set apart.
        std::memcpy(lanes, v, 3 * sizeof(f32));
        lanes[3] = 0.0f;
        return true;
    }
    return false;
}

void read_vector_field_settings(lua_State* L, i32 index, VectorFieldSettings& settings) {
    for (u32 k = 0; k < 3; ++k) {
        settings.min[k] = -everywhere;
        settings.max[k] = everywhere;
    }
    settings.duration = everywhere;
    if (lua_type(L, index) != LUA_TTABLE)
        return;
    // Turns a relative index into an absolute one, because the lua_getfield calls push values.
    // With 5 values on the stack, -1 becomes 5 + -1 + 1 = 5.
    i32 table = index < 0 ? lua_gettop(L) + index + 1 : index;
    read_corner(L, table, "min", settings.min);
    read_corner(L, table, "max", settings.max);
    lua_getfield(L, table, "duration");
    if (lua_type(L, -1) == LUA_TNUMBER)
        settings.duration = f32(lua_tonumber(L, -1));
    lua_pop(L, 1);
}

void register_vector_field_script_api(LuaEnvironment& environment) {
    register_math_functions(environment, "VectorField", functions);
}

} // namespace korvalin
