/*
 * Finds which units of a script's table lie close together. The script function checks the table,
 * collects the world positions of the usable units with their places in it, and picks the wider of
 * x and y as the sweep axis. find_intersecting_pairs sorts along that axis and compares each
 * record only with those close behind it, and the pairs go back to Lua as one flat list.
 */
#include "ai/intersecting_units.h"

#include "ai/ai_script_arguments.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "world/unit.h"

#include <algorithm>
#include <cmath>

namespace korvalin {

namespace {

constexpr f32 largest_float = 3.4028235e38f;

struct SweepRecord {
    f32 sweep;
    f32 second;
    f32 third;
    i32 index;
};

f32 component(const Vector3& v, u32 axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

int find_intersecting_units(lua_State* L) {
    const char* function = "AI.find_intersecting_units";
    if (lua_type(L, 1) != LUA_TTABLE)
        refuse_argument(L, function, 1, "a table of units");
    f32 radius = real_argument(L, 2, function);
    u32 n = u32(lua_objlen(L, 1));
    // The whole table is checked before any temporary memory is opened, because a Lua error can
    // leave by longjmp and skip destructors. The second pass can then ignore what unit_reference
    // returns.
    for (u32 i = 1; i <= n; ++i) {
        lua_rawgeti(L, 1, i32(i));
        u32 reference = 0;
        bool unit = unit_reference(L, -1, reference);
        lua_pop(L, 1);
        if (!unit)
            refuse_argument(L, function, 1, "a table of units");
    }

    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<Vector3> positions(temp);
    PodArray<i32> indices(temp);
    PodArray<IntersectingPair> pairs(temp);
    Vector3 low{largest_float, largest_float, 0}, high{-largest_float, -largest_float, 0};
    for (u32 i = 0; i < n; ++i) {
        lua_rawgeti(L, 1, i32(i + 1));
        u32 reference = 0;
        unit_reference(L, -1, reference);
        lua_pop(L, 1);
        // A destroyed unit has no position to pair: it is left out, the others keep their places.
        const Unit* unit = referenced_unit(reference);
        if (!unit || unit->graph().node_count == 0)
            continue;
        Vector3 p = translation_of(unit->graph().worlds[0]);
        // Not a place to be near anything, and the sort needs numbers that order.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            continue;
        u32 before = positions.size();
        positions.push_back(p);
        // Places count from 0, so the unit in Lua slot 1 is 0 in the result.
        indices.push_back(i32(i));
        if (indices.size() != positions.size()) {
            positions.resize(before);
            continue;
        }
        low = {std::min(low.x, p.x), std::min(low.y, p.y), 0};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), 0};
    }
    // The wider spread leaves fewer neighbours within reach of each record. Height is never swept,
    // only compared; a tie takes x.
    u32 axis = high.y - low.y > high.x - low.x ? 1 : 0;
    find_intersecting_pairs(positions.data(), indices.data(), positions.size(), radius, axis,
                            pairs);
    // Pairs (0, 2) and (1, 3) become {0, 2, 1, 3}.
    lua_createtable(L, i32(2 * pairs.size()), 0);
    for (u32 k = 0; k < pairs.size(); ++k) {
        lua_pushinteger(L, pairs[k].first);
        lua_rawseti(L, -2, i32(2 * k + 1));
        lua_pushinteger(L, pairs[k].second);
        lua_rawseti(L, -2, i32(2 * k + 2));
    }
    return 1;
}

} // namespace

void find_intersecting_pairs(const Vector3* positions, const i32* indices, u32 count, f32 radius,
                             u32 axis, PodArray<IntersectingPair>& out) {
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<SweepRecord> records(temp);
    if (!records.resize(count + 1))
        return;
    for (u32 i = 0; i < count; ++i) {
        const Vector3& p = positions[i];
        // The other axes follow in a cycle: sweeping y makes z second and x third. The index
        // travels along because sorting loses the input order.
        records[i] = {component(p, axis), component(p, (axis + 1) % 3),
                      component(p, (axis + 2) % 3), indices[i]};
    }
    // The closing record ends every inner sweep without a bound check.
    records[count] = {largest_float, 0, 0, -1};
    std::sort(records.begin(), records.begin() + count,
              [](const SweepRecord& a, const SweepRecord& b) { return a.sweep < b.sweep; });
    f32 d = 2 * radius;
    for (u32 i = 0; i < count; ++i) {
        const SweepRecord& p = records[i];
        // Records ascend, so the first one out of reach ends the sweep. With radius 1 and sweeps
        // 0, 1.5, 2 and 5, the record at 0 is compared with 1.5 alone.
        for (u32 j = i + 1; j < count && records[j].sweep - p.sweep < d; ++j) {
            const SweepRecord& q = records[j];
            f32 second = q.second - p.second, third = q.third - p.third;
            // The test is a box, not a sphere: with radius 1, units 1.9 apart on all three axes
            // still pair.
            if (-d < second && second < d && -d < third && third < d)
                out.push_back({p.index, q.index});
        }
    }
}

void register_intersecting_units_script_api(LuaEnvironment& environment) {
    environment.register_function_plain("AI", "find_intersecting_units", find_intersecting_units);
}

} // namespace korvalin
