// Unit: one game object of a World: a scene graph of named nodes with the components that hang on
// them (meshes, LOD objects, cameras, lights, terrains, physics actors, joints, a mover, a
// vehicle), its animation, its flow instance, its script data and its place in the World's unit
// lists. Every unit is built from a loaded unit resource (MeshGeometry) by the World's spawn road.
//
// Ownership: the World allocates the record from its "units" allocator and frees it after the
// destructor. The unit owns its components, arrays, flow instance data and script data, all from
// that allocator: its meshes, LOD objects, cameras, lights and terrains live in one run per kind
// of the world's component stores (unit_component_stores.h), taken at setup and released with the
// unit; its actors, joints and mover are the physics world's. It holds the resource, the material
// resource, the level and the world, which outlive it. Render-side twins are made and destroyed
// only through the world's writer.
//
// Threads: main thread only.
//
// Failure: a component whose run cannot be had leaves the unit without that kind, and a null
// template leaves a null slot; every step skips both and the unit still spawns. An orientation
// override naming a node the graph lacks is logged and skipped.
#pragma once

#include <span>

#include "foundation/containers/array.h"
#include "foundation/containers/component_store.h"
#include "foundation/containers/hash_set.h"
#include "foundation/math/matrix.h"
#include "foundation/script_data_store.h"
#include "script/lua_reference_table.h"
#include "script/unit_reference.h"
#include "world/scene_graph.h"

namespace korvalin {

class Actor;
class AnimationBlender;
class AnimationStateMachine;
class Camera;
class LODObject;
class Level;
class Light;
class Material;
class MeshGeometry;
class MeshObject;
class Mover;
class PhysicsWorld;
class ResourceManager;
class Terrain;
class Vehicle;
class World;
class WorldDecals;
struct FlowInstance;
struct JointRecord;
struct JointTemplate;
struct UnitActorTemplate;
struct UnitPhysicsInstance;
struct VehicleDescription;

// A per-node pose a level hands to the spawn road: 48 bytes as levels store them.
struct OrientationOverride {
    Vector3 position;
    u32 node_name; // IdHash32
    Quaternion rotation;
    Vector3 scale;
    u32 unused;
};
static_assert(sizeof(OrientationOverride) == 48);

// The bounding box of a unit's meshes and terrains in the frame of its root node. A unit without
// any keeps min > max.
struct UnitBox {
    Matrix4x4 frame;
    Vector3 min;
    Vector3 max;
};

// Where the World's awake, physics-active and linked lists hold a unit: -1 when absent. The
// per-unit masks of a scene update are indexed by these.
struct UnitListPositions {
    i32 awake = -1;
    i32 physics_active = -1;
    i32 linked = -1;
};

enum UnitActivity : u32 {
    unit_needs_scene_update = 1,
    unit_physics_awake = 2,
};

class Unit {
public:
    static constexpr u32 script_tag = 0x19C562A3;
    // The bits of a mesh's flags that give it a render-side twin.
    static constexpr u32 mesh_render_flags = 0x13;

    // Builds the record and runs setup. material_resource may be null.
    Unit(ResourceManager* resources, MeshGeometry* resource, void* material_resource, World* world,
         const Matrix4x4& pose, u32 override_count, const OrientationOverride* overrides);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // Nodes, components, render twins, physics and animation, in that order.
    void setup(const Matrix4x4& pose, u32 override_count, const OrientationOverride* overrides);
    // Makes a killed unit alive again at pose with a new reference, reusing its components.
    void setup_external(const Matrix4x4& pose);
    // Dead in place: hidden, physics and animation gone, unlinked, reference released; the record,
    // components and twins stay until the destructor. True.
    bool kill();
    // The component part of teardown.
    void release_components();

    // Moves the unit into parent's child list (null: out of every list).
    void set_link_parent(Unit* parent);
    // Appends the direct children, first child first.
    void children(Array<Unit*>& out) const;
    // Calls visit(Unit*) for each direct child, first child first; the visit must not relink.
    template <class Visit> void for_each_child(Visit visit) const {
        for (Unit* child = first_child; child; child = child->next_sibling)
            visit(child);
    }
    // Link parents above the unit.
    u32 link_depth() const;
    // Whether other is this unit or hangs below it.
    bool is_self_or_ancestor_of(const Unit* other) const;
    // Awake until the world's frame counter + frames; returns that frame.
    u32 keep_awake(u32 frames);
    // UnitActivity bits: whether the scene update and the physics list still need the unit.
    u32 activity_flags() const;
    // The resource's IdHash64 name; 0 for a null unit.
    static u64 resource_name(const Unit* unit);
    void box(UnitBox& out) const;

