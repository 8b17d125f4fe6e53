/*
 * Each Lua function here builds a WorldCall, which resolves argument 1 to a world and offers
 * checked readers for the other arguments, then passes the values on to that world. A reader that
 * meets a wrong value calls refuse, which raises a Lua error, so the code after it can use the
 * value without testing it again. The three spawn functions share one routine that builds a shape,
 * creates the actor and enters it in the world's spawned list, the list that destroy takes it out
 * of.
 */
#include "physics/physics_world_script.h"

#include "foundation/math/math_values.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/actor_reference.h"
#include "physics/actor_script.h"
#include "physics/physics_owner_sink.h"
#include "physics/physics_properties.h"
#include "physics/physics_script_api.h"
#include "physics/physics_world.h"
#include "physics/query_script.h"
#include "physics/scene_queries.h"
#include "physics/spawned_bodies.h"
#include "platform/physx/rigid_actor.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/script_type_tag.h"
#include "script/unit_reference.h"

#include <cstdint>
#include <cstring>

namespace korvalin {

namespace {

constexpr const char* table = "PhysicsWorld";

// How long a woken actor stays awake without moving: the layer's own default.
constexpr f32 wake_seconds = 0.39999998f;

// One call of a PhysicsWorld function: its arguments, with the world of argument 1 checked.
struct WorldCall : MathArguments {
    // The base is initialised before the world member, so checked_world can already read the Lua
    // state and name the function when it refuses.
    WorldCall(lua_State* state, const char* function)
        : MathArguments(state, function), world(checked_world()) {}

    // Comparing the world as well keeps a live actor of another world from being edited through
    // this one. The dereference at the end relies on refuse not returning.
    Actor& actor(i32 index) const {
        Actor* found = lua_actor(L, index);
        if (!found || found->world != &world)
            refuse(index, "a live actor of this world");
        return *found;
    }

    // The IdHash32 of the name at index.
    u32 name_id(i32 index, const char* expected) const {
        // The type is tested first because lua_tolstring would also accept a number and turn it
        // into a string in place on the stack.
        if (lua_type(L, index) != LUA_TSTRING)
            refuse(index, expected);
        size_t length = 0;
        const char* name = lua_tolstring(L, index, &length);
        return IdHash32::from_data(i32(length), name).id;
    }

    // The collision filter named at index; the default one for a name the properties lack.
    CollisionFilter collision_filter(i32 index) const {
        if (lua_type(L, index) != LUA_TSTRING)
            refuse(index, "a collision filter name");
        return named_collision_filter(lua_tostring(L, index));
    }

    // The script reference of the live unit at index.
    u32 unit(i32 index) const {
        // Starts as the invalid reference, so a value of another type or an even light userdata
        // falls through to the same refusal below as a dead unit. A userdata of 11 is odd and
        // gives reference 11 >> 1 = 5.
        u32 reference = UnitReference::invalid();
        if (lua_type(L, index) == LUA_TLIGHTUSERDATA) {
            auto value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
            // A unit is an odd light userdata carrying its reference.
            if (value & 1)
                reference = u32(value >> 1);
        }
        if (!UnitReference::live(reference))
            refuse(index, "a live unit");
        return reference;
    }

    // The static_cast checks nothing itself; the type tag passed to the lookup is what ties the
    // record to a vector field.
    VectorField* vector_field(i32 index) const {
        void* record = script_handle_record(L, index, script_type_tag::vector_field);
        if (!record)
            refuse(index, "a vector field");
        return static_cast<VectorField*>(record);
    }

