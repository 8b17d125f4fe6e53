/*
 * Makes the actor operations callable from Lua. Each function builds an ActorCall, which checks
 * argument 1 and names the function in errors, then reads its other arguments and passes them to
 * the record or straight to the layer's body. On a static actor, functions that need a dynamic
 * body do nothing, and those that would return a value return no result. Impulses, added
 * velocities and pushes skip kinematic actors too. A table of names and functions drives most of
 * the registration.
 */
#include "physics/actor_script.h"

#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/math/node_poses.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/actor_box_script.h"
#include "physics/physics_owner_sink.h"
#include "physics/physics_properties.h"
#include "physics/physics_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_pose.h"
#include "platform/physx/extensions.h"
#include "platform/physx/rigid_actor.h"
#include "script/math/math_arguments.h"
#include "script/script_handle.h"
#include "script/unit_reference.h"
#include "script/utility/utility_tables.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace korvalin {

// Gives null when the argument is not a live actor's handle, so a caller must test the result;
// ActorCall turns null into a Lua error and ActorBox does the same with its own message.
Actor* lua_actor(lua_State* L, int index) {
    return static_cast<Actor*>(script_handle_record(L, index, actor_tag));
}

namespace {

constexpr const char* table = "Actor";

// One call of an Actor function: its arguments, with the actor of argument 1 checked.
struct ActorCall : MathArguments {
    // The base is built first, so checked_actor can already use the Lua state and raise errors.
    // The actor is a reference and has to be bound here.
    ActorCall(lua_State* state, const char* function)
        : MathArguments(state, function), actor(checked_actor()) {}

    // The body of a dynamic actor (kinematic or not); null for a static one.
    physx::RigidDynamic* dynamic() const { return actor.physx_actor->as_rigid_dynamic(); }
    // The body of a dynamic actor that is not kinematic, which impulses move; else null.
    physx::RigidDynamic* free_body() const {
        // A kinematic body is moved by its targets and does not respond to impulses, so it counts
        // as not free.
        physx::RigidDynamic* body = dynamic();
        return body && !body->is_kinematic() ? body : nullptr;
    }
    // Follows Lua's truth rules: a missing argument or nil is false, while the number 0 is true.
    // Calling a set function without its argument therefore switches the thing off.
    bool flag(i32 index) const { return lua_toboolean(L, index) != 0; }
    Vector3 vector(i32 index) const { return vector3(index); }
    int push_vec3(const physx::Vec3& v) const { return push(Vector3{v.x, v.y, v.z}); }