    // A single float of a light or camera by path (IdHash32 words: component kind "lights" or
    // "cameras", the component's name, the property, its component). Every component of that
    // name is written; a read answers from the first and gives 3.4028235e38 when nothing is
    // readable there. Paths that match nothing change nothing.
    void set_property(const IdHash32* path, f32 value);
    f32 get_property(const IdHash32* path) const;

    // Components by IdHash32 name: the first match's index, -1 when none carries the name.
    // Actors count the resource's actor templates first, then the actors of its physics data.
    i32 find_mesh(u32 name) const;
    i32 find_camera(u32 name) const;
    i32 find_light(u32 name) const;
    i32 find_terrain(u32 name) const;
    i32 find_lod_object(u32 name) const;
    i32 find_actor(u32 name) const;
    i32 find_mover(u32 name) const;
    i32 find_joint(u32 name) const;
    u32 num_movers() const;
    // Null past the templates.
    const JointTemplate* joint_template(i32 index) const;

    // Visibility. mask: the contexts a mesh is shown or hidden in (0xff all). An index that is -1
    // or past the meshes, or a group the resource lacks, changes nothing.
    void set_mesh_visibility(i32 mesh, bool visible, u8 mask);
    void set_visibility(u32 group, bool visible);
    bool has_visibility_group(u32 group) const;
    // Every mesh, LOD object, terrain and light.
    void set_unit_visibility(bool visible);
    // For the editor units of a level (prototype and volumes), whose meshes and actors are named
    // after the object sets they belong to: without a filter everything shows and exists; else a
    // mesh shows, and an actor is kept, only when included holds its name or the name is
    // "NO_OBJECT_SET_MEMBERSHIP".
    void apply_object_set_membership(const HashSet<u32>* included);

    // Materials. material_resource is a "material" resource (MaterialManager) or null.
    // The unit's material resource becomes material_resource: every mesh clones its materials
    // from it again, registers the clones with the render world and hands their handles to its
    // twin; light materials cloned later follow it too.
    void set_material_variation(void* material_resource);
    // The light's own material becomes a clone of material (IdHash32) of the unit's material
    // resource, registered with the render world, and its settings name it; 0 takes the
    // material away. A name the material resource lacks (or a null light) changes nothing.
    void set_light_material(Light* light, u32 material);

    // Physics. Without a physics world every operation does nothing and gives null. Indices that
    // are -1 or past their array do nothing and give null.
    // The actors, vehicle, joints and mover the resource makes at spawn, in that order.
    void create_physics();
    // Everything physics holds for the unit; create_physics makes the spawn set again.
    void destroy_physics();
    // The actor of slot index, made as at spawn when the slot is empty; a new dynamic body takes
    // its node's velocity times velocity_factor (0: none). An existing actor is given unchanged.
    Actor* create_actor(i32 index, f32 velocity_factor);
    Actor* create_actor_from_template(const UnitActorTemplate& actor_template);
    // The unit's vehicle goes with its chassis actor.
    void destroy_actor(i32 index);
    // For an animation state: the named actors made dynamic (first list) or kinematic (second);
    // names the unit lacks and actors whose node is scaled to nothing are skipped.
    void create_state_actors(const u32* dynamic_names, u32 dynamic_count,
                             const u32* kinematic_names, u32 kinematic_count);
    void destroy_state_actors(const u32* dynamic_names, u32 dynamic_count,
                              const u32* kinematic_names, u32 kinematic_count);
    // Replaces the mover by mover template index, at the old mover's position or else at the
    // root node's.
    Mover* set_mover(i32 index);
    void destroy_mover();
    // The joint of slot index; a joint the physics world reports broken is made again.
    JointRecord* create_joint(i32 index);
    void destroy_joint(i32 index);
    // Null when the unit has a vehicle already or the resource has other than one description.
    Vehicle* create_vehicle();
    Vehicle* create_vehicle_from_template(const VehicleDescription& description);
    void destroy_vehicle();
    bool has_physics() const;
    // Whether some actor is a dynamic body that is not kinematic.
    bool has_active_dynamic_actor() const;
    // Whether update_from_physics may move a node: the unit has an actor or a vehicle.
    bool reads_physics() const { return !actors.empty() || vehicle; }
    // Whether the actor's node is scaled to nothing on an axis (false for an index out of range).
    bool node_is_degenerate(i32 actor) const;
    // The physics data actors take their stored velocities, turned by the unit's pose.
    void apply_initial_actor_velocities(bool wake);
    // The unit's physics world and instance and the named actor's index among the actors of its
    // physics data (for joint breaking asked through the owners interface); false for a name
    // that is not one of those actors (an actor of a template, or no actor at all).
    bool locate_data_actor(u32 actor_name, PhysicsWorld*& physics, UnitPhysicsInstance*& instance,
                           u32& data_actor) const;
    // The terrain's height samples go to every actor whose first height field has the terrain's
    // counts (Actor::update_height_field); nothing when the terrain keeps no heights.
    void update_terrain_height_fields(const Terrain& terrain);

