// The serialised physics of units in a physics world: the per-world cache of shared parts, each
// unit's own collection, its actors placed and scaled at their nodes, and their initial
// velocities.
#include "foundation/log.h"
#include "foundation/math/math_values.h"
#include "foundation/math/node_poses.h"
#include "foundation/text/id_hash.h"
#include "physics/physics_filter.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/physx_world.h"
#include "physics/pose_conversions.h"
#include "physics/shape_flag_source.h"
#include "physics/unit_physics_cache.h"
#include "physics/unit_physics_instance.h"
#include "platform/physx/collection.h"
#include "platform/physx/extensions.h"
#include "platform/physx/joint.h"
#include "platform/physx/material.h"
#include "platform/physx/physics.h"
#include "platform/physx/scene.h"

#include <algorithm>
#include <cstring>

namespace korvalin {

namespace {

// The key is the address of the shared part's bytes, so units made from the same data meet in one
// entry. The data must stay where it is while uses are counted, because release works the key out
// again from it.
u64 shared_key(const UnitPhysicsData& data) {
    return u64(reinterpret_cast<uintptr_t>(unit_physics_shared_part(data).bytes));
}

physx::CombineMode combine_mode(u32 value) {
    // Values above combine_multiply all become combine_max, so a number outside the enumeration is
    // never cast into it.
    return value <= physx::combine_multiply ? physx::CombineMode(value) : physx::combine_max;
}

// A node scale this close to 1 is rounding, not scale: rescaling would only disturb the shapes.
bool unit_scale(const Vector3& s) {
    // 1.000005 counts as 1 and 1.001 does not; a NaN fails both comparisons and so counts as a
    // scale.
    auto near_one = [](f32 v) { return v >= 0.99999f && v <= 1.00001f; };
    return near_one(s.x) && near_one(s.y) && near_one(s.z);
}

// The rows are the node's axes with the scale in their length: a row of (0, 2, 0) gives 2. Lengths
// are never negative, so a mirrored axis reads as its plain size.
Vector3 axis_lengths(const Matrix4x4& m) {
    return {math::length(math::row(m, 0)), math::length(math::row(m, 1)),
            math::length(math::row(m, 2))};
}

// Applies a shape template to a shape of a unit's collection in place of its serialised filter.
void override_shape(physx::Shape& shape, u32 template_id, u64 resource_name) {
    // An unknown template id leaves the defaults, which then still replace the serialised filters
    // below.
    ShapeTemplate values = default_shape_template;
    if (const PhysicsProperties* properties = global_physics_properties())
        properties->shape_template(template_id, values);
    if (values.flags & shape_template_trigger)
        log_info("Physics",
                 "Shape template \"%s\" used as physics scene shape override in %s specifies the "
                 "trigger flag. Ignored.",
                 IdHash32::to_string(IdHash32(template_id)),
                 IdHash64::to_string(IdHash64(resource_name)));
    shape.set_query_filter_data(shape_query_filter_data(values.filter));
    shape.set_simulation_filter_data(shape_simulation_filter_data(values.filter, values.flags));
    // Swept bounds are switched on or off to match the template, while the two flags after it are
    // only ever switched off: a shape serialised without simulation or scene queries does not gain
    // them here.
    shape.set_flag(physx::shape_flag_use_swept_bounds, values.flags & shape_template_swept);
    if (values.flags & shape_template_no_simulation)
        shape.set_flag(physx::shape_flag_simulation, false);
    if (values.flags & shape_template_no_scene_queries)
        shape.set_flag(physx::shape_flag_scene_query, false);
}

} // namespace

void* copy_unit_physics_block(Allocator& allocator, const UnitPhysicsData& part) {
    // PhysX deserialises a collection in place and needs the memory aligned to 128 bytes, hence a
    // copy of our own. The objects live inside the block, so it must outlast the collection. An
    // empty part still asks for one byte, so that null means a failed allocation.
    void* block = allocator.allocate(part.size ? part.size : 1, 128).pointer;
    if (block && part.size)
        std::memcpy(block, part.bytes, part.size);
    return block;
}

UnitPhysicsCache::UnitPhysicsCache(Allocator& allocator, physx::Physics* physics,
                                   physx::Scene* scene)
    : allocator_(&allocator), physics_(physics), scene_(scene), use_counts_(allocator),
      shared_(allocator) {}

UnitPhysicsCache::~UnitPhysicsCache() {
    // Shapes still using a part hold their own references on its meshes and materials.
    for (const auto& entry : shared_)
        free_entry(entry.value);
}

// Counts one use of the shared part and answers the references through which a unit's own part
// finds its objects. The first use deserialises the part and puts it in the scene; later ones only
// count. Each answer other than null must be paired with one release on the same data.
const physx::UserReferences* UnitPhysicsCache::acquire(const UnitPhysicsData& data) {
    if (!physics_ || !scene_)
        return nullptr;
    u64 key = shared_key(data);
    u32* uses = use_counts_.get_or_insert(key);
    Shared* entry = shared_.get_or_insert(key);
    // The count and the entry live in two maps under one key; if either insertion fails, both are
    // erased so that the maps stay in step.
    if (!uses || !entry) {
        use_counts_.erase(key);
        shared_.erase(key);
        return nullptr;
    }
    if (*uses == 0) {
        UnitPhysicsData part = unit_physics_shared_part(data);
        // Put together in a local and stored only when complete, so a failure part way frees what
        // was made and leaves no half-built entry in the map.
        Shared made{nullptr, copy_unit_physics_block(*allocator_, part),
                    make_object<physx::UserReferences>(*allocator_)};
        // The shared part takes no references from outside and fills made.references;
        // create_unit_physics passes them the other way round, as input for the unit's part.
        if (made.block && made.references)
            made.collection = physx::deserialize_collection(*physics_, made.block, part.size,
                                                            nullptr, made.references);
        if (!made.collection) {
            free_entry(made);
            use_counts_.erase(key);
            shared_.erase(key);
            return nullptr;
        }
        made.collection->add_to_scene(*scene_);
        UnitPhysicsTable<UnitPhysicsOverride> overrides = unit_physics_material_overrides(data);
        const PhysicsProperties* properties = global_physics_properties();
        // Without global properties the loop does not run and the materials keep their serialised
        // values. With them, an unknown id gives the default values, not the serialised ones.
        for (u32 i = 0; properties && i < overrides.count; ++i) {
            physx::Material* material = made.collection->material(overrides[i].object_index);
            if (!material)
                continue;
            MaterialValues values = default_material_values;
            properties->material(overrides[i].id, values);
            material->set_dynamic_friction(values.dynamic_friction);
            material->set_static_friction(values.static_friction);
            material->set_restitution(values.restitution);
            material->set_friction_combine_mode(combine_mode(values.friction_combine));
            material->set_restitution_combine_mode(combine_mode(values.restitution_combine));
        }
        *entry = made;
    }
    // Counted only once the part exists, so a failed first use leaves no count behind.
    ++*uses;
    return entry->references;
}

// Undoes one acquire: after three uses, two releases only count down and the third frees the part.
// A key that is unknown or already at 0 is left alone, which keeps the unsigned count from
// wrapping.
void UnitPhysicsCache::release(const UnitPhysicsData& data) {
    u64 key = shared_key(data);
    u32* uses = use_counts_.get(key);
    if (!uses || *uses == 0)
        return;
    if (--*uses != 0)
        return;
    // The entry points into the map, so it has to be freed before the erase.
    if (const Shared* entry = shared_.get(key))
        free_entry(*entry);
    use_counts_.erase(key);
    shared_.erase(key);
}

u32 UnitPhysicsCache::use_count(const UnitPhysicsData& data) const {
    const u32* uses = use_counts_.get(shared_key(data));
    return uses ? *uses : 0;
}

void UnitPhysicsCache::free_entry(const Shared& entry) {
    // The objects go first, then the collection, and the block last, because the deserialised
    // objects live in its memory.
    if (entry.collection) {
        entry.collection->release_objects();
        entry.collection->release();
    }
    if (entry.block)
        allocator_->deallocate(entry.block);
    delete_object(*allocator_, entry.references);
}

physx::RigidActor* unit_physics_rigid_actor(const UnitPhysicsInstance* instance, u32 actor) {
    // Goes from the unit's actor number to its record and from there to the object's place in the
    // collection. The instance must not be null; the callers test for that.
    UnitPhysicsTable<UnitPhysicsActorRecord> actors = unit_physics_actors(instance->data);
    if (!instance->collection || actor >= actors.count)
        return nullptr;
    return instance->collection->rigid_actor(actors[actor].collection_index);
}

physx::Joint* unit_physics_joint_object(const UnitPhysicsInstance* instance, u32 joint) {
    UnitPhysicsJointRecord record;
    if (!instance->collection || !unit_physics_joint(instance->data, joint, record))
        return nullptr;
    return instance->collection->joint(record.collection_index);
}

UnitPhysicsInstance* PhysxWorld::create_unit_physics(const UnitPhysicsData* data,
                                                     u64 resource_name) {
    if (!data || !unit_physics_ || !scene_)
        return nullptr;
    // The shared part comes first, since the unit's part is resolved against its references. From
    // here on, each failure has to give this use back.
    const physx::UserReferences* references = unit_physics_->acquire(*data);
    if (!references) {
        log_info("Physics", "The physics data of %s cannot be read",
                 IdHash64::to_string(IdHash64(resource_name)));
        return nullptr;
    }
    UnitPhysicsData part = unit_physics_unit_part(*data);
    auto* instance = make_object<UnitPhysicsInstance>(allocator_);
    void* block = copy_unit_physics_block(allocator_, part);
    physx::Collection* collection =
        instance && block
            ? physx::deserialize_collection(*sdk_->physics(), block, part.size, references, nullptr)
            : nullptr;
    // Reached when the instance, the block or the deserialisation failed, so the block may or may
    // not exist; the use of the shared part always does and is released.
    if (!collection) {
        log_info("Physics", "The physics data of %s cannot be read",
                 IdHash64::to_string(IdHash64(resource_name)));
        if (block)
            allocator_.deallocate(block);
        delete_object(allocator_, instance);
        unit_physics_->release(*data);
        return nullptr;
    }
    instance->collection = collection;
    instance->block = block;
    // The data is kept with the instance because destroy_unit_physics needs it to find the shared
    // part again.
    instance->data = *data;

    UnitPhysicsTable<UnitPhysicsOverride> overrides = unit_physics_shape_overrides(*data);
    for (u32 i = 0; i < overrides.count; ++i) {
        if (physx::Shape* shape = collection->shape(overrides[i].object_index))
            override_shape(*shape, overrides[i].id, resource_name);
    }
    return instance;
}

void PhysxWorld::destroy_unit_physics(UnitPhysicsInstance* instance) {
    if (!instance)
        return;
    // PhysX does not allow scene changes while a step is running, so the step is brought in before
    // bodies are removed.
    fetch_simulation();
    physx::Collection* collection = instance->collection;
    // Walks every object in the collection, not just the unit's actor records; those that are not
    // rigid actors answer null and are skipped.
    for (u32 i = 0; i < collection->nb_objects(); ++i) {
        physx::RigidActor* body = collection->rigid_actor(i);
        if (!body)
            continue;
        // A unit releases its actors first; one still linked is unlinked here, not left dangling.
        if (body->user_data)
            unlink(static_cast<Actor*>(body->user_data));
        // A body whose actor was never created is in no scene and has nothing to be removed from.
        if (physx::Scene* scene = body->scene())
            scene->remove_actor(*body);
    }
    collection->release_objects();
    collection->release();
    allocator_.deallocate(instance->block);
    // The shared part is given back after the unit's objects are gone, and before the instance
    // that holds the data naming it is deleted.
    unit_physics_->release(instance->data);
    delete_object(allocator_, instance);
}

// Brings one serialised body to life: places it at its node, moves its world joints, links an
// Actor to it, scales it and adds it to the scene. It answers null for a body that is missing or
// already linked. When allocation fails, user_data stays null, so a later call can try again.
Actor* PhysxWorld::create_unit_actor(UnitPhysicsInstance* instance, u32 actor_index,
                                     const NodePoses* poses, u64 owner) {
    UnitPhysicsTable<UnitPhysicsActorRecord> records =
        instance ? unit_physics_actors(instance->data) : UnitPhysicsTable<UnitPhysicsActorRecord>{};
    physx::RigidActor* body = instance ? unit_physics_rigid_actor(instance, actor_index) : nullptr;
    // An actor already made stays the one made.
    if (!body || body->user_data)
        return nullptr;
    fetch_simulation();
    UnitPhysicsActorRecord record = records[actor_index];
    // Without poses the node is -1 and the body goes to the identity; a node without a pose also
    // gives the identity.
    i32 node = poses ? poses->find(record.node) : -1;
    const Matrix4x4* node_pose = poses ? poses->world(node) : nullptr;
    Matrix4x4 w = node_pose ? *node_pose : Matrix4x4::identity();
    Vector3 scale = axis_lengths(w);
    // Snapped to exactly 1 because scale_actor compares without tolerance and would otherwise
    // rescale for rounding.
    if (unit_scale(scale))
        scale = {1, 1, 1};
    // The false is PhysX's autowake argument: placing the body does not wake it.
    body->set_global_pose(px_transform_from_scaled_matrix4x4(w), false);

    // The actor's joints to the world take their world side where the unit now is: the stored
    // frame, through the data's reference matrix, to the unit's root.
    const Matrix4x4* root = poses ? poses->world(0) : nullptr;
    Matrix4x4 to_world = math::multiply(unit_physics_reference_matrix(instance->data),
                                        root ? *root : Matrix4x4::identity());
    for (u32 j = 0; j < unit_physics_joint_count(instance->data, actor_index); ++j) {
        UnitPhysicsJointRecord joint_record;
        i32 index = unit_physics_joint_index(instance->data, actor_index, j);
        physx::Joint* joint =
            index >= 0 ? unit_physics_joint_object(instance, u32(index)) : nullptr;
        if (!joint || !unit_physics_joint(instance->data, u32(index), joint_record))
            continue;
        physx::RigidActor *first = nullptr, *second = nullptr;
        joint->actors(first, second);
        // The side without an actor is the world's: side 0 when first is null, otherwise side 1.
        // The other side's frame belongs to the body and stays as stored.
        joint->set_local_pose(first ? 1 : 0, px_transform_from_scaled_matrix4x4(
                                                 math::multiply(joint_record.frame, to_world)));
    }

    ShapeFlagSource* flags =
        make_object<ShapeTemplateFlags>(allocator_, instance->data, actor_index);
    Actor* actor = flags ? actors_.allocate(this, body, owner, record.name, flags) : nullptr;
    if (!actor) {
        // No actor took the flags over, so they are still ours to delete.
        delete_object(allocator_, flags);
        return nullptr;
    }
    actor->poses = poses;
    actor->node = node;
    actor->scale = scale;
    // This links the body to its actor and is also the mark that stops a second creation at the
    // top.
    body->user_data = actor;
    // Scaled before the body joins the scene, so that the scene receives it at its final size.
    scale_actor(*body, scale);
    body->set_actor_flag(physx::actor_flag_send_sleep_notifies, true);
    scene_->add_actor(*body);
    enter_body_list(actor);
    for (int i = 0; i < 3; ++i) {
        actor->contact_events[i] = record.events[i];
        actor->trigger_events[i] = record.events[3 + i];
    }
    return actor;
}

void PhysxWorld::init_unit_actor_velocity(UnitPhysicsInstance* instance, u32 actor_index,
                                          const Matrix4x4& unit_pose, bool wake) {
    physx::RigidActor* body = instance ? unit_physics_rigid_actor(instance, actor_index) : nullptr;
    physx::RigidDynamic* dynamic = body ? body->as_rigid_dynamic() : nullptr;
    // Static bodies have no velocity and kinematic ones move by their targets, so both are left
    // alone.
    if (!dynamic || dynamic->is_kinematic())
        return;
    // The stored velocities are relative to the unit and are turned into the world by its pose.
    Vector3 v =
        math::transform_vector(unit_pose, unit_physics_actor_velocity(instance->data, actor_index));
    Vector3 w = math::transform_vector(
        unit_pose, unit_physics_actor_angular_velocity(instance->data, actor_index));
    // Read before the velocities are set, since setting them with wake may rouse the body and this
    // state would be lost.
    bool slept = dynamic->is_sleeping();
    dynamic->set_linear_velocity(to_px(v), wake);
    dynamic->set_angular_velocity(to_px(w), wake);
    auto* actor = static_cast<Actor*>(body->user_data);
    // A body roused just now has to enter dynamic_actors_ here; one that was already awake is not
    // entered again.
    if (slept && !dynamic->is_sleeping() && actor)
        enter_list(dynamic_actors_, &Actor::dynamic_index, actor);
}

void PhysxWorld::break_unit_joints(UnitPhysicsInstance* instance_a, u32 actor_a,
                                   UnitPhysicsInstance* instance_b, u32 actor_b) {
    physx::RigidActor* a = instance_a ? unit_physics_rigid_actor(instance_a, actor_a) : nullptr;
    if (!a)
        return;
    fetch_simulation();
    // Without a second instance the joints to the world break.
    break_joints_between(*a, instance_b ? unit_physics_rigid_actor(instance_b, actor_b) : nullptr);
}

// Rescales the shapes and lets the mass follow at unchanged density. For a box of mass 20 and
// volume 2, the update at density 1 gives mass 2, so the density is 10; doubled on every axis its
// volume is 16 and its mass 160. Static actors have no mass and only their shapes change.
void PhysxWorld::scale_actor(physx::RigidActor& actor, const Vector3& scale) {
    if (scale.x == 1.0f && scale.y == 1.0f && scale.z == 1.0f)
        return;
    physx::RigidDynamic* body = actor.as_rigid_dynamic();
    f32 density = 1.0f;
    if (body) {
        f32 old_mass = body->mass();
        physx::rigid_body_update_mass_and_inertia(*body, 1.0f);
        // Shapes without volume give no mass to divide by, and the density falls back to 1.
        density = body->mass() > 0.0f ? old_mass / body->mass() : 1.0f;
    }
    u32 count = actor.nb_shapes();
    for (u32 i = 0; i < count; ++i) {
        physx::Shape* shape = nullptr;
        // Fetches one shape at a time from position i, which needs no buffer sized to the shape
        // count.
        actor.get_shapes(&shape, 1, i);
        scale_shape(*shape, scale, 0.0f);
    }
    // Has to follow the shape changes, because mass and inertia are computed from the new
    // geometry.
    if (body)
        physx::rigid_body_update_mass_and_inertia(*body, density);
}

void PhysxWorld::scale_shape(physx::Shape& shape, const Vector3& scale, f32 inflation) {
    Matrix4x4 local = matrix4x4_from_px_transform(shape.local_pose());
    // The scale along the shape's own axes, worked out from its local pose, since radii and half
    // extents are measured along those.
    Vector3 t = shape_axis_scale(local, scale);
    // The share of each size that must not scale: taken off before and put back after. A half
    // extent of 1.1 with inflation 0.1 and scale 2 becomes 2.1.
    const f32 x = inflation;
    const physx::Geometry& g = shape.geometry();
    switch (g.type()) {
    case physx::GeometryType::sphere: {
        f32 r = g.sphere().radius;
        // A sphere cannot stretch, so it takes the mean of the three factors: scale (1, 2, 3)
        // without inflation doubles the radius.
        shape.set_geometry(physx::SphereGeometry{(t.x + t.y + t.z) / 3 * (r - x) + x});
        break;
    }
    case physx::GeometryType::capsule: {
        f32 r = g.capsule().radius, h = g.capsule().half_height;
        f32 radius = (t.y + t.z) / 2 * (r - x);
        // A PhysX capsule lies along x, so y and z scale the radius and x the whole length, caps
        // included. Radius 1 and half height 2 at scale (2, 1, 1) without inflation give radius 1
        // and half height 5: the length goes from 6 to 12.
        f32 half = ((2 * (h - x) + 2 * (r - x)) * t.x - 2 * radius) / 2 + x;
        // When the caps outgrow the length, half turns negative: radius 1 and half height 1 at
        // scale (1, 3, 3) give -1, which is held at the inflation, here 0.
        shape.set_geometry(physx::CapsuleGeometry{radius + x, std::max(half, x)});
        break;
    }
    case physx::GeometryType::box: {
        physx::Vec3 e = g.box().half_extents;
        shape.set_geometry(
            physx::BoxGeometry{{t.x * (e.x - x) + x, t.y * (e.y - x) + x, t.z * (e.z - x) + x}});
        break;
    }
    case physx::GeometryType::convex_mesh:
        // The mesh itself is left untouched; the scale goes into the shape's geometry in place of
        // any it had, and the inflation plays no part.
        shape.set_geometry(physx::ConvexMeshGeometry{g.convex_mesh().mesh, {{t.x, t.y, t.z}, {}}});
        break;
    case physx::GeometryType::triangle_mesh:
        shape.set_geometry(
            physx::TriangleMeshGeometry{g.triangle_mesh().mesh, {{t.x, t.y, t.z}, {}}});
        break;
    // A plane has no size to scale, and height fields keep the scales they were made with.
    case physx::GeometryType::plane:
    case physx::GeometryType::height_field:
        break;
    }
}

} // namespace korvalin