    Actor& actor;

private:
    // Relies on refuse not returning, since the pointer is dereferenced right after it.
    Actor& checked_actor() const {
        Actor* found = lua_actor(L, 1);
        if (!found)
            refuse(1, "a live actor");
        return *found;
    }
};

physx::Vec3 vec3(const Vector3& v) {
    return {v.x, v.y, v.z};
}

// The layer's own flag is the only place this state is kept. The record has no gravity switch,
// unlike collision and scene queries.
bool has_gravity_disabled(const Actor& actor) {
    return actor.physx_actor->actor_flags() & physx::actor_flag_disable_gravity;
}

void set_gravity_disabled(Actor& actor, bool disabled) {
    actor.physx_actor->set_actor_flag(physx::actor_flag_disable_gravity, disabled);
}

int is_collision_enabled(lua_State* L) {
    ActorCall c(L, "Actor.is_collision_enabled");
    return c.push_boolean(c.actor.is_collision_enabled());
}

int set_collision_enabled(lua_State* L) {
    ActorCall c(L, "Actor.set_collision_enabled");
    c.actor.set_collision_enabled(c.flag(2));
    return 0;
}

int is_scene_query_enabled(lua_State* L) {
    ActorCall c(L, "Actor.is_scene_query_enabled");
    return c.push_boolean(c.actor.is_scene_query_enabled());
}

int set_scene_query_enabled(lua_State* L) {
    ActorCall c(L, "Actor.set_scene_query_enabled");
    c.actor.set_scene_query_enabled(c.flag(2));
    return 0;
}

int is_gravity_enabled(lua_State* L) {
    ActorCall c(L, "Actor.is_gravity_enabled");
    return c.push_boolean(!has_gravity_disabled(c.actor));
}

int set_gravity_enabled(lua_State* L) {
    ActorCall c(L, "Actor.set_gravity_enabled");
    // The layer's flag means disabled, so the script's value is turned round.
    set_gravity_disabled(c.actor, !c.flag(2));
    return 0;
}

int collision_disabled(lua_State* L) {
    ActorCall c(L, "Actor.collision_disabled");
    // Looks at the collision switch alone, although disable_collision turns off scene queries as
    // well. An actor with only its scene queries off answers false.
    return c.push_boolean(!c.actor.is_collision_enabled());
}

// Turns off both switches, so the actor also disappears from raycasts and overlaps. To stop
// collisions alone, a script uses set_collision_enabled.
int disable_collision(lua_State* L) {
    ActorCall c(L, "Actor.disable_collision");
    c.actor.set_collision_enabled(false);
    c.actor.set_scene_query_enabled(false);
    return 0;
}

// Turns both switches on, even if scene queries were off before disable_collision was called; no
// earlier state is remembered.
int enable_collision(lua_State* L) {
    ActorCall c(L, "Actor.enable_collision");
    c.actor.set_collision_enabled(true);
    c.actor.set_scene_query_enabled(true);
    return 0;
}

int gravity_disabled(lua_State* L) {
    ActorCall c(L, "Actor.gravity_disabled");
    return c.push_boolean(has_gravity_disabled(c.actor));
}

int disable_gravity(lua_State* L) {
    ActorCall c(L, "Actor.disable_gravity");
    set_gravity_disabled(c.actor, true);
    return 0;
}

int enable_gravity(lua_State* L) {
    ActorCall c(L, "Actor.enable_gravity");
    set_gravity_disabled(c.actor, false);
    return 0;
}

int is_static(lua_State* L) {
    ActorCall c(L, "Actor.is_static");
    return c.push_boolean(c.actor.is_static());
}

int is_dynamic(lua_State* L) {
    ActorCall c(L, "Actor.is_dynamic");
    return c.push_boolean(c.actor.is_dynamic());
}

int is_kinematic(lua_State* L) {
    ActorCall c(L, "Actor.is_kinematic");
    return c.push_boolean(c.actor.is_kinematic());
}

// The message is only a warning and the change is made either way. It appears only when switching
// to dynamic, and only for an actor that belongs to a unit and follows a linked node. The poses
// pointer is tested first because it is null for an actor without a node.
int set_kinematic(lua_State* L) {
    ActorCall c(L, "Actor.set_kinematic");
    bool kinematic = c.flag(2);
    Actor& actor = c.actor;
    // A body that follows a parent node through the scene graph fights its own simulation.
    if (!kinematic && actor.poses && actor.poses->linked(actor.node) &&
        owner_unit(*actor.world, actor.owner) != UnitReference::invalid()) {
        u64 resource = actor.world->owner_sink()->owner_resource_name(actor.owner);
        log_info("Lua",
                 "Dynamic physics enabled for an object that is linked in the scene graph. This "
                 "does not make sense. Unit: %s, Actor: %s",
                 IdHash64::to_string(IdHash64(resource)),
                 IdHash32::to_string(IdHash32(actor.name)));
    }
    actor.set_kinematic(kinematic);
    return 0;
}

// True only for a body the simulation moves freely; static and kinematic actors both answer false.
int is_physical(lua_State* L) {
    ActorCall c(L, "Actor.is_physical");
    return c.push_boolean(c.free_body() != nullptr);
}

// A static actor returns no value at all, not 0, so a script that stores the result gets nil. A
// kinematic actor still reports its mass.
int mass(lua_State* L) {
    ActorCall c(L, "Actor.mass");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push(body->mass()) : 0;
}

int linear_damping(lua_State* L) {
    ActorCall c(L, "Actor.linear_damping");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push(body->linear_damping()) : 0;
}

int set_linear_damping(lua_State* L) {
    ActorCall c(L, "Actor.set_linear_damping");
    // The number is read only once a dynamic body is found, so a wrong argument goes unreported on
    // a static actor. The other setters that need a body work the same way.
    if (physx::RigidDynamic* body = c.dynamic())
        body->set_linear_damping(c.number(2));
    return 0;
}

int angular_damping(lua_State* L) {
    ActorCall c(L, "Actor.angular_damping");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push(body->angular_damping()) : 0;
}

int set_angular_damping(lua_State* L) {
    ActorCall c(L, "Actor.set_angular_damping");
    if (physx::RigidDynamic* body = c.dynamic())
        body->set_angular_damping(c.number(2));
    return 0;
}

int position(lua_State* L) {
    ActorCall c(L, "Actor.position");
    // Row 3 of a pose is its translation.
    return c.push(math::row(c.actor.pose(), 3));
}

int rotation(lua_State* L) {
    ActorCall c(L, "Actor.rotation");
    return c.push(Quaternion::from_matrix(c.actor.pose()));
}

int pose(lua_State* L) {
    ActorCall c(L, "Actor.pose");
    return c.push(c.actor.pose());
}

int center_of_mass(lua_State* L) {
    ActorCall c(L, "Actor.center_of_mass");
    return c.push(c.actor.center_of_mass());
}

// Starts from the current pose and replaces only the translation. The axes keep their lengths, and
// because teleport reads the scale from them, the actor keeps its rotation and scale.
int teleport_position(lua_State* L) {
    ActorCall c(L, "Actor.teleport_position");
    Matrix4x4 m = c.actor.pose();
    math::set_row(m, 3, c.vector(2));
    c.actor.teleport(m);
    return 0;
}

int teleport_rotation(lua_State* L) {
    ActorCall c(L, "Actor.teleport_rotation");
    Quaternion q = c.quaternion(2);
    // The current position is carried over, so the actor turns about its own origin and not about
    // its centre of mass.
    Vector3 p = math::row(c.actor.pose(), 3);
    c.actor.teleport(matrix4x4_from_px_transform({{q.x, q.y, q.z, q.w}, {p.x, p.y, p.z}}));
    return 0;
}

int teleport_pose(lua_State* L) {
    ActorCall c(L, "Actor.teleport_pose");
    c.actor.teleport(c.matrix4x4(2));
    return 0;
}

int velocity(lua_State* L) {
    ActorCall c(L, "Actor.velocity");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push_vec3(body->linear_velocity()) : 0;
}

int set_velocity(lua_State* L) {
    ActorCall c(L, "Actor.set_velocity");
    // The last argument makes the layer wake a sleeping body, so the new velocity takes effect at
    // once.
    if (physx::RigidDynamic* body = c.dynamic())
        body->set_linear_velocity(vec3(c.vector(2)), true);
    return 0;
}

int angular_velocity(lua_State* L) {
    ActorCall c(L, "Actor.angular_velocity");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push_vec3(body->angular_velocity()) : 0;
}

int set_angular_velocity(lua_State* L) {
    ActorCall c(L, "Actor.set_angular_velocity");
    if (physx::RigidDynamic* body = c.dynamic())
        body->set_angular_velocity(vec3(c.vector(2)), true);
    return 0;
}

// The velocity of a world point as if fixed to the body: the linear velocity plus the part due to
// spin about the centre of mass. A body that only spins at 2 radians per second about z moves the
// point one unit along x from its centre at (0, 2, 0). Argument 2 is read only for a dynamic body.
int point_velocity(lua_State* L) {
    ActorCall c(L, "Actor.point_velocity");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push_vec3(physx::rigid_body_get_velocity_at_pos(*body, vec3(c.vector(2)))) : 0;
}

// This function and those down to push_at share one pattern: test for a free body first, and only
// then read the arguments and call the record. On a static or kinematic actor they do nothing and
// raise no error, even for wrong arguments after the first.
int add_impulse(lua_State* L) {
    ActorCall c(L, "Actor.add_impulse");
    if (c.free_body())
        c.actor.add_impulse(c.vector(2));
    return 0;
}

int add_impulse_at(lua_State* L) {
    ActorCall c(L, "Actor.add_impulse_at");
    if (c.free_body())
        c.actor.add_impulse_at(c.vector(2), c.vector(3));
    return 0;
}

int add_velocity(lua_State* L) {
    ActorCall c(L, "Actor.add_velocity");
    if (c.free_body())
        c.actor.add_velocity(c.vector(2));
    return 0;
}

int add_velocity_at(lua_State* L) {
    ActorCall c(L, "Actor.add_velocity_at");
    if (c.free_body())
        c.actor.add_velocity_at(c.vector(2), c.vector(3));
    return 0;
}

int add_torque_impulse(lua_State* L) {
    ActorCall c(L, "Actor.add_torque_impulse");
    if (c.free_body())
        c.actor.add_torque_impulse(c.vector(2));
    return 0;
}

int add_angular_velocity(lua_State* L) {
    ActorCall c(L, "Actor.add_angular_velocity");
    if (c.free_body())
        c.actor.add_angular_velocity(c.vector(2));
    return 0;
}

// Argument 3 is the mass of the imagined body that strikes the actor, not the actor's own.
int push(lua_State* L) {
    ActorCall c(L, "Actor.push");
    if (c.free_body())
        c.actor.push(c.vector(2), c.number(3));
    return 0;
}

// The point is argument 4 here, after the mass, whereas add_impulse_at and add_velocity_at take it
// as argument 3.
int push_at(lua_State* L) {
    ActorCall c(L, "Actor.push_at");
    if (c.free_body())
        c.actor.push_at(c.vector(2), c.number(3), c.vector(4));
    return 0;
}

// A static actor gives no result rather than false, which a script's condition treats the same
// way.
int is_sleeping(lua_State* L) {
    ActorCall c(L, "Actor.is_sleeping");
    physx::RigidDynamic* body = c.dynamic();
    return body ? c.push_boolean(body->is_sleeping()) : 0;
}

// The bit pattern is one step below the float nearest to 0.4, so writing 0.4f instead would give a
// slightly different counter.
int wake_up(lua_State* L) {
    ActorCall c(L, "Actor.wake_up");
    // The wake counter of twenty frames at 50 Hz, to the bit.
    if (physx::RigidDynamic* body = c.dynamic())
        body->wake_up(std::bit_cast<f32>(0x3ECCCCCCu));
    return 0;
}

int put_to_sleep(lua_State* L) {
    ActorCall c(L, "Actor.put_to_sleep");
    if (physx::RigidDynamic* body = c.dynamic())
        body->put_to_sleep();
    return 0;
}

int unit(lua_State* L) {
    ActorCall c(L, "Actor.unit");
    // Pushes nil for an actor that no unit owns, so the script gets exactly one value either way.
    // This relies on push_owner_unit leaving the stack alone when it fails.
    if (!push_owner_unit(L, *c.actor.world, c.actor.owner))
        lua_pushnil(L);
    return 1;
}

int node(lua_State* L) {
    ActorCall c(L, "Actor.node");
    // The engine's own index, passed on without a shift to Lua's counting from one.
    lua_pushinteger(L, c.actor.node);
    return 1;
}

int set_collision_filter(lua_State* L) {
    ActorCall c(L, "Actor.set_collision_filter");
    // The type is tested strictly because lua_tolstring would also accept a number and convert it.
    if (lua_type(L, 2) != LUA_TSTRING)
        c.refuse(2, "a collision filter name");
    size_t length = 0;
    const char* name = lua_tolstring(L, 2, &length);
    const PhysicsProperties* properties = global_physics_properties();
    CollisionFilter filter;
    // With no properties loaded or a name they do not know, the actor silently keeps its old
    // filter. The local filter has no value until the lookup succeeds, so it must not be used
    // outside this branch.
    if (properties &&
        properties->collision_filter(IdHash32::from_data(i32(length), name).id, filter))
        c.actor.world->set_collision_filter(&c.actor, filter);
    return 0;
}

// Expects the table on top of the stack. Once the value is pushed the table sits at -2, and
// setting the field pops the value again.
void set_number(lua_State* L, const char* field, f32 value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, field);
}

