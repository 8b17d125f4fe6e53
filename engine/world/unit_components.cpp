// A unit's components: lookups by name, visibility, and its whole physics side (actors, joints,
// mover and vehicle made and torn down through the world's physics world).
#include "foundation/math/math_values.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/memory/thread_temp_pool.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/actor_creation_description.h"
#include "physics/joint.h"
#include "physics/mover.h"
#include "physics/physics_world.h"
#include "physics/shape_flag_source.h"
#include "physics/unit_physics_instance.h"
#include "physics/vehicle.h"
#include "physics/vehicle_description.h"
#include "platform/physx/rigid_actor.h"
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "render_objects/terrain.h"
#include "render_objects/world_decals.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"
#include "world/unit.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

namespace korvalin {

namespace {

// The first slot whose object has the name; -1 when none.
template <class Slots, class Name> i32 find_by_name(const Slots& slots, u32 name, Name name_of) {
    // Slots may be empty, so each is tested before its name is read. With duplicate names the
    // lowest index wins.
    for (u32 i = 0; i < slots.size(); ++i) {
        if (slots[i] && name_of(*slots[i]) == name)
            return i32(i);
    }
    return -1;
}

// A view of the resource's own bytes, with nothing copied, so it must not be used after the
// resource is gone.
UnitPhysicsData physics_data_of(const MeshGeometry& resource) {
    return {resource.physics_data.data(), resource.physics_data.size()};
}

// Callers take row 3 as the unit's position. A graph without nodes gives the identity, which puts
// them at the origin.
Matrix4x4 root_world(const SceneGraph& graph) {
    return graph.node_count > 0 ? graph.worlds[0] : Matrix4x4::identity();
}

// Tells which actors may be given a velocity: static and kinematic ones fail, and so does null.
bool is_active_dynamic(const Actor* actor) {
    return actor && actor->is_dynamic() && !actor->is_kinematic();
}

// A lookup's result can be passed in unchecked, since its -1 for "not found" fails here.
template <class Slots> bool in_range(const Slots& slots, i32 index) {
    return index >= 0 && u32(index) < slots.size();
}

} // namespace

i32 Unit::find_mesh(u32 name) const {
    return find_by_name(meshes, name, [](const MeshObject& mesh) { return mesh.name; });
}

i32 Unit::find_camera(u32 name) const {
    return find_by_name(cameras, name, [](const Camera& camera) { return camera.name; });
}

i32 Unit::find_light(u32 name) const {
    return find_by_name(lights, name, [](const Light& light) { return light.name; });
}

i32 Unit::find_terrain(u32 name) const {
    return find_by_name(terrains, name, [](const Terrain& terrain) { return terrain.name(); });
}

i32 Unit::find_lod_object(u32 name) const {
    return find_by_name(lod_objects, name, [](const LODObject& lod) { return lod.name; });
}

// Actors share one numbering, also used by the actors array: templates first, then the actors of
// the physics data. With 3 templates, data actor 2 gets index 5. Templates are searched first, so
// one hides a data actor of the same name.
i32 Unit::find_actor(u32 name) const {
    i32 found = find_by_name(resource->actor_templates, name,
                             [](const UnitActorTemplate& actor) { return actor.name; });
    if (found >= 0)
        return found;
    i32 data_index = find_actor_index(physics_data_of(*resource), name);
    return data_index < 0 ? -1 : i32(actor_template_count()) + data_index;
}

// Turns a name into the number the physics instance knows: with 3 templates, index 5 becomes data
// actor 2. The three outputs are written only when it returns true. The actor itself may not be
// created yet, as its slot is not looked at.
bool Unit::locate_data_actor(u32 actor_name, PhysicsWorld*& physics, UnitPhysicsInstance*& instance,
                             u32& data_actor) const {
    i32 index = find_actor(actor_name);
    u32 templates = resource->actor_templates.size();
    // Actors of templates are no actors of the physics data.
    if (index < 0 || u32(index) < templates || !physics_instance)
        return false;
    physics = world->services().physics_world;
    instance = physics_instance;
    data_actor = u32(index) - templates;
    return true;
}

// The index is a place in the resource's template list, as set_mover takes it, and says nothing of
// whether a mover exists now.
i32 Unit::find_mover(u32 name) const {
    for (u32 i = 0; i < resource->mover_templates.size(); ++i) {
        if (resource->mover_templates[i].name == name)
            return i32(i);
    }
    return -1;
}

// The same index serves the joints array, which create_physics sizes to the template list.
i32 Unit::find_joint(u32 name) const {
    for (u32 i = 0; i < resource->joint_templates.size(); ++i) {
        if (resource->joint_templates[i].name == name)
            return i32(i);
    }
    return -1;
}

// Counts the templates to choose from; the unit holds at most one live mover at a time.
u32 Unit::num_movers() const {
    return resource->mover_templates.size();
}

// The pointer leads into the resource and is not the caller's to free. An index of -1 from
// find_joint gives null.
const JointTemplate* Unit::joint_template(i32 index) const {
    return in_range(resource->joint_templates, index) ? &resource->joint_templates[u32(index)]
                                                      : nullptr;
}

// Also the index of the first data actor, so every conversion between a unit index and a data
// index adds or subtracts it.
u32 Unit::actor_template_count() const {
    return resource->actor_templates.size();
}

// The one road for mesh visibility in these methods, so that the world's decals hear of each
// change along with the mesh. Decals get only the on/off value, not the mask.
void Unit::set_mesh_visibility(i32 index, bool visible, u8 mask) {
    if (!in_range(meshes, index) || !meshes[u32(index)])
        return;
    meshes[u32(index)]->set_visibility_flags(visible, mask);
    if (world->services().decals)
        world->services().decals->set_mesh_visibility(unit_owner(*this), meshes[u32(index)],
                                                      visible);
}

// The group lists mesh slots. An unknown group changes nothing, and indices that are out of range
// or name an empty slot are skipped by set_mesh_visibility.
void Unit::set_visibility(u32 group, bool visible) {
    const NodeGroup* found = find_node_group(resource->visibility_groups, group);
    if (!found)
        return;
    for (u32 mesh : found->indices)
        set_mesh_visibility(i32(mesh), visible, 0xFF);
}

bool Unit::has_visibility_group(u32 group) const {
    return find_node_group(resource->visibility_groups, group) != nullptr;
}

// Overrides what single meshes and groups were set to, as no earlier state is kept. Lights are
// switched through their enabled state, and cameras are left alone.
void Unit::set_unit_visibility(bool visible) {
    for (u32 i = 0; i < meshes.size(); ++i)
        set_mesh_visibility(i32(i), visible, 0xFF);
    for (LODObject* lod : lod_objects) {
        if (lod)
            lod->set_visibility(visible);
    }
    for (Terrain* terrain : terrains) {
        if (terrain)
            terrain->set_visibility(visible);
    }
    for (Light* light : lights) {
        if (light)
            light->set_enabled(visible);
    }
}

// Meshes are shown or hidden and can come back with a later set, but actors outside the set are
// destroyed and not made again here. A null set counts every name as a member.
void Unit::apply_object_set_membership(const HashSet<u32>* included) {
    static const u32 every_set = IdHash32("NO_OBJECT_SET_MEMBERSHIP").id;
    // The null test must come first, as it guards the lookup through the pointer.
    auto member = [&](u32 name) {
        return !included || name == every_set || included->find(name) != hash_no_entry;
    };
    for (u32 i = 0; i < meshes.size(); ++i) {
        if (meshes[i])
            set_mesh_visibility(i32(i), member(meshes[i]->name), 0xFF);
    }
    // Destroying an actor empties its slot without shrinking the array, so the loop can go on by
    // index.
    for (u32 i = 0; i < actors.size(); ++i) {
        if (actors[i] && !member(actors[i]->name))
            destroy_actor(i32(i));
    }
}

// Also changes where set_light_material looks up names from now on; lights keep the materials they
// have. Without a world or a writer the meshes still take the new materials, but nothing is sent
// to the renderer.
void Unit::set_material_variation(void* next) {
    material_resource = next;
    StateReflectionWriter* writer = world ? world->services().writer : nullptr;
    const auto* unit_materials =
        resource_present(next) ? static_cast<const MaterialManager*>(next) : nullptr;
    for (MeshObject* mesh : meshes) {
        if (!mesh)
            continue;
        // The old twins go in the destroy buffer, applied after the mesh has taken the new ones.
        for (const Material* material : mesh->materials) {
            // A handle of 0xFFFFFFFF is treated as having no twin, so there is nothing to destroy.
            if (writer && material && material->link.handle != 0xFFFFFFFFu)
                RenderWorld::destroy_object(*writer, material->link.handle);
        }
        // The old handles are read from the mesh's own list, so the loop above has to run before
        // this call replaces it.
        mesh->set_materials(unit_materials, resource_name(this));
        // A mesh that has no twin itself gets no material twins either.
        if (!writer || mesh->link.handle == 0xFFFFFFFFu)
            continue;
        for (Material* material : mesh->materials) {
            if (material)
                RenderWorld::create_object(*writer, *material);
        }
        // Posted last, once the creation of each new material's twin has been written.
        mesh->post_materials();
    }
}

// The light has a material of its own, copied from the unit's material resource. Name 0 removes
// it, and a known name rewrites or clones it. An unknown name leaves the light as it was, which is
// why the lookup comes before anything is torn down.
void Unit::set_light_material(Light* light, u32 material) {
    if (!light)
        return;
    auto* materials = static_cast<const MaterialManager*>(material_resource);
    const Material* source = material && materials ? materials->find_material(material) : nullptr;
    if (material != 0 && !source)
        return;
    StateReflectionWriter* writer = world->services().writer;
    Material* own = light->material;
    // The old twin goes before its material is rewritten or freed. The cleared link keeps the dead
    // handle from being used again by the steps below.
    if (own && writer && own->link.handle != 0xFFFFFFFFu) {
        RenderWorld::destroy_object(*writer, own->link.handle);
        own->link = ReflectionLink{};
    }
    // The settings are copied, changed in one field and handed back whole, so the others keep
    // their values.
    LightSettings settings = light->settings;
    settings.material = material;
    light->set_settings(settings);
    if (material == 0) {
        if (!own)
            return;
        // With own set to null, the creation below is skipped and the light is handed a null
        // material.
        free_light_material(*light);
        own = nullptr;
    } else if (own) {
        // The light's existing object is refilled in place; only a light without one needs a
        // clone.
        own->assign(*source);
    } else {
        own = clone_material(material);
    }
    if (own && writer)
        RenderWorld::create_object(*writer, *own);
    light->set_material(own);
}

// The order matters: the physics instance comes before the data actors made from it, the actors
// before the vehicle and joints that look them up by name, and the terrains' heights last, when
// there are actors to take them.
void Unit::create_physics() {
    PhysicsWorld* physics = world->services().physics_world;
    // Twice in a row would lose what the first call made.
    if (!physics || actors.size() > 0 || joints.size() > 0 || mover || vehicle || physics_instance)
        return;
    u32 total = actor_template_count();
    UnitPhysicsData data = physics_data_of(*resource);
    UnitPhysicsTable<UnitPhysicsActorRecord> records = unit_physics_actors(data);
    if (!resource->physics_data.empty()) {
        physics_instance = physics->create_unit_physics(&data, resource->name);
        total += records.count;
    }
    // On failure the instance made above is kept, and destroy_physics still releases it.
    if (!actors.resize(total))
        return;
    for (u32 i = 0; i < total; ++i) {
        actors[i] = nullptr;
        // With 2 templates and 3 records, total is 5 and slot 3 reads records[1]. A slot not
        // wanted at spawn stays null until create_actor fills it.
        bool at_spawn = i < actor_template_count()
                            ? resource->actor_templates[i]->create_with_unit != 0
                            : (records[i - actor_template_count()].flags & 1) != 0;
        if (at_spawn)
            actors[i] = make_actor(i);
    }
    // A vehicle needs exactly one template. If its flag is 0 none is made here, but
    // create_vehicle, which does not test the flag, can make it later.
    if (resource->vehicle_templates.size() == 1 && resource->vehicle_templates[0]->flag != 0)
        vehicle = create_vehicle_from_template(*resource->vehicle_templates[0]);
    if (joints.resize(resource->joint_templates.size())) {
        // Joints not wanted at spawn keep an empty slot, so a joint's index stays equal to its
        // template's.
        for (u32 j = 0; j < joints.size(); ++j) {
            const JointTemplate& joint = resource->joint_templates[j];
            joints[j] = joint.create_with_unit ? make_joint(joint) : nullptr;
        }
    }
    // Only the first template is used at spawn; set_mover switches to another.
    if (!resource->mover_templates.empty())
        mover = physics->create_mover(&resource->mover_templates[0],
                                      math::row(root_world(scene_graph), 3), unit_owner(*this));
    // The ground collides where it is drawn: height fields take the terrains' heights.
    for (const Terrain* terrain : terrains) {
        if (terrain)
            update_terrain_height_fields(*terrain);
    }
}

// The vehicle goes before the actor it drives, and the instance goes last, because the bodies of
// released data actors stay in its collection until then. Afterwards the arrays are empty and the
// pointers null, so create_physics can run again.
void Unit::destroy_physics() {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics)
        return;
    destroy_vehicle();
    for (u32 i = 0; i < actors.size(); ++i)
        free_actor(i);
    actors.resize(0);
    for (JointRecord* joint : joints) {
        if (joint)
            physics->destroy_joint(joint);
    }
    joints.resize(0);
    destroy_mover();
    if (physics_instance)
        physics->destroy_unit_physics(physics_instance);
    physics_instance = nullptr;
}

