/*
 * Builds a game unit from its loaded resource, mirrors its parts on the render side, and takes it
 * all down again. The constructor copies flow and script defaults, then setup() fills the scene
 * graph and one run of component slots per kind. Twins are made through the world's writer, and a
 * world without one gets the same components with no twins. The scene graph's twin comes first
 * because component twins are created with its handle, and meshes come before LOD objects for the
 * same reason. kill() and setup_external() retire and revive a unit around the same components;
 * the destructor releases them.
 */
#include "world/unit.h"

#include "animation/bones_resource.h"
#include "animation/simple_animation_player.h"
#include "animation/state_machine_resource.h"
#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/text/id_hash.h"
#include "physics/actor.h"
#include "physics/unit_actor_template.h"
#include "platform/physx/rigid_actor.h"
#include "render_objects/camera.h"
#include "render_objects/light.h"
#include "render_objects/lod_object.h"
#include "render_objects/terrain.h"
#include "render_objects/terrain_decoration.h"
#include "renderer/shading/material.h"
#include "renderer/shading/material_manager.h"
#include "renderer/twins/mesh_object.h"
#include "renderer/twins/render_camera.h"
#include "renderer/twins/render_light.h"
#include "renderer/twins/render_mesh_object.h"
#include "renderer/twins/render_placed_object.h"
#include "renderer/world/render_world.h"
#include "resource/resource_manager.h"
#include "script/flow/flow_resource.h"
#include "script/lua_environment.h"
#include "script/script_data.h"
#include "script/unit_reference.h"
#include "world/decoration_meshes.h"
#include "world/unit_resource.h"
#include "world/world.h"
#include "world/world_owners.h"

#include <cfloat>
#include <cstring>