    // Segment queries against the meshes, through the world's decals (which keep their surface
    // data): the named material properties (IdHash32) at the nearest hit, or the average of the
    // hit triangle's vertex colours, with the hit position and normal in world space. False on a
    // miss, leaving the outputs alone.
    bool query_material(WorldDecals& decals, const Vector3& from, const Vector3& to,
                        const u32* channels, u32 count, u32* values, Vector3& position,
                        Vector3& normal) const;
    bool query_vertex_color(WorldDecals& decals, const Vector3& from, const Vector3& to,
                            Vector3& position, Vector3& normal, f32 color[4]) const;

    // Flow. Without flow in the resource every operation does nothing (and finds null). Each call
    // runs the events its outputs queue on the world before it returns.
    void make_flow_context(FlowInstance& out);
    void trigger_flow_event(u32 event);
    // Listeners with a unit argument first, then the plain listeners.
    void trigger_unit_spawned();
    void trigger_unit_despawning();
    // A physics event record {u32 payload size, u32 type, payload} for the flow node input target
    // names (node index << 16 | input index).
    void trigger_physics_event(u32 target, const u8* record);
    void* find_flow_variable(u32 variable, u32& type) const;
    // The level's flow that owns the unit (levels write it when they spawn one).
    void set_flow_parent(const u8* level_flow_data, u8* level_instance_data, u32 level_node);

    // Animation. Without a blender the state-machine operations do nothing.
    void enable_state_machine();
    // The state machine resource of that IdHash64 name in place of the current one.
    void set_state_machine(u64 name);
    void disable_state_machine();
    void set_merge_options(const f32 options[3]);

    // After a physics step: nodes follow their awake dynamic actors and the vehicle's parts; the
    // nodes written and those below them are marked in changed (the 128-byte change mask).
    void update_from_physics(u8* changed);

    // ---- The unit as code above the world library sees it ----
    // Read-only views and named operations; the unit's state is private (below).
    // Component lists keep their slots (null for a component that could not be made).
    World* owning_world() const { return world; }
    // The word a script handle checks at the record's start: script_tag while the unit lives, 0
    // once it is killed or destroyed.
    u32 handle_tag() const { return tag; }
    // The unit resource the unit was built from.
    const MeshGeometry& source_resource() const { return *resource; }
    // The script reference that names the unit (referenced_unit); a killed unit's is released.
    u32 reference_handle() const { return reference; }
    // The spawning level's id of the unit; 0 for none.
    u64 level_id() const { return id; }
    // Levels number the units they spawn (level.h); the id must be unique within the level.
    void set_level_id(u64 level_unit_id) { id = level_unit_id; }
    void* material_variation() const { return material_resource; }
    const SceneGraph& graph() const { return scene_graph; }
    // The graph itself, for code that drives its update kernels (the world's update does so for
    // every listed unit; benchmarks time them on their own).
    SceneGraph& graph() { return scene_graph; }
    // Runs of the world's component stores: size(), [index] and iteration give each slot's
    // record or null.
    ComponentRun<MeshObject> mesh_list() const { return meshes; }
    ComponentRun<LODObject> lod_object_list() const { return lod_objects; }
    ComponentRun<Camera> camera_list() const { return cameras; }
    ComponentRun<Light> light_list() const { return lights; }
    std::span<Actor* const> actor_list() const { return {actors.data(), actors.size()}; }
    std::span<JointRecord* const> joint_list() const { return {joints.data(), joints.size()}; }
    ComponentRun<Terrain> terrain_list() const { return terrains; }
    Mover* current_mover() const { return mover; }
    Vehicle* current_vehicle() const { return vehicle; }
    // What the physics world made of the resource's physics data for the unit; null without.
    UnitPhysicsInstance* physics_data_instance() const { return physics_instance; }
    AnimationBlender* animation_blender() const { return blender; }
    AnimationStateMachine* animation_state_machine() const { return state_machine; }
    const f32* animation_merge_options() const { return merge_options; }
    Unit* link_parent_unit() const { return link_parent; }
    // Whether the world's awake and physics-active lists hold the unit, and the frame it stays
    // awake until.
    bool is_awake() const { return list_positions_.awake >= 0; }
    bool is_physics_active() const { return list_positions_.physics_active >= 0; }
    u32 awake_until_frame() const { return awake_until; }
    const UnitListPositions& list_positions() const { return list_positions_; }
    // The root node's local pose takes position and rotation (its scale stays), and the unit is
    // woken for wake_frames so that the scene update carries the move to every node.
    void place_root(const Vector3& position, const Quaternion& rotation, u32 wake_frames);
    // Every further root of the graph hangs under node 0 keeping its pose, so that placing the
    // root moves the whole unit.
    void gather_roots();
    // The root node's local pose becomes root and the other nodes take source's local poses (a
    // unit sharing source's skeleton; only the nodes both graphs have); every node is marked.
    void copy_pose(const NodeTransform& root, const Unit* source);
    // ---- end of the outside view ----