// Only makes the actor; the caller stores it in the slot. A data actor can't be made without the
// physics instance.
Actor* Unit::make_actor(u32 slot) {
    if (slot < actor_template_count())
        return create_actor_from_template(*resource->actor_templates[slot]);
    if (!physics_instance)
        return nullptr;
    return world->services().physics_world->create_unit_actor(
        physics_instance, slot - actor_template_count(), &scene_graph.poses(), unit_owner(*this));
}

// The slot must lie within the actors array, which is not checked here. An empty slot is left as
// it is.
void Unit::free_actor(u32 slot) {
    Actor* actor = actors[slot];
    if (!actor)
        return;
    // The vehicle drives its chassis actor's body every step: it goes with that actor, first, as
    // the unit's teardown takes it.
    if (vehicle && vehicle->drive.body && vehicle->drive.body->user_data == actor)
        destroy_vehicle();
    if (slot < actor_template_count())
        world->services().physics_world->destroy_actor(actor);
    else
        // The body stays in the unit's collection, which releases it with the instance.
        world->services().physics_world->release_actor(actor);
    // The slot is emptied, not removed, so the other actors keep their indices.
    actors[slot] = nullptr;
}

// The actor is placed at its node's current world pose. A template whose node is not in the scene
// graph gives null.
Actor* Unit::create_actor_from_template(const UnitActorTemplate& actor_template) {
    PhysicsWorld* physics = world->services().physics_world;
    i32 node = scene_graph.find_node(IdHash32(actor_template.node));
    if (!physics || node < 0)
        return nullptr;
    // The shape descriptions live in this scope's temp memory, so nothing may keep a pointer to
    // them after the return.
    ScopedTempAllocator temp(thread_temp_pool());
    u32 shape_count = actor_template.shapes.size();
    auto* shapes = static_cast<ActorShapeDescription*>(
        temp.allocate(u64(shape_count) * sizeof(ActorShapeDescription), 16).pointer);
    // A null pointer means failure only when there were shapes to describe; an actor without
    // shapes goes on.
    if (!shapes && shape_count > 0)
        return nullptr;
    ActorCreationDescription description;
    unit_actor_description(actor_template, shapes, description);
    // Made in the physics world's allocator and not in the temp scope, as it is handed on to the
    // actor's creation. Nothing here frees it.
    ShapeFlagSource* flags = make_object<UnitShapeFlags>(physics->allocator(), actor_template);
    if (!flags)
        return nullptr;
    Actor* actor = physics->create_actor(description, flags, scene_graph.worlds[node],
                                         unit_owner(*this), actor_template.name, resource->name);
    if (actor) {
        // The actor points at the unit's own poses, so it must be gone before the scene graph is.
        actor->poses = &scene_graph.poses();
        actor->node = node;
    }
    return actor;
}