namespace korvalin {

namespace {

// Destroys every component of run and posts the destroy of its twin, when it has one, then gives
// the run back to the store. before does what a kind needs first and gives the twin's handle.
template <class T, class Before>
void release_run(ComponentStore<T>& store, StateReflectionWriter* writer, ComponentRun<T>& run,
                 Before before) {
    for (u32 i = 0; i < run.size(); ++i) {
        T* component = run[i];
        // Slots are null where a template was missing, so a run can have holes. The index still
        // advances, because store.destroy takes the slot number.
        if (!component)
            continue;
        // before runs while the component is still alive, since it reads handles and frees things
        // the component points to. The handle is kept in a local because the component is gone
        // after store.destroy.
        u32 handle = before(*component);
        if (writer && handle != 0xFFFFFFFFu)
            RenderWorld::destroy_object(*writer, handle);
        store.destroy(run, i);
    }
    store.release(run);
}

// Whether the unit's graph must keep last frame's world matrices: dynamic physics moves it.
bool keeps_previous_worlds(const MeshGeometry& resource) {
    // Any physics data at all is enough here; its bodies are not inspected, unlike the actor
    // templates below, which are tested one by one.
    if (!resource.physics_data.empty())
        return true;
    for (const UnitActorTemplate* actor : resource.actor_templates) {
        if (actor && unit_actor_is_dynamic(*actor))
            return true;
    }
    return false;
}

// Grows the box per axis, so it must start inverted (min at FLT_MAX, max at -FLT_MAX) for the
// first point to set both ends.
void widen(UnitBox& box, const Vector3& point) {
    box.min = {std::min(box.min.x, point.x), std::min(box.min.y, point.y),
               std::min(box.min.z, point.z)};
    box.max = {std::max(box.max.x, point.x), std::max(box.max.y, point.y),
               std::max(box.max.z, point.z)};
}

// Widens box by the eight corners of [min, max] placed by world and seen from inverse_frame.
void widen_by_corners(UnitBox& box, const Vector3& min, const Vector3& max, const Matrix4x4& world,
                      const Matrix4x4& inverse_frame) {
    // Matrices apply left to right: local to world first, then world to the frame. Combining them
    // once saves a second transform for each corner.
    Matrix4x4 to_frame = math::multiply(world, inverse_frame);
    // The bits of corner choose min or max per axis: corner 5 is binary 101, giving max.x, min.y,
    // max.z. All eight are needed, because after a rotation any of them can be the extreme one on
    // an axis.
    for (u32 corner = 0; corner < 8; ++corner) {
        Vector3 point = {(corner & 1) ? max.x : min.x, (corner & 2) ? max.y : min.y,
                         (corner & 4) ? max.z : min.z};
        widen(box, math::transform_point(to_frame, point));
    }
}

// Null means that there is nothing to mirror to; callers test the result before they create or
// destroy a twin.
StateReflectionWriter* writer_of(const World* world) {
    return world ? world->services().writer : nullptr;
}

} // namespace

// owner must not be null, as its allocator is read in the first initializer. allocator is declared
// ahead of actors, joints and data in the class, so it is already set when they take it; keep that
// order when moving members.
Unit::Unit(ResourceManager* resource_manager, MeshGeometry* unit_resource, void* materials,
           World* owner, const Matrix4x4& pose, u32 override_count,
           const OrientationOverride* overrides)
    : allocator(&owner->unit_allocator()), world(owner), resources(resource_manager),
      resource(unit_resource), material_resource(materials), actors(*allocator), joints(*allocator),
      data(*allocator) {
    flow_state.world = owner->services().owners;
    if (resource->script_data.size() > 0)
        data.assign(resource->script_data.data(), resource->script_data.size());
    reference = UnitReference::create(this, resource_name(this));
    // The flow's variables and node state start as the resource's defaults.
    u32 instance_size = resource->flow_data.empty() ? 0 : resource->flow_instance_template.size();
    // With no flow data, an empty template or a failed allocation, flow_instance_data stays null.
    // has_flow() tests exactly that pointer, so such a unit simply counts as having no flow.
    if (instance_size > 0) {
        flow_instance_data = static_cast<u8*>(allocator->allocate(instance_size, 16).pointer);
        if (flow_instance_data) {
            flow_instance_size = instance_size;
            // The copy has to come before the header is cleared below, or the template's header
            // would overwrite the zeros.
            std::memcpy(flow_instance_data, resource->flow_instance_template.data(), instance_size);
            // A top-level instance has no parent, whatever the template's header holds.
            std::memset(flow_instance_data, 0, sizeof(FlowInstanceHeader));
            // The copied sub-flow blocks still name the resource's template as their owner.
            FlowResource graph{resource->flow_data.data(), resource->flow_data.size()};
            if (graph.subflow_count() != 0)
                graph.bind_subflow_owner(flow_instance_data);
        }
    }
    setup(pose, override_count, overrides);
}

// The order matters. Overrides edit local poses before the unit's pose is applied, so they are
// relative to the parent node and not to the world. The graph twin precedes the components that
// carry its handle, and physics and animation come last, on a placed graph.
void Unit::setup(const Matrix4x4& pose, u32 override_count, const OrientationOverride* overrides) {
    scene_graph.copy_from(resource->scene_graph);

    bool applied = false;
    for (u32 i = 0; i < override_count; ++i) {
        const OrientationOverride& entry = overrides[i];
        i32 node = scene_graph.find_node(IdHash32(entry.node_name));
        if (node < 0) {
            log_info("Level", "Could not apply orientation override for node \"%s\" in unit %s.",
                     IdHash32::to_string(IdHash32(entry.node_name)),
                     IdHash64::to_string(IdHash64(resource->name)));
            continue;
        }
        NodeTransform& local = scene_graph.locals[node];
        // Levels store a quaternion while a node keeps its rotation as a matrix, hence the
        // conversion and the raw copy.
        Matrix3x3 rotation = Matrix3x3::from_quaternion(entry.rotation);
        std::memcpy(local.rotation, rotation.m, sizeof local.rotation);
        local.position = entry.position;
        local.scale = entry.scale;
        scene_graph.mark_dirty(u32(node));
        applied = true;
    }
    // The overrides changed only locals, so world matrices are brought up to date before
    // transform_by places the graph. With nothing applied, the matrices copied from the resource
    // still hold and the update is skipped.
    if (applied)
        scene_graph.update(nullptr);

    scene_graph.transform_by(pose);
    // Decided from the resource alone, because the actors do not exist until create_physics runs
    // further down.
    if (keeps_previous_worlds(*resource))
        scene_graph.keep_previous_worlds(true);
    create_scene_graph_twin();
    setup_meshes();
    setup_terrains();
    setup_cameras();
    setup_lights();
    setup_lod_objects();
    create_physics();
    scene_graph.update(nullptr);
    create_animation();
}

// Each early return leaves blender null, which the rest of the unit reads as not animated. The
// bones are looked up under the unit's own resource name, and a state machine is made only once
// there is a blender.
void Unit::create_animation() {
    if (!resource->has_bones || !resources)
        return;
    const auto* bones = resources->get<BonesResource>(resource->name);
    if (!resource_present(bones))
        return;
    blender = world->create_animation_blender(bones, resource->name, this);
    if (!resource->state_machine.empty())
        create_state_machine(IdHash64(resource->state_machine.c_str()).id);
}

// Runs from kill() and again from release_components() in the destructor. Both pointers are
// cleared at the end so that the second pass does not hand the world objects it has already
// destroyed.
void Unit::destroy_animation() {
    // Simple animations are keyed by the address of the scene graph, not by the unit, so they must
    // be stopped while the graph still exists.
    if (has_simple_animations() && world->services().simple_animation_player)
        world->services().simple_animation_player->stop_all_for_unit(&scene_graph);
    world->destroy_animation_blender(blender);
    world->destroy_animation_state_machine(state_machine);
    blender = nullptr;
    state_machine = nullptr;
}

bool Unit::has_simple_animations() const {
    return !resource->simple_animation_groups.empty();
}

void Unit::create_scene_graph_twin() {
    StateReflectionWriter* writer = writer_of(world);
    if (!writer)
        return;
    ReflectionLink link;
    RenderWorld::create_scene_graph(*writer, link, scene_graph.node_count, scene_graph.worlds);
    // Stored signed: release_components() takes a negative value as "no twin", while the component
    // twins get the same value cast to u32.
    scene_graph.render_handle = i32(link.handle);
    scene_graph.world_link = link.stream;
}

void Unit::setup_meshes() {
    ComponentStore<MeshObject>& store = world->component_stores().meshes;
    // One slot per template, in template order. LOD steps refer to meshes by that index, so a
    // skipped template must leave a null slot and not close the gap.
    meshes = store.acquire(resource->mesh_templates.size());
    StateReflectionWriter* writer = writer_of(world);
    const auto* unit_materials = resource_present(material_resource)
                                     ? static_cast<const MaterialManager*>(material_resource)
                                     : nullptr;
    for (u32 i = 0; i < meshes.size(); ++i) {
        const MeshTemplate* mesh_template = resource->mesh_templates[i];
        if (!mesh_template || !mesh_template->geometry)
            continue;
        MeshDescription description;
        // Only the culling-set bits reach the render side, in the twin and in every message.
        description.flags = mesh_template->flags & mesh_render_flags;
        description.name = mesh_template->name;
        description.node = mesh_template->node;
        description.geometry = mesh_template->geometry;
        description.skin = mesh_template->skin;
        MeshObject* mesh = store.construct(meshes, i, *allocator, description, scene_graph.worlds,
                                           unit_materials, resource_name(this));
        mesh->scene_graph = &scene_graph;
        mesh->scene_graph_handle = u32(scene_graph.render_handle);
        mesh->placed_by = static_cast<RenderObjectsWorld*>(world->services().owners);
        // A mesh left with no render bits still exists as a component, but neither it nor its
        // materials are registered.
        if (!writer || !mesh->flags)
            continue;
        // The twin names its materials by handle, so they are registered first.
        for (Material* material : mesh->materials) {
            if (material)
                RenderWorld::create_object(*writer, *material);
        }
        u32 graph = u32(scene_graph.render_handle);
        // The lambda captures locals by reference, so it is valid only during this call. It builds
        // the twin from the allocator it is handed, not from the unit's.
        RenderWorld::register_object(*writer, mesh->link, [&](Allocator& twins) {
            return make_object<RenderMeshObject>(twins, twins, *mesh, graph);
        });
    }
}

void Unit::setup_terrains() {
    ComponentStore<Terrain>& store = world->component_stores().terrains;
    terrains = store.acquire(resource->terrain_templates.size());
    StateReflectionWriter* writer = writer_of(world);
    const auto* unit_materials = resource_present(material_resource)
                                     ? static_cast<const MaterialManager*>(material_resource)
                                     : nullptr;
    TerrainWorld terrain_world{resources, writer, &unit_decoration_meshes()};
    for (u32 i = 0; i < terrains.size(); ++i) {
        const TerrainData* terrain_template = resource->terrain_templates[i];
        if (!terrain_template)
            continue;
        Terrain* terrain = store.construct(terrains, i, *allocator, *terrain_template,
                                           unit_materials, terrain_world);
        terrain->link_to(scene_graph.worlds);
        // The twin is created after link_to, once the terrain knows the graph's world matrices.
        if (writer)
            terrain->create_twin(*writer, u32(scene_graph.render_handle));
        // The decoration system is given the terrain's address, so release_components() takes it
        // out again before the terrain is destroyed.
        if (world->services().terrain_decoration)
            world->services().terrain_decoration->add_terrain(terrain);
    }
}

void Unit::setup_cameras() {
    ComponentStore<Camera>& store = world->component_stores().cameras;
    cameras = store.acquire(resource->cameras.size());
    StateReflectionWriter* writer = writer_of(world);
    for (u32 i = 0; i < cameras.size(); ++i) {
        // The resource's template is itself a Camera; only its node, projection and name are
        // copied, and the links and render handle are the unit's own.
        const Camera* camera_template = resource->cameras[i];
        if (!camera_template)
            continue;
        Camera* camera = store.construct(cameras, i, *allocator);
        camera->node = camera_template->node;
        camera->projection = camera_template->projection;
        camera->name = camera_template->name;
        camera->link_to(&scene_graph, world->services().owners);
        if (!writer)
            continue;
        ReflectionLink link;
        u32 graph = u32(scene_graph.render_handle);
        RenderWorld::register_object(*writer, link, [&](Allocator& twins) {
            return make_object<RenderCamera>(twins, camera->projection, graph, camera->node);
        });
        // A camera keeps the handle and stream in fields of its own instead of a link member,
        // which is why its teardown reads render_handle.
        camera->render_handle = link.handle;
        camera->render_world = link.stream;
    }
}

void Unit::setup_lights() {
    ComponentStore<Light>& store = world->component_stores().lights;
    lights = store.acquire(resource->lights.size());
    StateReflectionWriter* writer = writer_of(world);
    for (u32 i = 0; i < lights.size(); ++i) {
        const LightTemplate* light_template = resource->lights[i];
        if (!light_template)
            continue;
        // A material the unit's materials lack leaves the light without one.
        u32 material_name = light_template->settings.material;
        // A material name of 0 means the light asks for none. Each light gets its own clone, which
        // free_light_material() later frees.
        Material* material = material_name ? clone_material(material_name) : nullptr;
        Light* light = store.construct(lights, i, light_template->settings, light_template->node,
                                       light_template->name, material);
        light->link_to(&scene_graph, world->services().owners);
        if (!writer)
            continue;
        // The material is registered first so that its handle is known when the light's twin is
        // built; 0xFFFFFFFF tells the twin there is no material.
        if (material)
            RenderWorld::create_object(*writer, *material);
        u32 graph = u32(scene_graph.render_handle);
        u32 material_handle = material ? material->link.handle : 0xFFFFFFFFu;
        RenderWorld::register_object(*writer, light->link, [&](Allocator& twins) {
            return make_object<RenderLight>(twins, light->settings, graph, light->node,
                                            material_handle);
        });
    }
}

Material* Unit::clone_material(u32 name) const {
    auto* materials = static_cast<const MaterialManager*>(material_resource);
    const Material* source = materials ? materials->find_material(name) : nullptr;
    if (!source)
        return nullptr;
    // Raw memory from the unit's allocator, in which clone builds the copy; free_light_material()
    // gives it back to the same allocator.
    void* memory = allocator->allocate(sizeof(Material), alignof(Material)).pointer;
    return memory ? Material::clone(memory, *allocator, *source) : nullptr;
}

// The twin's destroy is posted while the handle can still be read, then the material is released
// and freed. Clearing light.material makes a repeated call return at once.
void Unit::free_light_material(Light& light) {
    Material* material = light.material;
    if (!material)
        return;
    StateReflectionWriter* writer = writer_of(world);
    if (writer && material->link.handle != 0xFFFFFFFFu)
        RenderWorld::destroy_object(*writer, material->link.handle);
    material->release();
    delete_object(*allocator, material);
    light.material = nullptr;
}

// Must run after setup_meshes(), since each step turns mesh indices into the handles those meshes
// were registered under.
void Unit::setup_lod_objects() {
    ComponentStore<LODObject>& store = world->component_stores().lod_objects;
    lod_objects = store.acquire(resource->lod_templates.size());
    StateReflectionWriter* writer = writer_of(world);
    for (u32 i = 0; i < lod_objects.size(); ++i) {
        const LodTemplate* lod_template = resource->lod_templates[i];
        if (!lod_template)
            continue;
        LODObject* lod =
            store.construct(lod_objects, i, lod_template->name, lod_template->orientation_node,
                            lod_template->bounds, lod_template->further_word);
        lod->link_to(&scene_graph, static_cast<RenderObjectsWorld*>(world->services().owners));
        if (!writer)
            continue;
        const BoundingVolume& bounds = lod->bounding_volume;
        CullingPlacement placement{lod->culling_flags,
                                   u32(scene_graph.render_handle),
                                   lod->node,
                                   {bounds.min.x, bounds.min.y, bounds.min.z},
                                   {bounds.max.x, bounds.max.y, bounds.max.z}};
        RenderWorld::register_object(*writer, lod->link, [&](Allocator& twins) {
            auto* twin = make_object<RenderLODObject>(twins, placement, bounds.radius, twins);
            if (!twin)
                return twin;
            // The twin names its meshes by handle; the meshes were registered before it.
            PodArray<u32> handles(*allocator);
            for (const LodStep& step : lod_template->steps) {
                // One array serves all the steps, so it is emptied before each.
                handles.clear();
                for (u32 mesh : step.meshes) {
                    // An index past the run or a null slot becomes 0xFFFFFFFF instead of being
                    // dropped, so the list keeps the length and order of the step's meshes.
                    const MeshObject* object = mesh < meshes.size() ? meshes[mesh] : nullptr;
                    handles.push_back(object ? object->link.handle : 0xFFFFFFFFu);
                }
                f32 upper, lower;
                // The words hold the bits of floats, so they are copied and not converted:
                // 0x3F800000 becomes 1.0, where a numeric cast would give 1065353216.
                std::memcpy(&upper, &step.words[0], 4);
                std::memcpy(&lower, &step.words[1], 4);
                twin->add_step(upper, lower, handles.data(), handles.size());
            }
            return twin;
        });
    }
}

// Expects a unit that kill() has retired. Poses are rebuilt from the resource, so orientation
// overrides given at spawn are not applied again. Component slots and twins are left as they are,
// while physics and animation, which kill() removed, are made anew.
void Unit::setup_external(const Matrix4x4& pose) {
    reference = UnitReference::create(this, resource_name(this));
    tag = script_tag;
    const SceneGraph& authored = resource->scene_graph;
    u32 count = std::min(authored.node_count, scene_graph.node_count);
    NodeTransform placed = NodeTransform::from_matrix4x4(pose);
    for (u32 i = 0; i < count; ++i) {
        // Worlds take the pose on every node, locals only on roots. With a pose at x = 10 and a
        // child 1 to the right of a root at 0, the root's local becomes 10, the child's stays 1,
        // and the child's world is 11. Moving the child's local too would count the pose twice.
        scene_graph.worlds[i] = math::multiply(authored.worlds[i], pose);
        scene_graph.locals[i] = authored.locals[i];
        // Only roots carry the pose: children follow them.
        if (authored.links[i].kind != node_child)
            scene_graph.locals[i] = NodeTransform::multiply(authored.locals[i], placed);
    }
    // Setting every bit marks all nodes, so the next update recomputes the whole graph from the
    // new locals.
    std::memset(scene_graph.dirty, 0xFF, sizeof scene_graph.dirty);
    create_physics();
    create_animation();
    set_unit_visibility(true);
}

// Animation and physics go before the family links and the reference. The components stay in their
// runs, which is what lets setup_external() bring the unit back without building them again.
bool Unit::kill() {
    set_unit_visibility(false);
    destroy_animation();
    destroy_physics();
    unlink_family();
    UnitReference::release(reference);
    tag = 0;
    // The invalid value tells the destructor that the reference is already released, so it is not
    // released twice.
    reference = UnitReference::invalid();
    return true;
}

void Unit::unlink_family() {
    set_link_parent(nullptr);
    // Each call unhooks the current head and moves first_child to the next sibling, so the loop
    // ends when the list is empty. The children live on without a parent.
    while (first_child)
        first_child->set_link_parent(nullptr);
}

// Family links go first, so that no other unit keeps a pointer to this one. Components are
// released while world, allocator and scene graph are still usable, and the arrays of actors and
// joints are emptied only after the physics teardown inside release_components().
Unit::~Unit() {
    unlink_family();
    if (reference != UnitReference::invalid())
        UnitReference::release(reference);
    script_data_release(data);
    release_components();
    tag = 0;
    // Releasing the flow's Lua values needs the Lua state, so this is skipped when nothing is held
    // or the world has no script environment.
    if (flow_state.reference != LuaReferenceTable::none && world && world->services().environment)
        flow_state.release_all(world->services().environment->state());
    if (flow_instance_data)
        allocator->deallocate(flow_instance_data);
    flow_instance_data = nullptr;
    flow_instance_size = 0;
    data.assign(nullptr, 0);
    joints.set_capacity(0);
    actors.set_capacity(0);
}

void Unit::release_components() {
    StateReflectionWriter* writer = writer_of(world);
    if (writer && scene_graph.render_handle >= 0)
        RenderWorld::destroy_object(*writer, u32(scene_graph.render_handle));
    UnitComponentStores& stores = world->component_stores();
    // Material twins are posted for destruction here, ahead of the mesh's own, while the mesh
    // still lists its materials.
    release_run(stores.meshes, writer, meshes, [writer](MeshObject& mesh) {
        for (const Material* material : mesh.materials) {
            if (writer && material && material->link.handle != 0xFFFFFFFFu)
                RenderWorld::destroy_object(*writer, material->link.handle);
        }
        return mesh.link.handle;
    });
    release_run(stores.terrains, writer, terrains, [this](Terrain& terrain) {
        if (world->services().terrain_decoration)
            world->services().terrain_decoration->remove_terrain(&terrain);
        return terrain.link.handle;
    });
    release_run(stores.cameras, writer, cameras, [](Camera& camera) {
        script_data_release(camera.data);
        return camera.render_handle;
    });
    // The light's material is freed first, because the pointer to it is lost once the light is
    // destroyed.
    release_run(stores.lights, writer, lights, [this](Light& light) {
        free_light_material(light);
        return light.link.handle;
    });
    release_run(stores.lod_objects, writer, lod_objects,
                [](LODObject& lod) { return lod.link.handle; });
    destroy_physics();
    destroy_animation();
}

// Takes the unit out of its old parent's list and puts it at the head of the new one. parent must
// not be this unit or one below it: link_depth(), activity_flags() and is_self_or_ancestor_of()
// climb link_parent until null and would not end on a loop.
void Unit::set_link_parent(Unit* parent) {
    if (parent == link_parent)
        return;
    if (link_parent) {
        // slot points at the pointer that leads to each child, so the first child needs no special
        // case. With children A, B, C, removing B writes C into A's next_sibling; removing A
        // writes B into first_child.
        for (Unit** slot = &link_parent->first_child; *slot; slot = &(*slot)->next_sibling) {
            if (*slot == this) {
                *slot = next_sibling;
                break;
            }
        }
    }
    next_sibling = nullptr;
    link_parent = parent;
    if (parent) {
        // The newest child comes first: linking A and then B makes for_each_child() visit B before
        // A.
        next_sibling = parent->first_child;
        parent->first_child = this;
    }
}

void Unit::children(Array<Unit*>& out) const {
    for_each_child([&out](Unit* child) { out.push_back(child); });
}

void Unit::join_level(Level& owner) {
    level = &owner;
    flow_state.level = level_owner(owner);
}

// A unit without a parent has depth 0, its child 1, its grandchild 2.
u32 Unit::link_depth() const {
    u32 depth = 0;
    for (const Unit* parent = link_parent; parent; parent = parent->link_parent)
        ++depth;
    return depth;
}

bool Unit::is_self_or_ancestor_of(const Unit* other) const {
    for (const Unit* unit = other; unit; unit = unit->link_parent) {
        if (unit == this)
            return true;
    }
    return false;
}

// The end frame is inclusive: 5 frames asked for at frame 100 give 105, and activity_flags() still
// reports the unit at 105. A later call replaces the value instead of extending it, so a smaller
// request can bring the end forward.
u32 Unit::keep_awake(u32 frames) {
    awake_until = world->current_frame() + frames;
    return awake_until;
}

u32 Unit::activity_flags() const {
    // Flags are inherited through the whole chain of parents, so a unit linked under an active one
    // counts as active even when nothing of its own moves.
    u32 flags = link_parent ? link_parent->activity_flags() : 0;
    // A unit with a blender always asks for scene updates, whatever its awake frame; simple
    // animations count only while the player has some for this graph.
    if (awake_until >= world->current_frame() || blender ||
        (has_simple_animations() && world->services().simple_animation_player &&
         world->services().simple_animation_player->has_animations(
             const_cast<SceneGraph*>(&scene_graph))))
        flags |= unit_needs_scene_update;
    for (const Actor* actor : actors) {
        const physx::RigidDynamic* body =
            actor && actor->physx_actor ? actor->physx_actor->as_rigid_dynamic() : nullptr;
        // One awake body is enough, so the search stops there. Actors without a body, or with one
        // that is not a rigid dynamic, are passed over.
        if (body && !body->is_sleeping()) {
            flags |= unit_physics_awake;
            break;
        }
    }
    return flags;
}

bool Unit::has_active_dynamic_actor() const {
    for (const Actor* actor : actors) {
        const physx::RigidDynamic* body =
            actor && actor->physx_actor ? actor->physx_actor->as_rigid_dynamic() : nullptr;
        // Sleep is not considered: a resting dynamic body still counts here, unlike in
        // activity_flags().
        if (body && !body->is_kinematic())
            return true;
    }
    return false;
}

u64 Unit::resource_name(const Unit* unit) {
    return unit && unit->resource ? unit->resource->name : 0;
}

// Hidden meshes count as well, since visibility is not tested. The box encloses the transformed
// corners of each part's bounds, so it can be larger than the geometry when a node is rotated
// against the root.
void Unit::box(UnitBox& out) const {
    out.frame = scene_graph.node_count > 0 ? scene_graph.worlds[0] : Matrix4x4::identity();
    out.min = {FLT_MAX, FLT_MAX, FLT_MAX};
    out.max = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    // Computed once, because each mesh and terrain is brought into the same root frame.
    Matrix4x4 inverse_frame = Matrix4x4::inverse(out.frame);
    for (const MeshObject* mesh : meshes) {
        if (mesh)
            widen_by_corners(out, mesh->geometry().bounds.min, mesh->geometry().bounds.max,
                             scene_graph.worlds[mesh->node()], inverse_frame);
    }
    for (const Terrain* terrain : terrains) {
        if (terrain)
            widen_by_corners(out, terrain->terrain_template->bounds_min,
                             terrain->terrain_template->bounds_max,
                             scene_graph.worlds[terrain->node], inverse_frame);
    }
}

} // namespace korvalin