    PhysicsWorld& world;

private:
    PhysicsWorld& checked_world() const {
        PhysicsWorld* found = lua_physics_world(L, 1);
        if (!found)
            refuse(1, "a PhysicsWorld");
        return *found;
    }
};

// A missing or nil third argument counts as true, and so does 0, so a call with just the world and
// the actor makes the actor kinematic.
int set_kinematic(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.set_kinematic");
    Actor& actor = c.actor(2);
    // Only an explicit false clears it.
    bool kinematic = !(lua_type(L, 3) == LUA_TBOOLEAN && !lua_toboolean(L, 3));
    actor.set_kinematic(kinematic);
    return 0;
}

int clear_kinematic(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.clear_kinematic");
    c.actor(2).set_kinematic(false);
    return 0;
}

enum class SpawnKind { sphere, box, plane };

struct SpawnNames {
    const char* function;
    u32 name;  // IdHash32 of "sphere", "box", "plane"
    u64 owner; // IdHash64 of the function's text with "()"
};

// The rows must stay in the order of SpawnKind, because spawn indexes this array with the enum's
// value.
const SpawnNames spawn_names[] = {
    {"PhysicsWorld.spawn_sphere", IdHash32("sphere").id, 0x52D4D015818BC376ull},
    {"PhysicsWorld.spawn_box", IdHash32("box").id, 0xC6DC27B7F63A6FD0ull},
    {"PhysicsWorld.spawn_plane", IdHash32("plane").id, 0xAA5AB9A5BDF9E688ull},
};

// Takes the position as argument 2 and the size as argument 3: a number for a sphere, a vector for
// a box or a plane. Bad arguments raise an error, but a shape, flags or actor that cannot be made
// returns no value, which the script sees as nil.
int spawn(lua_State* L, SpawnKind kind) {
    const SpawnNames& names = spawn_names[int(kind)];
    WorldCall c(L, names.function);
    Vector3 position = c.vector3(2);
    ActorTemplate body = default_actor_template;
    ShapeTemplate shape_template = default_shape_template;
    MaterialValues material = default_material_values;
    // The three names count only when all are given, and nothing follows them.
    if (c.count() == 6) {
        // All three names are read before the properties are looked up, so an argument that is not
        // a string raises an error even when no properties are loaded.
        u32 body_id = c.name_id(4, "an actor template name");
        u32 shape_id = c.name_id(5, "a shape template name");
        u32 material_id = c.name_id(6, "a material name");
        if (const PhysicsProperties* properties = global_physics_properties()) {
            // Each lookup writes into a value that already holds the default, which is what
            // remains for an unknown name.
            properties->actor_template(body_id, body);
            properties->shape_template(shape_id, shape_template);
            properties->material(material_id, material);
        }
    }
    PodArray<ActorShapeDescription> shapes(c.world.allocator());
    u32 added = no_shape_index;
    switch (kind) {
    case SpawnKind::sphere:
        added = add_sphere_shape(shapes, c.number(3), material, shape_template);
        break;
    case SpawnKind::box:
        added = add_box_shape(shapes, c.vector3(3), material, shape_template);
        break;
    case SpawnKind::plane:
        added = add_plane_shape(shapes, c.vector3(3), material, shape_template);
        break;
    }
    if (added == no_shape_index)
        return 0;
    ActorCreationDescription description{};
    for (int i = 0; i < 3; ++i)
        description.contact_events[i] = description.trigger_events[i] = -1;
    description.shape_count = shapes.size();
    // The description only points into the shapes array, so the array has to stay alive and
    // unchanged until create_actor has returned.
    description.shapes = shapes.data();
    description.body = body;
    auto* flags = make_object<FixedShapeFlags>(c.world.allocator(), shape_template.flags);
    if (!flags)
        return 0;
    Matrix4x4 pose = Matrix4x4::identity();
    // Translation sits in row 3 of a matrix; the other rows stay identity, so a body spawns
    // unrotated.
    math::set_row(pose, 3, position);
    Actor* actor =
        c.world.create_actor(description, flags, pose, 0, names.name, names.owner);
    if (!actor)
        return 0;
    // The spawned list is what the world's destructor walks, so a body the script never destroys
    // still goes with the world.
    c.world.add_spawned_actor(actor);
    push_script_record(L, actor);
    return 1;
}

int spawn_sphere(lua_State* L) {
    return spawn(L, SpawnKind::sphere);
}

int spawn_box(lua_State* L) {
    return spawn(L, SpawnKind::box);
}

int spawn_plane(lua_State* L) {
    return spawn(L, SpawnKind::plane);
}

int destroy(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.destroy");
    Actor& actor = c.actor(2);
    // A unit's or a level's actor is its owner's to destroy; freeing it here would leave the
    // owner holding a dangling record.
    if (actor.owner != 0)
        c.refuse(2, "an actor spawned by PhysicsWorld");
    // The actor leaves the list before it is destroyed; a pointer left there would be destroyed a
    // second time when the world goes.
    c.world.remove_spawned_actor(&actor);
    c.world.destroy_actor(&actor);
    return 0;
}

// Unlike set_kinematic, a missing or nil argument here means false and switches drawing off; 0 is
// true in Lua.
int set_debug_draw(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.set_debug_draw");
    c.world.set_debug_draw(lua_toboolean(L, 2) != 0);
    return 0;
}

int set_gravity(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.set_gravity");
    c.world.set_gravity(c.vector3(2));
    return 0;
}

int apply_wind(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.apply_wind");
    VectorField* field = c.vector_field(2);
    c.world.apply_wind(field, c.collision_filter(3));
    return 0;
}

int wake_actors(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.wake_actors");
    QueryFilter filter{query_dynamics, c.collision_filter(2)};
    Vector3 min = c.vector3(3);
    Vector3 max = c.vector3(4);
    // Turns the corners into half extents and a centre. Corners (2, 0, 0) and (6, 2, 4) give half
    // extents (2, 1, 2) and the centre (4, 1, 2), which goes into row 3 of the pose.
    OverlapShape box{overlap_aabb, Matrix4x4::identity(),
                     math::scale(math::subtract(max, min), 0.5f)};
    math::set_row(box.pose, 3, math::scale(math::add(min, max), 0.5f));
    OverlapResult result(c.world.allocator());
    c.world.overlap_all(box, filter, result);
    for (const ActorReference& reference : result.actors) {
        Actor* actor = resolve_actor_reference(reference);
        // A reference that no longer resolves and an actor without a dynamic body both end up as
        // null here and are skipped.
        if (physx::RigidDynamic* body = actor ? actor->physx_actor->as_rigid_dynamic() : nullptr)
            body->wake_up(wake_seconds);
    }
    return 0;
}

// The argument count picks the form: exactly five means world, unit, actor name, unit, actor name;
// any other count is read as world, actor and an optional second actor.
int break_joints(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.break_joints");
    if (c.count() != 5) {
        Actor& a = c.actor(2);
        // Without a second actor the joints to the world break.
        Actor* b = lua_isnoneornil(L, 3) ? nullptr : &c.actor(3);
        c.world.break_joints(&a, b);
        return 0;
    }
    u32 units[2] = {c.unit(2), c.unit(4)};
    u32 names[2] = {c.name_id(3, "an actor name"), c.name_id(5, "an actor name")};
    UnitPhysicsInstance* instances[2] = {};
    u32 actors[2] = {};
    PhysicsOwnerSink* sink = c.world.owner_sink();
    if (!sink)
        return 0;
    UnitActorLookup found[2];
    for (u32 i = 0; i < 2; ++i)
        found[i] = sink->find_unit_actor(units[i], names[i], instances[i], actors[i]);
    // Only this world's units are asked about: another world's joints may be in its running step.
    for (u32 i = 0; i < 2; ++i)
        if (found[i] == UnitActorLookup::other_world)
            c.refuse(i32(2 + 2 * i), "a unit of this world");
    if (found[0] != UnitActorLookup::found || found[1] != UnitActorLookup::found)
        return 0;
    c.world.break_unit_joints(instances[0], actors[0], instances[1], actors[1]);
    return 0;
}

int set_observer(lua_State* L) {
    WorldCall c(L, "PhysicsWorld.set_observer");
    c.world.set_observer(c.matrix4x4(2));
    return 0;
}

} // namespace

// The names here are the bare keys of the Lua table; the full names in error messages are separate
// strings, in each function or in spawn_names, so a rename has to change both.
void register_physics_world_script_api(LuaEnvironment& environment) {
    static constexpr MathFunction functions[] = {
        {"set_kinematic", set_kinematic},   {"clear_kinematic", clear_kinematic},
        {"spawn_sphere", spawn_sphere},     {"spawn_box", spawn_box},
        {"spawn_plane", spawn_plane},       {"destroy", destroy},
        {"set_debug_draw", set_debug_draw}, {"set_gravity", set_gravity},
        {"apply_wind", apply_wind},         {"wake_actors", wake_actors},
        {"break_joints", break_joints},     {"set_observer", set_observer},
    };
    register_math_functions(environment, table, functions);
}

} // namespace korvalin