// An actor that already exists is returned untouched, with no velocity given again. A new one can
// take over its node's motion: a node velocity of (4, 0, 0) and a factor of 0.5 start the body at
// (2, 0, 0).
Actor* Unit::create_actor(i32 index, f32 velocity_factor) {
    if (!world->services().physics_world || !in_range(actors, index))
        return nullptr;
    Actor*& slot = actors[u32(index)];
    if (slot)
        return slot;
    slot = make_actor(u32(index));
    if (slot && velocity_factor != 0.0f && is_active_dynamic(slot)) {
        NodeVelocity velocity = scene_graph.node_velocity(slot->node, world->step_delta());
        Vector3 linear = math::scale(velocity.linear, velocity_factor);
        Vector3 angular = math::scale(velocity.angular, velocity_factor);
        physx::RigidDynamic* body = slot->physx_actor->as_rigid_dynamic();
        body->set_linear_velocity({linear.x, linear.y, linear.z}, true);
        body->set_angular_velocity({angular.x, angular.y, angular.z}, true);
    }
    return slot;
}

// Adds the checks free_actor leaves to its callers. If the actor is the vehicle's chassis, the
// vehicle goes with it.
void Unit::destroy_actor(i32 index) {
    if (world->services().physics_world && in_range(actors, index))
        free_actor(u32(index));
}

