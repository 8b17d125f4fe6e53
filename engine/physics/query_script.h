// What the query script functions share (raycast_script.h states the contract): how they read the
// world argument and the query options, how raycast hits reach Lua, and the process-wide state of
// the registrar. Internal to the physics library; main thread only.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/memory/allocator.h"
#include "physics/scene_queries.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"

namespace korvalin {

struct Raycast;

// A pending PhysicsWorld.overlap: the environment's main state, the registry reference of the
// callback and that of the table to refill (-1: a new table each time). Scripts hold it by its
// handle, which stops resolving when the request goes (after its callback, or at shutdown).
struct OverlapRequest {
    OverlapRequest() = default;
    OverlapRequest(const OverlapRequest&) = delete;
    OverlapRequest& operator=(const OverlapRequest&) = delete;
    ~OverlapRequest() { retire_script_handle(script_handle); }

    u32 tag = script_type_tag::overlap_request;
    u32 script_handle = no_script_handle;
    lua_State* L = nullptr;
    i32 callback = -1;
    i32 table = -1;
};

// Set by register_raycast_script_api, emptied by release_script_raycasts.
struct QueryScriptState {
    Allocator* allocator = nullptr;
    Array<OverlapRequest*>* pending_overlaps = nullptr; // until their callback has run
    Array<Raycast*>* raycasts = nullptr;                // every live Raycast record
    lua_State* shared_table_state = nullptr;
    i32 shared_table = -1; // registry reference in shared_table_state; -1 until first used
    bool shut_down = false;
};
QueryScriptState& query_script_state();

// One call of a query function whose argument 1 is a PhysicsWorld.
struct QueryCall : MathArguments {
    QueryCall(lua_State* state, const char* function);
    // The string at index, else a Lua error naming the function.
    const char* string(i32 index) const;
    // A new record from the registrar's allocator, kept in list; a Lua error naming the function
    // when the tables are not registered (no list) or memory runs out.
    template <class T, class... Args> T& make_listed(Array<T*>* list, Args&&... args) const {
        Allocator* allocator = query_script_state().allocator;
        if (!list)
            fail("the Raycast table is not registered");
        T* record = make_object<T>(*allocator, static_cast<Args&&>(args)...);
        u32 count = list->size();
        if (record)
            list->push_back(record);
        if (list->size() == count) {
            delete_object(*allocator, record);
            fail("out of memory");
        }
        return *record;
    }
    [[noreturn]] void fail(const char* why) const;

    PhysicsWorld& world;
    const char* const function;
};

inline constexpr QueryFilter default_query_filter = {query_both, {0, collision_mask_bits}};

// "statics", "dynamics" or "both" into kind; another value leaves it.
void read_query_kind(const char* value, u32& kind);
// The named filter of the global physics properties, or the default one.
CollisionFilter named_collision_filter(const char* name);

// The options of raycasts from index first on: "any", "all" and "closest" set mode; "types" and
// "collision_filter" take the next argument; other values are skipped.
void read_raycast_options(const QueryCall& call, i32 first, u32& mode, QueryFilter& filter);

// The ray from origin along direction, normalised, for max_distance; false when nothing is to be
// cast: a direction shorter than 0.0001 or a distance that is not above 0 (NaN included). An
// infinite distance is the largest float.
bool make_ray(const Vector3& origin, const Vector3& direction, f32 max_distance, Ray& ray);

// Pushes what a raycast of the mode gives Lua (raycast_script.h): one value for any and all, five
// for closest; sorts the hits of mode all by distance. Returns the count pushed.
int push_raycast_result(LuaEnvironment& environment, lua_State* L, u32 mode,
                        RaycastResult& result);
// Sorts hits by ascending distance.
void sort_hits(PodArray<RaycastHit>& hits);
// The actor of reference while it resolves, else nil.
void push_actor(lua_State* L, const ActorReference& reference);

int physics_world_overlap(lua_State* L);
int physics_world_immediate_overlap(lua_State* L);
int physics_world_linear_sphere_sweep(lua_State* L);
int physics_world_linear_capsule_sweep(lua_State* L);
int physics_world_linear_obb_sweep(lua_State* L);

} // namespace korvalin
