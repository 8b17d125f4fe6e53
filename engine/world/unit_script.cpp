/*
 * Exposes units to Lua as the Unit table. A script holds a unit as a tagged handle that is looked
 * up again on each call, so a reference to a unit that is gone can be told apart. A binding
 * typically builds a UnitArguments reader, which refuses bad arguments, then works on the unit's
 * scene graph, component lists or physics and returns the number of Lua results it pushed. The
 * local transform setters share write_local, which also marks the node dirty and keeps the unit
 * awake. register_unit_script_api walks the bindings table and has to run before scripts use these
 * names.
 */
#include "world/unit_script.h"

#include "animation/bones_resource.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/text/id_hash.h"
#include "foundation/text/murmur_hash.h"
#include "physics/actor.h"
#include "physics/joint.h"
#include "physics/mover.h"
#include "physics/physics_world.h"
#include "physics/vehicle.h"
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "render_objects/terrain.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "resource/resource_manager.h"
#include "script/script_data.h"
#include "script/script_handle.h"
#include "script/script_objects.h"
#include "script/unit_reference.h"
#include "world/level.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/unit_script_arguments.h"
#include "world/world.h"
#include "world/world_script.h"

#include <cstring>

namespace korvalin {

// Argument readers.

Unit* unit_from_lua(lua_State* L, i32 index) {
    // Values of other types give null instead of an error, which lets alive test whatever a script
    // passes in.
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, index));
    // A unit reference has its lowest bit set and fits in 32 bits. The address of an aligned
    // object has that bit clear, so a light userdata that holds a plain object pointer is not
    // taken for a unit.
    if (!(value & 1) || value > 0xFFFFFFFFu)
        return nullptr;
    // Dropping the tag bit gives back the handle: 11 becomes 5. The lookup by handle then decides
    // whether the unit still exists.
    return referenced_unit(u32(value >> 1));
}

// Packs the handle one bit up with the tag in bit 0, the reverse of unit_from_lua: handle 5 is
// pushed as 5 * 2 + 1 = 11. The reader accepts values up to 0xFFFFFFFF, so a handle has to fit in
// 31 bits to come back. A null unit becomes nil.
void push_unit_reference(lua_State* L, const Unit* unit) {
    if (unit)
        lua_pushlightuserdata(
            L, reinterpret_cast<void*>(uintptr_t(unit->reference_handle()) << 1 | 1));
    else
        lua_pushnil(L);
}

// Gives the count of Lua results, which bindings return as it is. A null object yields no result
// at all rather than a pushed nil; an assignment sees nil either way, but select('#', ...) counts
// 0.
int push_object_or_nothing(lua_State* L, void* object) {
    if (!object)
        return 0;
    push_script_pointer(L, object);
    return 1;
}

// Shared by the local transform setters, which ask for 5 frames, and set_moving, which passes on
// the script's own number.
void keep_unit_awake(Unit& unit, u32 frames) {
    unit.owning_world()->wake_unit(&unit, frames);
}

// The dereference relies on refuse not coming back; world_actor_argument, which ends in refuse
// without a return, relies on the same.
Unit& UnitArguments::unit(i32 index) const {
    Unit* unit = unit_from_lua(L, index);
    if (!unit)
        refuse(index, "a live unit");
    return *unit;
}

// Reads a zero-based index. A value that is not of number type turns into -1 and fails the range
// test, so the string "2" is refused too. The fraction is cut off: with a count of 3, 2.7 gives 2
// and 3 is refused. With a count of 0 no index passes.
u32 UnitArguments::index_below(i32 index, u32 count, const char* what) const {
    lua_Number value = lua_type(L, index) == LUA_TNUMBER ? lua_tonumber(L, index) : -1;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused before the cast to u32, where it would be undefined.
    if (!(value >= 0 && value < lua_Number(count))) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "%s index from 0 to %d", what, i32(count) - 1);
        refuse(index, expected);
    }
    return u32(value);
}

// The bound is the node count of the unit passed in, so the result must only index arrays of that
// same unit's graph.
u32 UnitArguments::node(i32 index, const Unit& unit) const {
    return index_below(index, unit.graph().node_count, "a node");
}

// Takes a name or an index. A string is hashed and looked up with the member function find, whose
// negative result means the name is absent; other types go through index_below. Callers have to
// pass the count and the find of the same list, so that both routes end in the same index space.
u32 UnitArguments::component(i32 index, const Unit& unit, u32 count, i32 (Unit::*find)(u32) const,
                             const char* what) const {
    if (lua_type(L, index) != LUA_TSTRING)
        return index_below(index, count, what);
    size_t length = 0;
    const char* name = lua_tolstring(L, index, &length);
    i32 found = (unit.*find)(IdHash32::from_data(i32(length), name).id);
    if (found < 0) {
        char expected[96];
        // snprintf cuts the message to 95 characters and a terminator, so a long name from the
        // script cannot overrun the buffer.
        std::snprintf(expected, sizeof expected, "%s name of the unit (\"%s\" is none)", what,
                      name);
        refuse(index, expected);
    }
    return u32(found);
}

// The type is checked first because lua_tolstring also accepts numbers and turns them into strings
// in place on the stack. The pointer belongs to Lua and stays good while the string is on the
// stack, so it must not be kept after the binding returns.
const char* UnitArguments::string(i32 index, size_t& length) const {
    if (lua_type(L, index) != LUA_TSTRING)
        refuse(index, "a string");
    return lua_tolstring(L, index, &length);
}

// Hashes the whole length, so bytes after an embedded zero count as well. Nodes, components,
// actors and light materials go by this 32-bit form.
u32 UnitArguments::name32(i32 index) const {
    size_t length = 0;
    const char* name = string(index, length);
    return IdHash32::from_data(i32(length), name).id;
}