// True when the actor's node is scaled to exactly zero along an axis: scale (1, 0, 1) makes row 1
// zero length, while a scale of 0.001 still passes. It works from the resource, so the actor need
// not exist. An unknown index or node gives false.
bool Unit::node_is_degenerate(i32 index) const {
    if (index < 0)
        return false;
    u32 name = 0;
    if (u32(index) < actor_template_count()) {
        name = resource->actor_templates[u32(index)]->node;
    } else {
        UnitPhysicsTable<UnitPhysicsActorRecord> records =
            unit_physics_actors(physics_data_of(*resource));
        u32 data_index = u32(index) - actor_template_count();
        if (data_index >= records.count)
            return false;
        name = records[data_index].node;
    }
    i32 node = scene_graph.find_node(IdHash32(name));
    if (node < 0)
        return false;
    const Matrix4x4& m = scene_graph.worlds[node];
    for (int axis = 0; axis < 3; ++axis) {
        if (math::length(math::row(m, axis)) == 0.0f)
            return true;
    }
    return false;
}

void Unit::create_state_actors(const u32* dynamic_names, u32 dynamic_count,
                               const u32* kinematic_names, u32 kinematic_count) {
    auto make = [this](const u32* names, u32 count, bool kinematic) {
        for (u32 i = 0; i < count; ++i) {
            i32 index = find_actor(names[i]);
            // Names the unit lacks, and actors whose node is flattened to nothing, are passed over
            // without stopping the rest.
            if (index < 0 || node_is_degenerate(index))
                continue;
            // The actor is made with its node's full velocity first, and the kinematic state is
            // set after. One that already exists only has that state changed.
            if (Actor* actor = create_actor(index, 1.0f))
                actor->set_kinematic(kinematic);
        }
    };
    make(dynamic_names, dynamic_count, false);
    // Runs second, so a name in both lists ends up kinematic.
    make(kinematic_names, kinematic_count, true);
}