    // For the world library's own code (levels, script tables, flow nodes, the owners interface).
    // The level that spawned the unit takes it: the unit's flow reaches the level's through it.
    void join_level(Level& owner);
    Level* owning_level() const { return level; }
    // The unit's script data (Unit.set_data / Unit.get_data; levels seed it at spawn).
    ScriptDataStore& script_data() { return data; }
    // The Lua values the unit's flow holds; released with the unit.
    LuaReferenceTable& flow_references() { return flow_state; }
    // Whether the unit runs a flow of its resource, and that flow's instance data (empty without).
    bool has_flow() const { return flow_instance_data != nullptr; }
    std::span<const u8> flow_instance() const { return {flow_instance_data, flow_instance_size}; }

private:
    // The World alone writes where its lists hold the unit (list_positions_); everything else it
    // does to a unit goes through the operations above.
    friend class World;

    u32 tag = script_tag;
    Allocator* allocator;
    World* world;
    Level* level = nullptr;
    ResourceManager* resources;
    MeshGeometry* resource;
    void* material_resource;
    SceneGraph scene_graph;
    // Sized once at setup; a slot never moves, so found indices stay valid. The runs are the
    // unit's slots in the world's component stores; the actors, vehicle, joints and mover are
    // made and owned by the physics world, the unit only lists them.
    ComponentRun<MeshObject> meshes;
    ComponentRun<LODObject> lod_objects;
    ComponentRun<Camera> cameras;
    ComponentRun<Light> lights;
    Array<Actor*> actors;
    Vehicle* vehicle = nullptr;
    Array<JointRecord*> joints;
    ComponentRun<Terrain> terrains;
    Mover* mover = nullptr;
    f32 merge_options[3] = {0.0f, 0.0f, 1.0f};
    AnimationBlender* blender = nullptr;
    AnimationStateMachine* state_machine = nullptr;
    UnitPhysicsInstance* physics_instance = nullptr;
    ScriptDataStore data;
    UnitListPositions list_positions_;
    u32 awake_until = 0;
    u64 id = 0; // the spawning level's id of the unit; 0 none
    Unit* link_parent = nullptr;
    Unit* first_child = nullptr;
    Unit* next_sibling = nullptr;
    u32 reference;
    u32 flow_instance_size = 0;
    u8* flow_instance_data = nullptr;
    LuaReferenceTable flow_state;

    void unlink_family();
    // Blender from the "bones" resource named like the unit's, then the state machine.
    void create_animation();
    void destroy_animation();
    bool has_simple_animations() const;
    void create_scene_graph_twin();
    void setup_meshes();
    void setup_terrains();
    void setup_cameras();
    void setup_lights();
    // A clone of the material resource's material of that name, from the unit's allocator; null
    // when it lacks one or memory cannot be had.
    Material* clone_material(u32 name) const;
    // Destroys the light material's twin, releases it and frees it.
    void free_light_material(Light& light);
    void setup_lod_objects();
    u32 actor_template_count() const;
    Actor* make_actor(u32 slot);
    void free_actor(u32 slot);
    JointRecord* make_joint(const JointTemplate& joint);
    void create_state_machine(u64 name);
    void trigger_unit_event(u32 event);
};

// The live unit a script reference names; null when it does not resolve. The reference table
// keeps units as addresses only.
inline Unit* referenced_unit(u32 reference) {
    return static_cast<Unit*>(UnitReference::unit(reference));
}

// The unit's mesh slots as a pointer list (null for an absent one), for the surface queries that
// take one; false when out cannot hold them.
bool gather_meshes(const Unit& unit, PodArray<const MeshObject*>& out);

// Hands a physics event payload to a flow node as its argument, unless the node reads its
// argument as a unit, which a record is not.
void give_flow_record(FlowInstance& context, u32 node, const u8* payload);

} // namespace korvalin