// The 64-bit form serves resource names: is_a compares it with the name of the unit's resource,
// and set_material_variation finds the material by it.
u64 UnitArguments::name64(i32 index) const {
    size_t length = 0;
    const char* name = string(index, length);
    return IdHash64::from_data(i32(length), name).id;
}

// Puts no bound on the value, unlike index_below, so callers deal with negative numbers
// themselves, as actor and set_moving do.
i32 UnitArguments::integer(i32 index) const {
    if (lua_type(L, index) != LUA_TNUMBER)
        refuse(index, "a number");
    return i32(lua_tointeger(L, index));
}

f32 UnitArguments::number_value(i32 index) const {
    if (lua_type(L, index) != LUA_TNUMBER)
        refuse(index, "a number");
    return f32(lua_tonumber(L, index));
}

namespace {

// The floats of a temporary of the kind at index (any kind serves a vector), else null.
const f32* temporary_floats(LuaEnvironment& environment, lua_State* L, i32 index, TempKind wanted) {
    // Temporaries travel as light userdata, so other types are turned away before temporary_kind
    // is asked about the address.
    if (lua_type(L, index) != LUA_TLIGHTUSERDATA)
        return nullptr;
    const void* pointer = lua_touserdata(L, index);
    TempKind kind = temporary_kind(environment, pointer);
    // Quaternions and matrices need their exact kind. A vector may come from a larger temporary,
    // since the caller copies just sizeof(Vector3) bytes from the start. The floats begin after
    // the u32 at the head of the temporary, hence the offset.
    if (kind == wanted || (kind != TempKind::none && wanted == TempKind::vector3))
        return reinterpret_cast<const f32*>(static_cast<const u8*>(pointer) + sizeof(u32));
    return nullptr;
}

// From a temporary, else from a box of the table, else refused.
template <class T>
T math_value(const UnitArguments& a, i32 index, TempKind kind, const char* box_table,
             const char* expected) {
    T value;
    const f32* floats = temporary_floats(a.environment, a.L, index, kind);
    if (!floats)
        floats = find_box_floats(a.L, index, box_table, sizeof value);
    if (!floats)
        a.refuse(index, expected);
    // Copying the bytes avoids reading the floats through a pointer to T, and the result no longer
    // depends on the temporary or box it came from.
    std::memcpy(&value, floats, sizeof value);
    return value;
}

} // namespace

Vector3 UnitArguments::vector3_value(i32 index) const {
    return math_value<Vector3>(*this, index, TempKind::vector3, vector3_box_table,
                               "a Vector3 or Vector3Box");
}

Quaternion UnitArguments::quaternion_value(i32 index) const {
    return math_value<Quaternion>(*this, index, TempKind::quaternion, quaternion_box_table,
                                  "a Quaternion or QuaternionBox");
}

Matrix4x4 UnitArguments::matrix4x4_value(i32 index) const {
    return math_value<Matrix4x4>(*this, index, TempKind::matrix4x4, matrix4x4_box_table,
                                 "a Matrix4x4 or Matrix4x4Box");
}