void Unit::destroy_state_actors(const u32* dynamic_names, u32 dynamic_count,
                                const u32* kinematic_names, u32 kinematic_count) {
    auto destroy = [this](const u32* names, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            i32 index = find_actor(names[i]);
            // A name listed twice, or in both lists, finds its slot already empty the second time.
            if (!in_range(actors, index) || !actors[u32(index)])
                continue;
            // A data actor's body stays behind in the unit's collection, so the kinematic state is
            // cleared while the actor can still reach it.
            actors[u32(index)]->set_kinematic(false);
            free_actor(u32(index));
        }
    };
    destroy(dynamic_names, dynamic_count);
    destroy(kinematic_names, kinematic_count);
}

// An index out of range leaves the present mover in place.
Mover* Unit::set_mover(i32 index) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics || !in_range(resource->mover_templates, index))
        return nullptr;
    // Read before the old mover is destroyed, so the new one stands where the old one stood. With
    // no old mover it starts at the unit's root.
    Vector3 position = mover ? mover->position() : math::row(root_world(scene_graph), 3);
    destroy_mover();
    mover =
        physics->create_mover(&resource->mover_templates[u32(index)], position, unit_owner(*this));
    return mover;
}

void Unit::destroy_mover() {
    if (mover && world->services().physics_world)
        world->services().physics_world->destroy_mover(mover);
    mover = nullptr;
}

// A side whose name is 0, unknown or without a live actor is joined to the world, so actors must
// be made before their joints. Nothing is stored here; the callers fill the slot.
JointRecord* Unit::make_joint(const JointTemplate& joint) {
    JointDescription description;
    static_cast<JointTemplate&>(description) = joint;
    Actor* sides[2] = {};
    u32 names[2] = {joint.first_actor, joint.second_actor};
    Matrix4x4 root = root_world(scene_graph);
    // The six frames are interleaved by side: side 0 has entries 0, 2 and 4, side 1 has 1, 3 and
    // 5. The first two of each are directions and the last is a point. With an unrotated root at
    // (10, 0, 0), a point (1, 0, 0) becomes (11, 0, 0) while a direction (1, 0, 0) stays. A side
    // with an actor keeps its template's frames.
    for (u32 k = 0; k < 2; ++k) {
        i32 index = names[k] ? find_actor(names[k]) : -1;
        sides[k] = in_range(actors, index) ? actors[u32(index)] : nullptr;
        if (sides[k])
            continue;
        // Joined to the world: this side's frame is placed at the unit's root.
        description.frames[k] = math::transform_vector(root, joint.frames[k]);
        description.frames[2 + k] = math::transform_vector(root, joint.frames[2 + k]);
        description.frames[4 + k] = math::transform_point(root, joint.frames[4 + k]);
    }
    return world->services().physics_world->create_joint(description, sides[0], sides[1]);
}