// Returns an array from 1 with one table per shape, holding its type and pose, and its sizes for
// boxes, spheres and capsules. Sizes are the layer's, with the scale and skin added at creation: a
// sphere of radius 0.5 made at scale 1 reports 0.525. An actor without shapes returns nothing, not
// an empty table, so a script must test before looping.
int shapes(lua_State* L) {
    ActorCall c(L, "Actor.shapes");
    physx::RigidActor& body = *c.actor.physx_actor;
    u32 count = body.nb_shapes();
    if (count == 0)
        return 0;
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        physx::Shape* shape;
        // Fetches one shape at a time, starting at i, which needs no buffer sized to the count.
        body.get_shapes(&shape, 1, i);
        const physx::Geometry& geometry = shape->geometry();
        // Room for four fields, as many as a capsule needs: type, pose, radius and half_height.
        lua_createtable(L, 0, 4);
        lua_pushinteger(L, lua_Integer(geometry.type()));
        lua_setfield(L, -2, "type");
        c.push(matrix4x4_from_px_transform(shape_global_pose(*shape)));
        lua_setfield(L, -2, "pose");
        switch (geometry.type()) {
        case physx::GeometryType::box: {
            physx::Vec3 e = geometry.box().half_extents;
            c.push(Vector3{e.x, e.y, e.z});
            lua_setfield(L, -2, "half_extents");
            break;
        }
        case physx::GeometryType::sphere:
            set_number(L, "radius", geometry.sphere().radius);
            break;
        case physx::GeometryType::capsule:
            set_number(L, "radius", geometry.capsule().radius);
            set_number(L, "half_height", geometry.capsule().half_height);
            break;
        // Planes, meshes and height fields report only their type and pose.
        default:
            break;
        }
        // Pops the shape's table, leaving the array on top for the next round. The key is i + 1
        // because Lua arrays start at 1.
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

struct ActorFunction {
    const char* name;
    lua_CFunction function;
};

// In registration order; ActorBox's functions come between these and `shapes`.
constexpr ActorFunction functions[] = {
    {"is_collision_enabled", is_collision_enabled},
    {"set_collision_enabled", set_collision_enabled},
    {"is_scene_query_enabled", is_scene_query_enabled},
    {"set_scene_query_enabled", set_scene_query_enabled},
    {"is_gravity_enabled", is_gravity_enabled},
    {"set_gravity_enabled", set_gravity_enabled},
    {"collision_disabled", collision_disabled},
    {"disable_collision", disable_collision},
    {"enable_collision", enable_collision},
    {"gravity_disabled", gravity_disabled},
    {"disable_gravity", disable_gravity},
    {"enable_gravity", enable_gravity},
    {"is_static", is_static},
    {"is_dynamic", is_dynamic},
    {"is_kinematic", is_kinematic},
    {"set_kinematic", set_kinematic},
    {"is_physical", is_physical},
    {"mass", mass},
    {"linear_damping", linear_damping},
    {"set_linear_damping", set_linear_damping},
    {"angular_damping", angular_damping},
    {"set_angular_damping", set_angular_damping},
    {"position", position},
    {"rotation", rotation},
    {"pose", pose},
    {"center_of_mass", center_of_mass},
    {"teleport_position", teleport_position},
    {"teleport_rotation", teleport_rotation},
    {"teleport_pose", teleport_pose},
    {"velocity", velocity},
    {"set_velocity", set_velocity},
    {"angular_velocity", angular_velocity},
    {"set_angular_velocity", set_angular_velocity},
    {"point_velocity", point_velocity},
    {"add_impulse", add_impulse},
    {"add_impulse_at", add_impulse_at},
    {"add_velocity", add_velocity},
    {"add_velocity_at", add_velocity_at},
    {"add_torque_impulse", add_torque_impulse},
    {"add_angular_velocity", add_angular_velocity},
    {"push", push},
    {"push_at", push_at},
    {"is_sleeping", is_sleeping},
    {"wake_up", wake_up},
    {"put_to_sleep", put_to_sleep},
    {"unit", unit},
    {"node", node},
    {"set_collision_filter", set_collision_filter},
};
// Guards against an entry added or dropped by accident; a deliberate change has to update the
// number too.
static_assert(std::size(functions) == 48);

// The geometry types that `shapes` reports.
constexpr struct {
    const char* name;
    // The same enum value that shapes writes into the type field, so a script can compare the
    // field with Actor.BOX and the other constants directly.
    physx::GeometryType type;
} constants[] = {
    {"BOX", physx::GeometryType::box},
    {"SPHERE", physx::GeometryType::sphere},
    {"CAPSULE", physx::GeometryType::capsule},
    {"PLANE", physx::GeometryType::plane},
    {"CONVEXMESH", physx::GeometryType::convex_mesh},
    {"TRIANGLEMESH", physx::GeometryType::triangle_mesh},
    {"HEIGHTFIELD", physx::GeometryType::height_field},
};

} // namespace

void register_actor_script_api(LuaEnvironment& environment) {
    // tostring lives below physics and names an actor through this reader.
    set_actor_name_reader([](const void* actor) { return static_cast<const Actor*>(actor)->name; });
    for (const ActorFunction& entry : functions)
        environment.register_function_plain(table, entry.name, entry.function);
    register_actor_box_script_api(environment);
    environment.register_function_plain(table, "shapes", shapes);
    // These go into the same Lua table as the functions, so a constant must not share a function's
    // name.
    for (const auto& constant : constants)
        environment.register_number_constant(table, constant.name, f64(constant.type));
}

} // namespace korvalin
