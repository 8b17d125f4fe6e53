// PhysicsProperties: the loaded "physics_properties" resource, the project's physical vocabulary:
// materials, shape templates, actor templates, named collision filters, and the drivable surfaces,
// tire types and tire frictions that vehicles read. One of them is the process-wide set every
// physics world reads (set_global_physics_properties).
//
// The data (version 12, every field in the data's byte order, which the archive reverses when it
// differs from the machine's): u32 version; then seven tables, each a u32 count and its records:
// materials (id, MaterialValues: 28 bytes), shape templates (id, flags, mask_a, mask_b: 24),
// actor templates (id, ActorTemplate: 36), collision filters (id, mask_a, mask_b: 20), drivable
// surfaces (material id: 4), tire types (tire type id: 4) and tire frictions (tire type id, value
// count, that many f32). Every table but the drivable surfaces and tire types is sorted by id; a
// surface's or tire type's position is its index.
//
// Ownership: the resource belongs to the resource manager and its allocator; the global pointer
// is set by the application at start-up and cleared (null) before the physics object goes, on the
// main thread. Load runs on the resource loader thread, unload and the lookups on the main thread.
//
// Failure: a load that gets no memory, or data that is damaged (another version, a count larger
// than the bytes left, a table out of id order), gives null;
// damage is logged as "Resource damaged: NAME.physics_properties ...". A lookup that misses (or has
// no properties to look in) says so and answers the defaults below.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "physics/collision_filter.h"

namespace korvalin {

class Allocator;
class InputArchive;
class RenderResourceContext;
struct EntryProperties;

// Combine modes of friction and restitution: the higher of two touching materials' wins.
enum MaterialCombine : u32 {
    material_combine_average = 0,
    material_combine_min = 1,
    material_combine_multiply = 2,
    material_combine_max = 3, // and any higher value
};

struct MaterialValues {
    f32 dynamic_friction;
    f32 static_friction;
    f32 restitution;
    f32 density;
    u32 friction_combine;
    u32 restitution_combine;
};

// Shape template flags.
enum ShapeTemplateFlag : u32 {
    shape_template_no_simulation = 1,
    shape_template_no_contact_response = 4,
    shape_template_no_scene_queries = 8,
    shape_template_swept = 16,
    shape_template_trigger = 32,
};

struct ShapeTemplate {
    u32 flags;
    CollisionFilter filter;
};

// Actor template flags.
enum ActorTemplateFlag : u32 {
    actor_template_dynamic = 1,
    actor_template_kinematic = 2,
    actor_template_collision_disabled = 4,
    actor_template_no_contact_response = 8,
    actor_template_gravity_disabled = 16,
};

// The body of an actor: how ActorCreationDescription (actor_creation_description.h) ends.
struct ActorTemplate {
    u32 flags;
    f32 mass;              // > 0: the mass to set
    f32 min_inertia_ratio; // smallest inertia component as a fraction of the largest
    Vector3 inertia;       // mass-space inertia; all zero: computed from the shapes
    f32 linear_damping;
    f32 angular_damping;
};

// What a lookup that misses answers: the values a spawned body starts from.
inline constexpr MaterialValues default_material_values = {0.1f, 0.1f, 0.2f, 1000.0f, 0, 0};
inline constexpr ShapeTemplate default_shape_template = {0, {0, collision_mask_bits}};
inline constexpr ActorTemplate default_actor_template = {0, 0.0f, 0.1f, {0, 0, 0}, 0.01f, 0.05f};

struct PhysicsMaterialRecord {
    u32 id;
    MaterialValues values;
};

struct ShapeTemplateRecord {
    u32 id;
    ShapeTemplate values;
};

struct ActorTemplateRecord {
    u32 id;
    ActorTemplate values;
};

struct CollisionFilterRecord {
    u32 id;
    CollisionFilter filter;
};

struct TireFriction {
    explicit TireFriction(Allocator& allocator) : values(allocator) {}

    u32 tire_type;
    PodArray<f32> values; // one per drivable surface, in their order
};

class PhysicsProperties {
public:
    explicit PhysicsProperties(Allocator& allocator)
        : materials(allocator), shape_templates(allocator), actor_templates(allocator),
          collision_filters(allocator), drivable_surfaces(allocator), tire_types(allocator),
          tire_frictions(allocator) {}

    // By IdHash32 id; false with the default when the id is not in the table.
    bool material(u32 id, MaterialValues& out) const;
    bool shape_template(u32 id, ShapeTemplate& out) const;
    bool actor_template(u32 id, ActorTemplate& out) const;
    bool collision_filter(u32 id, CollisionFilter& out) const;
    // The values of a tire type's frictions; null when it has none.
    const PodArray<f32>* tire_friction(u32 tire_type) const;
    // By position; false with 0 past the end.
    bool drivable_surface(u32 surface_index, u32& material_id) const;
    bool tire_type(u32 tire_type_index, u32& tire_type_id) const;
    // The first position of a tire type id; false with 0 (the first tire type's) when absent.
    bool tire_type_index(u32 tire_type_id, u32& index) const;

    Array<PhysicsMaterialRecord> materials;
    Array<ShapeTemplateRecord> shape_templates;
    Array<ActorTemplateRecord> actor_templates;
    Array<CollisionFilterRecord> collision_filters;
    PodArray<u32> drivable_surfaces;
    PodArray<u32> tire_types;
    Array<TireFriction> tire_frictions;
};

inline constexpr u32 physics_properties_version = 12;

// May be null.
void set_global_physics_properties(PhysicsProperties* properties);
PhysicsProperties* global_physics_properties();

// The callbacks of the resource type "physics_properties".
void* load_physics_properties_resource(void* user, const u64* name, InputArchive& archive,
                                       Allocator& allocator, RenderResourceContext* context,
                                       const EntryProperties* properties);
void unload_physics_properties_resource(void* user, void* data, Allocator& allocator,
                                        RenderResourceContext* context);

} // namespace korvalin