// A whole joint is returned as it is, and a broken one is destroyed and built anew. The sides are
// looked up again, so the new joint takes the actors that are live now.
JointRecord* Unit::create_joint(i32 index) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics || !in_range(joints, index))
        return nullptr;
    JointRecord*& slot = joints[u32(index)];
    if (slot && slot->is_broken()) {
        physics->destroy_joint(slot);
        slot = nullptr;
    }
    if (!slot)
        slot = make_joint(resource->joint_templates[u32(index)]);
    return slot;
}

void Unit::destroy_joint(i32 index) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics || !in_range(joints, index) || !joints[u32(index)])
        return;
    physics->destroy_joint(joints[u32(index)]);
    joints[u32(index)] = nullptr;
}

// The chassis actor is looked up, not made, so it is null if its slot is empty. The template is
// null when the chassis comes from the physics data. Without the chassis node the vehicle is posed
// at the unit's root.
Vehicle* Unit::create_vehicle_from_template(const VehicleDescription& description) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics)
        return nullptr;
    i32 index = find_actor(description.actor);
    Actor* chassis = in_range(actors, index) ? actors[u32(index)] : nullptr;
    const UnitActorTemplate* actor_template = index >= 0 && u32(index) < actor_template_count()
                                                  ? resource->actor_templates[u32(index)]
                                                  : nullptr;
    i32 node = scene_graph.find_node(IdHash32(description.chassis_node));
    Matrix4x4 pose = node >= 0 ? scene_graph.worlds[node] : root_world(scene_graph);
    return physics->create_vehicle(chassis, actor_template, &description, pose, unit_owner(*this),
                                   &scene_graph.poses(), description.value);
}

// Returns null when there already is a vehicle, unlike create_actor and create_joint, which return
// the existing object.
Vehicle* Unit::create_vehicle() {
    if (vehicle || !world->services().physics_world || resource->vehicle_templates.size() != 1)
        return nullptr;
    vehicle = create_vehicle_from_template(*resource->vehicle_templates[0]);
    return vehicle;
}

void Unit::destroy_vehicle() {
    if (vehicle && world->services().physics_world)
        world->services().physics_world->destroy_vehicle(vehicle);
    vehicle = nullptr;
}

// Counts slots, not live objects: it stays true after each actor is destroyed singly, until
// destroy_physics empties the arrays. A vehicle or a physics instance alone does not count.
bool Unit::has_physics() const {
    return actors.size() > 0 || joints.size() > 0 || mover;
}

// Serves only the actors of the physics data. With 2 templates and 3 records the loop runs over
// slots 2 to 4, which are data actors 0 to 2. Without an instance or a readable footer nothing is
// set.
void Unit::apply_initial_actor_velocities(bool wake) {
    PhysicsWorld* physics = world->services().physics_world;
    if (!physics || !physics_instance)
        return;
    UnitPhysicsFooter footer;
    if (!unit_physics_footer(physics_data_of(*resource), footer))
        return;
    // Positions sit in row 3, so the left matrix acts first: the reference matrix, then the unit's
    // root.
    Matrix4x4 pose = math::multiply(footer.reference_matrix, root_world(scene_graph));
    for (u32 i = actor_template_count(); i < actors.size(); ++i) {
        if (actors[i])
            physics->init_unit_actor_velocity(physics_instance, i - actor_template_count(), pose,
                                              wake);
    }
}

// The samples go to every live actor of the unit, with no matching of actor to terrain here. A
// terrain without samples changes nothing.
void Unit::update_terrain_height_fields(const Terrain& terrain) {
    const TerrainHeightSample* samples = terrain.height_samples();
    if (!samples)
        return;
    for (Actor* actor : actors) {
        if (actor)
            actor->update_height_field(samples, terrain.height_rows(), terrain.height_columns());
    }
}

} // namespace korvalin