namespace {

// Nodes and hierarchy.

int has_node(lua_State* L) {
    UnitArguments a(L, "Unit.has_node");
    Unit& unit = a.unit();
    // find_node gives -1 for an absent name. The test is against that value, so node 0, the root,
    // counts as found.
    return a.push_boolean(unit.graph().find_node(IdHash32(a.name32(2))) != -1);
}

int node(lua_State* L) {
    UnitArguments a(L, "Unit.node");
    Unit& unit = a.unit();
    // An absent name reaches the script as -1, not as nil or an error. UnitArguments::node refuses
    // -1 if the script passes it on as a node.
    lua_pushinteger(L, unit.graph().find_node(IdHash32(a.name32(2))));
    return 1;
}

int debug_node_name(lua_State* L) {
    UnitArguments a(L, "Unit.debug_node_name");
    Unit& unit = a.unit();
    lua_pushstring(L, IdHash32::to_string(IdHash32(unit.graph().names[a.node(2, unit)])));
    return 1;
}

// Nodes keep their rotation as a 3x3 matrix while scripts work with quaternions, so getters
// convert here and set_rotation converts back. The copy needs local.rotation to have the same
// layout and size as Matrix3x3::m.
Quaternion rotation_of(const NodeTransform& local) {
    Matrix3x3 rotation;
    std::memcpy(rotation.m, local.rotation, sizeof rotation.m);
    return Quaternion::from_matrix3(rotation);
}

// Replaces only the rotation floats. Scale is held apart from them, so it survives a change of
// rotation.
void set_rotation(NodeTransform& local, const Quaternion& q) {
    Matrix3x3 rotation = Matrix3x3::from_quaternion(q);
    std::memcpy(local.rotation, rotation.m, sizeof local.rotation);
}

// A node's local transform read by a getter.
const NodeTransform& local_argument(const UnitArguments& a) {
    // The result refers into the unit's own graph and is not a copy, so the getters convert or
    // push it at once and do not hold on to it.
    Unit& unit = a.unit();
    return unit.graph().locals[a.node(2, unit)];
}

int local_position(lua_State* L) {
    UnitArguments a(L, "Unit.local_position");
    return a.push(local_argument(a).position);
}

int local_rotation(lua_State* L) {
    UnitArguments a(L, "Unit.local_rotation");
    return a.push(rotation_of(local_argument(a)));
}

int local_scale(lua_State* L) {
    UnitArguments a(L, "Unit.local_scale");
    return a.push(local_argument(a).scale);
}

int local_rotation_and_scale(lua_State* L) {
    UnitArguments a(L, "Unit.local_rotation_and_scale");
    const NodeTransform& local = local_argument(a);
    // Rotation goes on the stack before scale, and the script receives its two results in that
    // order; the 1 below counts this first push.
    a.push(rotation_of(local));
    return 1 + a.push(local.scale);
}

int local_pose(lua_State* L) {
    UnitArguments a(L, "Unit.local_pose");
    return a.push(local_argument(a).to_matrix4x4());
}

// Which parts of a node's local transform a setter writes, read from index 3 on.
enum LocalPart : u32 {
    part_position = 1,
    part_rotation = 2,
    part_scale = 4,
    part_pose = 8,
};

// Every argument is read before the node changes, so a refused one changes nothing. The node is
// marked dirty and the unit kept awake five more frames.
Unit& write_local(const UnitArguments& a, u32 parts) {
    // Works on a copy of the transform, so parts that are not named keep their values. Arguments
    // are taken in the fixed order position, rotation, scale, pose: part_rotation | part_scale is
    // 2 | 4 = 6, which reads a quaternion at index 3 and a vector at index 4.
    Unit& unit = a.unit();
    u32 node = a.node(2, unit);
    NodeTransform local = unit.graph().locals[node];
    i32 next = 3;
    if (parts & part_position)
        local.position = a.vector3_value(next++);
    if (parts & part_rotation)
        set_rotation(local, a.quaternion_value(next++));
    if (parts & part_scale)
        local.scale = a.vector3_value(next++);
    // A pose replaces the whole transform, so parts read before it would be lost. The pose setters
    // therefore pass part_pose alone.
    if (parts & part_pose)
        local = NodeTransform::from_matrix4x4(a.matrix4x4_value(next++));
    unit.graph().locals[node] = local;
    // World poses are read from a separate array, so a changed local has to be flagged for the
    // world matrices to follow it.
    unit.graph().mark_dirty(node);
    keep_unit_awake(unit, 5);
    return unit;
}

// The unit and every unit linked below it (breadth first): their kinematic actors take the next
// node pose as a placement rather than as a target to move to.
void mark_teleported(Unit& root) {
    // The list doubles as the queue: children adds a unit's children at the end while the loop
    // walks on. If the root holds A and B, and A holds C, it grows to root, A, B, C.
    Array<Unit*> family(default_allocator());
    family.push_back(&root);
    // The size is read anew each round and units are fetched by index, because the array grows
    // inside the loop and may move its storage.
    for (u32 i = 0; i < family.size(); ++i) {
        Unit* unit = family[i];
        unit->children(family);
        for (Actor* actor : unit->actor_list()) {
            // Actor slots can be null, so the pointer is tested first. Actors that are not
            // kinematic keep their flag as it was.
            if (actor && actor->is_kinematic())
                actor->teleport_pending = true;
        }
    }
}

// Parts is fixed at compile time, so each setter below is this body with its own mask. The
// function argument is the script-side name that the argument reader is built with.
template <u32 Parts> int set_local(lua_State* L, const char* function) {
    UnitArguments a(L, function);
    write_local(a, Parts);
    return 0;
}

// Actors are marked after write_local has returned, so a refused argument leaves neither a changed
// node nor a marked actor.
template <u32 Parts> int teleport_local(lua_State* L, const char* function) {
    UnitArguments a(L, function);
    mark_teleported(write_local(a, Parts));
    return 0;
}

int set_local_position(lua_State* L) {
    return set_local<part_position>(L, "Unit.set_local_position");
}

int set_local_rotation(lua_State* L) {
    return set_local<part_rotation>(L, "Unit.set_local_rotation");
}

int set_local_scale(lua_State* L) {
    return set_local<part_scale>(L, "Unit.set_local_scale");
}

int set_local_pose(lua_State* L) {
    return set_local<part_pose>(L, "Unit.set_local_pose");
}

int set_local_rotation_and_scale(lua_State* L) {
    return set_local<part_rotation | part_scale>(L, "Unit.set_local_rotation_and_scale");
}

int teleport_local_position(lua_State* L) {
    return teleport_local<part_position>(L, "Unit.teleport_local_position");
}

int teleport_local_rotation(lua_State* L) {
    return teleport_local<part_rotation>(L, "Unit.teleport_local_rotation");
}

int teleport_local_scale(lua_State* L) {
    return teleport_local<part_scale>(L, "Unit.teleport_local_scale");
}

int teleport_local_pose(lua_State* L) {
    return teleport_local<part_pose>(L, "Unit.teleport_local_pose");
}

int teleport_local_rotation_and_scale(lua_State* L) {
    return teleport_local<part_rotation | part_scale>(L, "Unit.teleport_local_rotation_and_scale");
}

int level(lua_State* L) {
    UnitArguments a(L, "Unit.level");
    push_script_record(L, a.unit().owning_level());
    return 1;
}

int world(lua_State* L) {
    UnitArguments a(L, "Unit.world");
    push_script_object(L, script_object_kind::world, a.unit().owning_world());
    return 1;
}

// Hands out the matrix stored in the graph; nothing here works it out anew from the local
// transforms.
const Matrix4x4& world_argument(const UnitArguments& a) {
    Unit& unit = a.unit();
    return unit.graph().worlds[a.node(2, unit)];
}

int world_position(lua_State* L) {
    UnitArguments a(L, "Unit.world_position");
    const Matrix4x4& m = world_argument(a);
    return a.push(translation_of(m));
}

int world_rotation(lua_State* L) {
    UnitArguments a(L, "Unit.world_rotation");
    return a.push(Quaternion::from_matrix(world_argument(a)));
}

int world_pose(lua_State* L) {
    UnitArguments a(L, "Unit.world_pose");
    return a.push(world_argument(a));
}

int num_scene_graph_items(lua_State* L) {
    UnitArguments a(L, "Unit.num_scene_graph_items");
    lua_pushinteger(L, a.unit().graph().node_count);
    return 1;
}

int scene_graph_parent(lua_State* L) {
    UnitArguments a(L, "Unit.scene_graph_parent");
    Unit& unit = a.unit();
    NodeLink link = unit.graph().links[a.node(2, unit)];
    // Only a node_child link has its parent read as a node index. For other kinds the script gets
    // no value.
    if (link.kind != node_child)
        return 0;
    lua_pushinteger(L, link.parent);
    return 1;
}

int scene_graph_link(lua_State* L) {
    UnitArguments a(L, "Unit.scene_graph_link");
    Unit& unit = a.unit();
    u32 node = a.node(2, unit);
    // An explicit nil or a negative number as third argument detaches the node. An omitted one is
    // not a detach: it falls through and links the node below node 0.
    bool detach = lua_gettop(L) >= 3 &&
                  (lua_isnil(L, 3) || (lua_type(L, 3) == LUA_TNUMBER && lua_tonumber(L, 3) < 0));
    if (detach) {
        unit.graph().detach_node(i32(node));
        return 0;
    }
    u32 parent = a.has(3) ? a.node(3, unit) : 0;
    // A parent inside the node's own subtree would close a loop in the hierarchy. If node 2 hangs
    // below node 1, linking 1 below 2 is refused.
    if (!unit.graph().attach_node(i32(node), i32(parent)))
        a.refuse(3, "a node outside the linked node's own subtree");
    return 0;
}

int bones(lua_State* L) {
    UnitArguments a(L, "Unit.bones");
    Unit& unit = a.unit();
    // The table is pushed before the resource is looked up, so a unit without bones gives the
    // script an empty table rather than nil.
    lua_newtable(L);
    ResourceManager* resources = unit.owning_world()->resource_manager();
    const BonesResource* resource = unit.source_resource().has_bones && resources
                                        ? resources->get<BonesResource>(unit.source_resource().name)
                                        : nullptr;
    if (!resource_present(resource))
        return 1;
    const char* name = resource->names();
    // The names lie one after another, each ended by a zero byte, so the step is the length plus
    // one: past "hip" it is 4 bytes. Bone 0 goes to table slot 1, because Lua sequences start at
    // 1. rawseti pops the string, which leaves the table on top for the next round and for the
    // return.
    for (u32 i = 0; i < resource->bone_count; ++i) {
        lua_pushstring(L, name);
        lua_rawseti(L, -2, i32(i + 1));
        name += std::strlen(name) + 1;
    }
    return 1;
}

// Only the nodes both graphs have are copied; the root stays where it is.
int copy_scene_graph_local_from(lua_State* L) {
    UnitArguments a(L, "Unit.copy_scene_graph_local_from");
    SceneGraph& to = a.unit(1).graph();
    const SceneGraph& from = a.unit(2).graph();
    u32 shared = to.node_count < from.node_count ? to.node_count : from.node_count;
    // With 5 nodes in the target and 3 in the source, shared is 3, so nodes 1 and 2 are copied and
    // nodes 3 and 4 keep their transforms.
    for (u32 i = 1; i < shared; ++i)
        to.locals[i] = from.locals[i];
    // Marks the full target graph and not just the copied nodes, since a node past the shared
    // count may hang below one that changed.
    for (u32 i = 0; i < to.node_count; ++i)
        to.mark_dirty(i);
    return 0;
}

int parent(lua_State* L) {
    UnitArguments a(L, "Unit.parent");
    // A unit that is not linked to another one gives nil here, through the null case of
    // push_unit_reference.
    push_unit_reference(L, a.unit().link_parent_unit());
    return 1;
}

int children(lua_State* L) {
    UnitArguments a(L, "Unit.children");
    Unit& unit = a.unit();
    // Fills the caller's table in place from slot 1 up and returns nothing, so a script can reuse
    // one table. Slots past the last child are not cleared and keep what they held before the
    // call.
    if (!lua_istable(L, 2))
        a.refuse(2, "a table");
    i32 slot = 1;
    unit.for_each_child([L, &slot](Unit* child) {
        push_unit_reference(L, child);
        lua_rawseti(L, 2, slot++);
    });
    return 0;
}

// Components: a count, a has and a get per kind.

template <class T> struct ComponentKind {
    // The first three are the script-side names the argument readers are built with, and what goes
    // into refusal messages. The two member pointers have to belong to the same component list,
    // because an index from find is used in the array from list.
    const char* num;
    const char* has;
    const char* get;
    const char* what;
    ComponentRun<T> (Unit::*list)() const;
    i32 (Unit::*find)(u32) const;
};

// These constants are passed below as template arguments by reference, which needs objects with
// static storage. A further kind needs one such constant and its rows in bindings, with no new
// function body.
constexpr ComponentKind<Camera> cameras{"Unit.num_cameras", "Unit.has_camera",  "Unit.camera",
                                        "a camera",         &Unit::camera_list, &Unit::find_camera};
constexpr ComponentKind<MeshObject> meshes{"Unit.num_meshes", "Unit.has_mesh",  "Unit.mesh",
                                           "a mesh",          &Unit::mesh_list, &Unit::find_mesh};
constexpr ComponentKind<LODObject> lod_objects{"Unit.num_lod_objects", "Unit.has_lod_object",
                                               "Unit.lod_object",      "a LOD object",
                                               &Unit::lod_object_list, &Unit::find_lod_object};
constexpr ComponentKind<Light> lights{"Unit.num_lights", "Unit.has_light",  "Unit.light",
                                      "a light",         &Unit::light_list, &Unit::find_light};
constexpr ComponentKind<Terrain> terrains{"Unit.num_terrains", "Unit.has_terrain",
                                          "Unit.terrain",      "a terrain",
                                          &Unit::terrain_list, &Unit::find_terrain};

template <const auto& Kind> int num_components(lua_State* L) {
    UnitArguments a(L, Kind.num);
    lua_pushinteger(L, (a.unit().*Kind.list)().size());
    return 1;
}

template <const auto& Kind> int has_component(lua_State* L) {
    UnitArguments a(L, Kind.has);
    Unit& unit = a.unit();
    // Looks up by name only: a number is refused by name32, while get_component takes either.
    return a.push_boolean((unit.*Kind.find)(a.name32(2)) != -1);
}

template <const auto& Kind> int get_component(lua_State* L) {
    UnitArguments a(L, Kind.get);
    Unit& unit = a.unit();
    auto array = (unit.*Kind.list)();
    u32 index = a.component(2, unit, array.size(), Kind.find, Kind.what);
    // Kinds with a script handle go by it; the others have no table that reads them back.
    if constexpr (requires { array[index]->script_handle; })
        push_script_record(L, array[index]);
    else
        lua_pushlightuserdata(L, array[index]);
    return 1;
}

int terrain_update_height_field(lua_State* L) {
    UnitArguments a(L, "Unit.terrain_update_height_field");
    Unit& unit = a.unit();
    // A wrong name or index is refused with an error, but a valid index whose slot is empty is
    // passed over in silence.
    u32 index = a.component(2, unit, unit.terrain_list().size(), &Unit::find_terrain, "a terrain");
    if (const Terrain* terrain = unit.terrain_list()[index])
        unit.update_terrain_height_fields(*terrain);
    return 0;
}

// Script data and identity.

int set_data(lua_State* L) {
    UnitArguments a(L, "Unit.set_data");
    LuaStack arguments(L, 1);
    script_data_set_from_lua(a.unit().script_data(), arguments);
    return 0;
}

int get_data(lua_State* L) {
    UnitArguments a(L, "Unit.get_data");
    LuaStack arguments(L, 1);
    // The helper's result goes straight to Lua as the count of results, so it has to match the
    // number of values the helper pushed.
    return script_data_push_to_lua(a.unit().script_data(), arguments);
}

int has_data(lua_State* L) {
    UnitArguments a(L, "Unit.has_data");
    LuaStack arguments(L, 1);
    // As in get_data, the helper pushes the answer itself and its return value is the count of
    // results, not the answer.
    return script_data_has(a.unit().script_data(), arguments);
}

// Physics.

int num_actors(lua_State* L) {
    UnitArguments a(L, "Unit.num_actors");
    lua_pushinteger(L, a.unit().actor_list().size());
    return 1;
}

int find_actor(lua_State* L) {
    UnitArguments a(L, "Unit.find_actor");
    Unit& unit = a.unit();
    i32 index = unit.find_actor(a.name32(2));
    // An absent name gives no value here, whereas node hands -1 to the script.
    if (index < 0)
        return 0;
    lua_pushinteger(L, index);
    return 1;
}

// A slot past the actors, an absent name and an empty slot all give nothing.
int actor(lua_State* L) {
    UnitArguments a(L, "Unit.actor");
    Unit& unit = a.unit();
    i32 index = lua_type(L, 2) == LUA_TSTRING ? unit.find_actor(a.name32(2)) : a.integer(2);
    // The sign test covers both an absent name and a negative index from the script. It has to
    // come before the cast, which would turn -1 into 4294967295.
    if (index < 0 || u32(index) >= unit.actor_list().size())
        return 0;
    return push_object_or_nothing(L, unit.actor_list()[u32(index)]);
}

// Stricter than actor: an unknown name or an index past the list is an error here, because
// creating and destroying need a real slot.
u32 actor_argument(const UnitArguments& a, const Unit& unit) {
    return a.component(2, unit, unit.actor_list().size(), &Unit::find_actor, "an actor");
}

int create_actor(lua_State* L) {
    UnitArguments a(L, "Unit.create_actor");
    Unit& unit = a.unit();
    u32 index = actor_argument(a, unit);
    // The factor is optional. A third argument that is not a number is read as 0 and not refused.
    f32 factor = lua_type(L, 3) == LUA_TNUMBER ? f32(lua_tonumber(L, 3)) : 0.0f;
    return push_object_or_nothing(L, unit.create_actor(i32(index), factor));
}

int destroy_actor(lua_State* L) {
    UnitArguments a(L, "Unit.destroy_actor");
    Unit& unit = a.unit();
    unit.destroy_actor(i32(actor_argument(a, unit)));
    return 0;
}

int num_movers(lua_State* L) {
    UnitArguments a(L, "Unit.num_movers");
    lua_pushinteger(L, a.unit().num_movers());
    return 1;
}

int find_mover(lua_State* L) {
    UnitArguments a(L, "Unit.find_mover");
    Unit& unit = a.unit();
    i32 index = unit.find_mover(a.name32(2));
    if (index < 0)
        return 0;
    lua_pushinteger(L, index);
    return 1;
}

// The index also serves for the resource's mover_templates in mover_fits_at, so num_movers has to
// agree with the size of that array.
u32 mover_argument(const UnitArguments& a, const Unit& unit) {
    return a.component(2, unit, unit.num_movers(), &Unit::find_mover, "a mover template");
}

int set_mover(lua_State* L) {
    UnitArguments a(L, "Unit.set_mover");
    Unit& unit = a.unit();
    // A nil or missing argument removes the present mover. The test has to come before
    // mover_argument, which would refuse nil.
    if (lua_isnoneornil(L, 2)) {
        unit.destroy_mover();
        return 0;
    }
    return push_object_or_nothing(L, unit.set_mover(i32(mover_argument(a, unit))));
}

// With an index the template also becomes the unit's mover; with a name it is only looked up.
int mover_fits_at(lua_State* L) {
    UnitArguments a(L, "Unit.mover_fits_at");
    Unit& unit = a.unit();
    u32 index = mover_argument(a, unit);
    // The position is read before set_mover is called, so a bad one leaves the unit's mover as it
    // was.
    Vector3 position = a.vector3_value(3);
    if (lua_type(L, 2) == LUA_TNUMBER)
        unit.set_mover(i32(index));
    PhysicsWorld* physics = unit.owning_world()->services().physics_world;
    // Without a physics world the answer is false, and the && keeps the null pointer from being
    // dereferenced for fits_at.
    return a.push_boolean(
        physics &&
        Mover::fits_at(*physics, unit.source_resource().mover_templates[index], position));
}

int mover(lua_State* L) {
    UnitArguments a(L, "Unit.mover");
    return push_object_or_nothing(L, a.unit().current_mover());
}

// The bound comes from the templates of the resource, not from live joints, so a joint can be
// named before it has been created.
u32 joint_argument(const UnitArguments& a, const Unit& unit) {
    return a.component(2, unit, unit.source_resource().joint_templates.size(), &Unit::find_joint,
                       "a joint");
}

int create_joint(lua_State* L) {
    UnitArguments a(L, "Unit.create_joint");
    Unit& unit = a.unit();
    return push_object_or_nothing(L, unit.create_joint(i32(joint_argument(a, unit))));
}

int destroy_joint(lua_State* L) {
    UnitArguments a(L, "Unit.destroy_joint");
    Unit& unit = a.unit();
    unit.destroy_joint(i32(joint_argument(a, unit)));
    return 0;
}

// A live actor of a unit of the world: joints may join actors of different units.
Actor* world_actor_argument(const UnitArguments& a, i32 index, const World& world) {
    // The address from the script is only compared with the actors found in the world, and the
    // result comes from a unit's own list. The search goes through the actors of all units until
    // it finds a match, so its cost grows with the world.
    void* pointer = script_handle_record(a.L, index, actor_tag);
    if (pointer) {
        for (const Unit* unit : world.unit_list()) {
            for (Actor* actor : unit->actor_list()) {
                if (actor == pointer)
                    return actor;
            }
        }
    }
    a.refuse(index, "an actor of a unit of the world");
}

// The actor of the unit that the template names, or none.
Actor* named_actor(const Unit& unit, u32 name) {
    // A zero name stands for no actor and skips the lookup. The slot found may itself be empty, so
    // null covers both an absent actor and one that has not been created.
    i32 index = name ? unit.find_actor(name) : -1;
    return index >= 0 && u32(index) < unit.actor_list().size() ? unit.actor_list()[u32(index)]
                                                               : nullptr;
}

// A joint from a copy of the named template with the options of the key and value pairs that
// follow; the unit does not keep it.
int create_custom_joint(lua_State* L) {
    UnitArguments a(L, "Unit.create_custom_joint");
    Unit& unit = a.unit();
    const JointTemplate& joint = *unit.joint_template(i32(joint_argument(a, unit)));
    JointDescription description;
    // Assigning through the base type copies only the template's fields; those that
    // JointDescription adds keep their initial values until an option sets them. The unit's own
    // template is not changed by the options.
    static_cast<JointTemplate&>(description) = joint;
    // The template's actors are the defaults, and either may be null; actor_1 and actor_2 replace
    // them below.
    Actor* sides[2] = {named_actor(unit, joint.first_actor), named_actor(unit, joint.second_actor)};
    // Options are pairs from argument 3 on. With 6 arguments the keys are 3 and 5; with 5 the last
    // one has no value and is ignored. A repeated key overrides the earlier one, and an unknown
    // key is skipped together with its value.
    for (i32 key = 3; key + 1 <= lua_gettop(L); key += 2) {
        size_t length = 0;
        const char* name = a.string(key, length);
        if (!std::strcmp(name, "actor_1")) {
            sides[0] = world_actor_argument(a, key + 1, *unit.owning_world());
        } else if (!std::strcmp(name, "actor_2")) {
            sides[1] = world_actor_argument(a, key + 1, *unit.owning_world());
        } else if (!std::strcmp(name, "anchor_1")) {
            description.frames[4] = a.vector3_value(key + 1);
        } else if (!std::strcmp(name, "anchor_2")) {
            description.frames[5] = a.vector3_value(key + 1);
        } else if (!std::strcmp(name, "global_anchor")) {
            description.global_anchor = a.vector3_value(key + 1);
            // The flag goes up with the value, so an anchor given by the script can be told from
            // one left alone even if it is the zero vector. The axis below follows the same rule.
            description.global_flags |= JointDescription::global_anchor_set;
        } else if (!std::strcmp(name, "global_axis")) {
            description.global_axis = a.vector3_value(key + 1);
            description.global_flags |= JointDescription::global_axis_set;
        }
    }
    // Tested only after the options are read, so wrong arguments are refused even in a world
    // without physics, where the script otherwise gets no value.
    PhysicsWorld* physics = unit.owning_world()->services().physics_world;
    if (!physics)
        return 0;
    return push_object_or_nothing(L, physics->create_joint(description, sides[0], sides[1]));
}

int create_vehicle(lua_State* L) {
    UnitArguments a(L, "Unit.create_vehicle");
    push_script_record(L, a.unit().create_vehicle());
    return 1;
}

int destroy_vehicle(lua_State* L) {
    UnitArguments a(L, "Unit.destroy_vehicle");
    a.unit().destroy_vehicle();
    return 0;
}

int vehicle(lua_State* L) {
    UnitArguments a(L, "Unit.vehicle");
    return push_object_or_nothing(L, a.unit().current_vehicle());
}

int set_moving(lua_State* L) {
    UnitArguments a(L, "Unit.set_moving");
    Unit& unit = a.unit();
    i32 frames = a.has(2) ? a.integer(2) : 1;
    // Negative counts become 0; cast straight to u32, -1 would ask for 4294967295 frames. Without
    // an argument the unit is kept awake for one frame.
    keep_unit_awake(unit, frames > 0 ? u32(frames) : 0);
    return 0;
}

int enable_physics(lua_State* L) {
    UnitArguments a(L, "Unit.enable_physics");
    a.unit().create_physics();
    return 0;
}

int disable_physics(lua_State* L) {
    UnitArguments a(L, "Unit.disable_physics");
    a.unit().destroy_physics();
    return 0;
}

int has_physics(lua_State* L) {
    UnitArguments a(L, "Unit.has_physics");
    return a.push_boolean(a.unit().has_physics());
}

int apply_initial_actor_velocities(lua_State* L) {
    UnitArguments a(L, "Unit.apply_initial_actor_velocities");
    Unit& unit = a.unit();
    // An omitted argument counts as true. One that is given follows Lua truth, where only nil and
    // false are false, so 0 counts as true.
    unit.apply_initial_actor_velocities(!a.has(2) || lua_toboolean(L, 2));
    return 0;
}

int draw_tree(lua_State* L) {
    UnitArguments a(L, "Unit.draw_tree");
    a.unit();
    return 0;
}

int debug_name(lua_State* L) {
    UnitArguments a(L, "Unit.debug_name");
    lua_pushstring(L, IdHash64::to_string(IdHash64(a.unit().source_resource().name)));
    return 1;
}

int name_hash(lua_State* L) {
    UnitArguments a(L, "Unit.name_hash");
    u64 hash = hash_combine_64(a.unit().source_resource().name, 0);
    // The 64 bits go out as a string of 8 raw bytes, lowest byte first, because a double holds
    // only 53 bits exactly. 0x0102030405060708 becomes the bytes 08 07 06 05 04 03 02 01. The
    // length is passed along since a byte in the middle may be zero.
    char bytes[8];
    for (u32 i = 0; i < 8; ++i)
        bytes[i] = char(hash >> (8 * i));
    lua_pushlstring(L, bytes, sizeof bytes);
    return 1;
}

int alive(lua_State* L) {
    // Does without UnitArguments, whose unit() refuses a dead reference with an error; here a dead
    // reference or a value of another type is simply false.
    lua_pushboolean(L, unit_from_lua(L, 1) != nullptr);
    return 1;
}

int id(lua_State* L) {
    UnitArguments a(L, "Unit.id");
    Unit& unit = a.unit();
    // A level id of 0 gives nil. Otherwise the low 31 bits are pushed, so the number is not
    // negative even in a signed 32-bit integer: 0x80000005 gives 5.
    if (!unit.level_id())
        lua_pushnil(L);
    else
        lua_pushinteger(L, lua_Integer(unit.level_id() & 0x7FFFFFFF));
    return 1;
}

int is_a(lua_State* L) {
    UnitArguments a(L, "Unit.is_a");
    Unit& unit = a.unit();
    return a.push_boolean(unit.source_resource().name == a.name64(2));
}

int set_material_variation(lua_State* L) {
    UnitArguments a(L, "Unit.set_material_variation");
    Unit& unit = a.unit();
    u64 name = a.name64(2);
    ResourceManager* resources = unit.owning_world()->resource_manager();
    // A world without a resource manager and a material that is not loaded both end in the refusal
    // below, before the unit is touched.
    MaterialManager* found = resources ? resources->get<MaterialManager>(name) : nullptr;
    if (!resource_present(found)) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "a loaded material resource (%s is not)",
                      IdHash64::to_string(IdHash64(name)));
        a.refuse(2, expected);
    }
    unit.set_material_variation(found);
    return 0;
}

