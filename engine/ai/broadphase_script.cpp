/*
 * Binds Broadphase to Lua. create makes a userdata that owns a Broadphase; each other function
 * except gc gets that object back from argument 1 through broadphase_argument, checks its
 * remaining arguments and then works on the object. Ids are known to be live before move or remove
 * is called, so a false from either is reported as lack of memory. Units are stored as references,
 * and query and all leave out those whose unit no longer lives.
 */
#include "ai/broadphase_script.h"

#include "ai/ai_script_arguments.h"
#include "ai/broadphase.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "script/lua_environment.h"
#include "script/math/math_arguments.h"
#include "script/script_temporaries.h"
#include "script/unit_reference.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace korvalin {

namespace {

constexpr const char* table = "Broadphase";
constexpr i32 mode_none = 0, mode_inclusive = 1, mode_exclusive = 2;

// A broadphase's userdata: the object it owns (null once collected) and its allocator.
struct BroadphaseSlot {
    Broadphase* broadphase;
    Allocator* allocator;
};

// A null slot means some other value, a null broadphase one already collected. The reference holds
// for the call, because the userdata stays on that call's stack.
Broadphase& broadphase_argument(lua_State* L, const char* function) {
    auto* slot = static_cast<BroadphaseSlot*>(table_userdata(L, 1, table));
    if (!slot || !slot->broadphase)
        refuse_argument(L, function, 1, "a broadphase");
    return *slot->broadphase;
}

u32 id_argument(lua_State* L, i32 index, const Broadphase& broadphase, const char* function) {
    u32 id = index_argument(L, index, broadphase.entries.size(), function, "a live entry id");
    // The index check lets removed ids through, since entries does not shrink when one is removed;
    // only the live flag tells them apart.
    if (!broadphase.is_live(id))
        refuse_argument(L, function, index, "a live entry id");
    return id;
}

// An optional mask: -1 (every bit) unless the script passed at least index arguments.
i32 mask_argument(lua_State* L, i32 index) {
    // An explicit nil counts as passed and reads as 0, no bits at all, while leaving the argument
    // out gives -1.
    return lua_gettop(L) >= index ? i32(lua_tointeger(L, index)) : -1;
}

void push_unit_reference(lua_State* L, u32 reference) {
    // The reference is packed into the pointer value itself, shifted left with the low bit set: 5
    // becomes 11. The result is not an address and must not be followed as one.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(reference) << 1 | 1));
}

int create(lua_State* L) {
    // Argument 1 is the table itself; the script wrote the size as argument 1.
    if (lua_type(L, 2) != LUA_TNUMBER || !(lua_tonumber(L, 2) > 0))
        refuse_argument(L, "Broadphase", 1, "a size above 0");
    f32 size = f32(lua_tonumber(L, 2));
    Allocator& allocator = *constructor_context<Allocator*>(L);
    auto* slot =
        static_cast<BroadphaseSlot*>(push_table_userdata(L, table, sizeof(BroadphaseSlot)));
    if (!slot)
        luaL_error(L, "Broadphase: the Broadphase table is gone from the registry.");
    *slot = {nullptr, &allocator};
    // The userdata already holds null here, so if the error below is raised, gc finds no object in
    // it. The allocator appears twice: once to hold the object, once for the object's own arrays.
    slot->broadphase = make_object<Broadphase>(allocator, allocator, size);
    if (!slot->broadphase)
        luaL_error(L, "Broadphase: out of memory.");
    return 1;
}

int gc(lua_State* L) {
    if (auto* slot = static_cast<BroadphaseSlot*>(table_userdata(L, 1, table))) {
        delete_object(*slot->allocator, slot->broadphase);
        // gc is registered beside the other functions, so a script can call it by hand. The null
        // keeps a second call from freeing the object again and makes broadphase_argument refuse
        // this userdata from then on.
        slot->broadphase = nullptr;
    }
    return 0;
}

int add(lua_State* L) {
    const char* function = "Broadphase.add";
    Broadphase& broadphase = broadphase_argument(L, function);
    u32 unit = unit_reference_argument(L, 2, function);
    Vector3 position = position_argument(L, 3, function);
    f32 radius = real_argument(L, 4, function);
    u32 id = broadphase.add(unit, position, radius, mask_argument(L, 5));
    if (id == Broadphase::no_entry)
        luaL_error(L, "%s: out of memory.", function);
    lua_pushinteger(L, id);
    return 1;
}

int move(lua_State* L) {
    const char* function = "Broadphase.move";
    Broadphase& broadphase = broadphase_argument(L, function);
    u32 id = id_argument(L, 2, broadphase, function);
    if (!broadphase.move(id, position_argument(L, 3, function)))
        luaL_error(L, "%s: out of memory.", function);
    return 0;
}

int set_mask(lua_State* L) {
    const char* function = "Broadphase.set_mask";
    Broadphase& broadphase = broadphase_argument(L, function);
    u32 id = id_argument(L, 2, broadphase, function);
    // The mask plays no part in which cell an entry sits in, so it can be written in place.
    // Without a third argument every bit is set.
    broadphase.entries[id].mask = mask_argument(L, 3);
    return 0;
}

int mask(lua_State* L) {
    const char* function = "Broadphase.mask";
    Broadphase& broadphase = broadphase_argument(L, function);
    lua_pushinteger(L, broadphase.entries[id_argument(L, 2, broadphase, function)].mask);
    return 1;
}

int remove(lua_State* L) {
    const char* function = "Broadphase.remove";
    Broadphase& broadphase = broadphase_argument(L, function);
    if (!broadphase.remove(id_argument(L, 2, broadphase, function)))
        luaL_error(L, "%s: out of memory.", function);
    return 0;
}

// query(broadphase, position, radius, results, [mode], [mask], [sort]): the units found go to
// results[1..n] (the entries beyond n stay); returns n.
int query(lua_State* L) {
    const char* function = "Broadphase.query";
    Broadphase& broadphase = broadphase_argument(L, function);
    Vector3 position = position_argument(L, 2, function);
    f32 radius = real_argument(L, 3, function);
    if (lua_type(L, 4) != LUA_TTABLE)
        refuse_argument(L, function, 4, "a table for the results");
    i32 mode = lua_isnoneornil(L, 5) ? mode_none : i32(lua_tointeger(L, 5));
    // Unlike in mask_argument, a missing mask is 0 here, which filters out nothing in either
    // masked mode.
    i32 query_mask = lua_isnoneornil(L, 6) ? 0 : i32(lua_tointeger(L, 6));
    bool sort = !lua_isnoneornil(L, 7) && lua_toboolean(L, 7);

    // Temporary memory is taken only after the last argument check, since a refusal does not
    // return.
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<const BroadphaseEntry*> found(temp);
    if (mode == mode_none)
        broadphase.query(position, radius, found);
    else if (mode == mode_inclusive)
        broadphase.query_inclusive(position, radius, query_mask, found);
    else if (mode == mode_exclusive)
        broadphase.query_exclusive(position, radius, query_mask, found);
    if (sort) {
        // Measured to the centre, not the surface: a sphere 6 away with radius 5 comes after one 4
        // away with radius 1. Squares sort in the same order as distances, so no root is needed.
        // Entries at equal distance come in no fixed order.
        auto distance = [&](const BroadphaseEntry* entry) {
            Vector3 d{entry->centre.x - position.x, entry->centre.y - position.y,
                      entry->centre.z - position.z};
            return d.x * d.x + d.y * d.y + d.z * d.z;
        };
        std::sort(found.begin(), found.end(),
                  [&](const BroadphaseEntry* a, const BroadphaseEntry* b) {
                      return distance(a) < distance(b);
                  });
    }
    i32 n = 0;
    for (const BroadphaseEntry* entry : found) {
        // Dead units are skipped before n is raised, so results[1..n] has no holes.
        if (!UnitReference::live(entry->unit))
            continue;
        push_unit_reference(L, entry->unit);
        lua_rawseti(L, 4, ++n);
    }
    lua_pushinteger(L, n);
    return 1;
}

// A new table of the live entries whose units live, in id order: {position, radius, unit} each.
int all(lua_State* L) {
    Broadphase& broadphase = broadphase_argument(L, "Broadphase.all");
    LuaEnvironment& environment = *LuaEnvironment::from_state(L);
    ScopedTempAllocator temp(thread_temp_pool());
    PodArray<const BroadphaseEntry*> live(temp);
    broadphase.live_entries(live);
    lua_createtable(L, i32(live.size()), 0);
    i32 n = 0;
    for (const BroadphaseEntry* entry : live) {
        if (!UnitReference::live(entry->unit))
            continue;
        lua_createtable(L, 3, 0);
        lua_push_vector3(environment, L, entry->centre);
        lua_rawseti(L, -2, 1);
        lua_pushnumber(L, entry->radius);
        lua_rawseti(L, -2, 2);
        push_unit_reference(L, entry->unit);
        lua_rawseti(L, -2, 3);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// create is not listed, because register_constructor installs it as the table's __call. A function
// added here also changes the count asserted below.
constexpr MathFunction functions[] = {
    {"__gc", gc},   {"add", add},       {"move", move},   {"set_mask", set_mask},
    {"mask", mask}, {"remove", remove}, {"query", query}, {"all", all},
};
static_assert(std::size(functions) == 8, "every Broadphase function is registered once");

} // namespace

void register_broadphase_script_api(LuaEnvironment& environment, Allocator& allocator) {
    // The registrar copies the bytes of this pointer, so the local may go out of scope, but the
    // allocator must outlive the environment. create reads the copy back as an Allocator*, so the
    // two types must agree.
    Allocator* context = &allocator;
    register_constructor(environment, table, create, &context, sizeof context);
    register_math_functions(environment, table, functions);
    environment.register_number_constant(table, "NONE", mode_none);
    environment.register_number_constant(table, "INCLUSIVE", mode_inclusive);
    environment.register_number_constant(table, "EXCLUSIVE", mode_exclusive);
}

} // namespace korvalin