// The light as Unit.light gives it, or its index or name; the material by name, "" for none.
int set_light_material(lua_State* L) {
    UnitArguments a(L, "Unit.set_light_material");
    Unit& unit = a.unit();
    Light* light = nullptr;
    if (lua_type(L, 2) == LUA_TLIGHTUSERDATA) {
        // The handle is matched against the unit's own lights and not used directly, so a light
        // that belongs to another unit is refused.
        void* held = script_handle_record(L, 2, Light::script_tag);
        for (Light* own : unit.light_list()) {
            if (own && own == held)
                light = own;
        }
        if (!light)
            a.refuse(2, "a light of the unit");
    } else {
        light = unit.light_list()[a.component(2, unit, unit.light_list().size(), &Unit::find_light,
                                              "a light")];
    }
    unit.set_light_material(light, a.name32(3));
    return 0;
}

// A null function makes the entry a number constant, and a non-null deprecation selects the
// registration that takes a message. Entries that give only a name and a function are plain
// functions.
struct Binding {
    const char* name;
    lua_CFunction function;
    const char* deprecation = nullptr; // the message of a name kept for old scripts
};

// In the table's registration order; ANIMATION_OVERRIDE_PERCENT_SYNC's place is marked by a
// null function.
constexpr Binding bindings[] = {
    {"has_node", has_node},
    {"node", node},
    {"debug_node_name", debug_node_name},
    {"local_position", local_position},
    {"local_rotation", local_rotation},
    {"local_scale", local_scale},
    {"local_pose", local_pose},
    {"set_local_position", set_local_position},
    {"set_local_rotation", set_local_rotation},
    {"set_local_scale", set_local_scale},
    {"set_local_pose", set_local_pose},
    {"local_rotation_and_scale", local_rotation_and_scale,
     "Deprecated: use local_rotation() and local_scale() instead."},
    {"set_local_rotation_and_scale", set_local_rotation_and_scale,
     "Deprecated: use set_local_rotation() and set_local_scale() instead."},
    {"teleport_local_position", teleport_local_position},
    {"teleport_local_rotation", teleport_local_rotation},
    {"teleport_local_scale", teleport_local_scale},
    {"teleport_local_pose", teleport_local_pose},
    {"teleport_local_rotation_and_scale", teleport_local_rotation_and_scale,
     "Deprecated: use teleport_local_rotation() and teleport_local_scale() instead."},
    {"level", level},
    {"world", world},
    {"world_position", world_position},
    {"world_rotation", world_rotation},
    {"world_pose", world_pose},
    {"num_scene_graph_items", num_scene_graph_items},
    {"scene_graph_parent", scene_graph_parent},
    {"scene_graph_link", scene_graph_link},
    {"bones", bones},
    {"copy_scene_graph_local_from", copy_scene_graph_local_from},
    {"num_cameras", num_components<cameras>},
    {"has_camera", has_component<cameras>},
    {"camera", get_component<cameras>},
    {"num_meshes", num_components<meshes>},
    {"has_mesh", has_component<meshes>},
    {"mesh", get_component<meshes>},
    {"num_lod_objects", num_components<lod_objects>},
    {"has_lod_object", has_component<lod_objects>},
    {"lod_object", get_component<lod_objects>},
    {"num_lights", num_components<lights>},
    {"has_light", has_component<lights>},
    {"light", get_component<lights>},
    {"num_terrains", num_components<terrains>},
    {"has_terrain", has_component<terrains>},
    {"terrain", get_component<terrains>},
    {"terrain_update_height_field", terrain_update_height_field},
    {"num_landscapes", num_components<terrains>,
     "Deprecated alias: use Unit.num_terrains instead."},
    {"landscape", get_component<terrains>, "Deprecated alias: use Unit.terrain instead."},
    {"set_data", set_data},
    {"get_data", get_data},
    {"has_data", has_data},
    {"num_actors", num_actors},
    {"find_actor", find_actor},
    {"actor", actor},
    {"num_movers", num_movers},
    {"find_mover", find_mover},
    {"set_mover", set_mover},
    {"mover_fits_at", mover_fits_at},
    {"mover", mover},
    {"create_actor", create_actor},
    {"destroy_actor", destroy_actor},
    {"create_custom_joint", create_custom_joint},
    {"create_joint", create_joint},
    {"destroy_joint", destroy_joint},
    {"create_vehicle", create_vehicle},
    {"destroy_vehicle", destroy_vehicle},
    {"vehicle", vehicle},
    {"set_moving", set_moving},
    {"draw_tree", draw_tree},
    {"debug_name", debug_name},
    {"name_hash", name_hash},
    {"alive", alive},
    {"set_material_variation", set_material_variation},
    {"set_light_material", set_light_material},
    {"id", id},
    {"is_a", is_a},
    {"play_simple_animation", unit_script::play_simple_animation},
    {"stop_simple_animation", unit_script::stop_simple_animation},
    {"crossfade_animation", unit_script::crossfade_animation},
    {"crossfade_animation_set_time", unit_script::crossfade_animation_set_time},
    {"crossfade_animation_set_speed", unit_script::crossfade_animation_set_speed},
    {"is_crossfading_animation", unit_script::is_crossfading_animation},
    {"has_animation_state_machine", unit_script::has_animation_state_machine},
    {"has_animation_event", unit_script::has_animation_event},
    {"animation_event", unit_script::animation_event},
    {"ANIMATION_OVERRIDE_PERCENT_SYNC", nullptr},
    {"animation_find_variable", unit_script::animation_find_variable},
    {"animation_get_variable", unit_script::animation_get_variable},
    {"animation_set_variable", unit_script::animation_set_variable},
    {"animation_find_constraint_target", unit_script::animation_find_constraint_target},
    {"animation_get_constraint_target", unit_script::animation_get_constraint_target},
    {"animation_set_constraint_target", unit_script::animation_set_constraint_target},
    {"animation_root_mode", unit_script::animation_root_mode},
    {"set_animation_root_mode", unit_script::set_animation_root_mode},
    {"animation_wanted_root_pose", unit_script::animation_wanted_root_pose},
    {"animation_wanted_root_translation", unit_script::animation_wanted_root_translation},
    {"disable_animation_state_machine", unit_script::disable_animation_state_machine},
    {"enable_animation_state_machine", unit_script::enable_animation_state_machine},
    {"set_animation_state_machine", unit_script::set_animation_state_machine},
    {"animation_get_state", unit_script::animation_get_state},
    {"animation_set_state", unit_script::animation_set_state},
    {"set_animation_merge_options", unit_script::set_animation_merge_options},
    {"set_bones_lod", unit_script::set_bones_lod},
    {"animation_layer_info", unit_script::animation_layer_info},
    {"disable_physics", disable_physics},
    {"enable_physics", enable_physics},
    {"has_physics", has_physics},
    {"apply_initial_actor_velocities", apply_initial_actor_velocities},
    {"has_visibility_group", unit_script::has_visibility_group},
    {"set_visibility", unit_script::set_visibility},
    {"mesh_visibility", unit_script::mesh_visibility},
    {"set_mesh_visibility", unit_script::set_mesh_visibility},
    {"set_unit_visibility", unit_script::set_unit_visibility},
    {"box", unit_script::box},
    {"local_box", unit_script::local_box},
    {"flow_event", unit_script::flow_event},
    {"flow_variable", unit_script::flow_variable},
    {"set_flow_variable", unit_script::set_flow_variable},
    {"project_decal", unit_script::project_decal},
    {"set_decal_custom_params", unit_script::set_decal_custom_params},
    {"remove_decal", unit_script::remove_decal},
    {"query_material", unit_script::query_material},
    {"material_id", unit_script::material_id},
    {"query_vertex_color", unit_script::query_vertex_color},
    {"children", children},
    {"parent", parent},
    {"set_property", unit_script::set_property},
    {"get_property", unit_script::get_property},
};

} // namespace

// Passes on the address of host and makes no copy, so host has to outlive the use of these
// functions from Lua. The const is cast away only because the upvalue is a plain void*.
void register_unit_script_api(LuaEnvironment& environment, const WorldScriptHost& host) {
    // Every function carries the host, as the World table's do: a flow event a unit's call
    // fires may release the world once the call ends.
    void* upvalue = const_cast<WorldScriptHost*>(&host);
    for (const Binding& binding : bindings) {
        // The null function is tested first, so the constant's entry is registered with the value
        // 0 and not as something to call. Deprecated names are registered with their message in
        // place of the host.
        if (!binding.function)
            environment.register_number_constant("Unit", binding.name, 0);
        else if (binding.deprecation)
            environment.register_deprecated_function("Unit", binding.name, binding.function,
                                                     binding.deprecation);
        else
            environment.register_function("Unit", binding.name, binding.function, upvalue);
    }
}

} // namespace korvalin
