// Mover: the character controller of a unit, an upright capsule that the game moves by explicit
// displacements instead of letting the simulation move it. It is no actor of the scene: it sweeps
// its capsule against the geometry near it (mover_move.h) and against the other movers of its
// world, and overlapping movers push each other apart over the next moves (mover_interaction.h).
// The world is Z up; a mover's position is the point at its feet, the bottom of its capsule.
// Contacts found while moving go to the unit's flow as events, through the world's event stream
// and mover references.
//
// Ownership: records live in their world's MoverPool (mover_pool.h); PhysicsWorld::create_mover
// hands one out and destroy_mover takes it back. The cache arrays live in the mover and take the
// world's allocator. The unit and the scene are the world's; the mover only points at them.
//
// Threads: main thread only; the world's update reads movers and scripts change them between
// updates.
//
// Failure: sizes are clamped (inner radius and cylinder height at least 0.001); a record whose
// filter names no filter of the global physics properties gets the empty filter (no other mover
// is in its way, and its sweeps see every shape, as queries without filter words do); without
// memory the cache holds fewer shapes and a move posts fewer events.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/vector3.h"
#include "physics/actor_reference.h"
#include "physics/collision_filter.h"
#include "platform/physx/geometry_query.h"
#include "platform/physx/scene_query.h"

namespace korvalin {

class LineObject;
class PhysicsWorld;
struct MoverReference;
struct MoverTemplate;
namespace physx {
class Scene;
}

// Kinds of the records a mover's cache keeps of the geometry near it (mover_move.h).
enum TouchedKind : u32 {
    touched_obstacle = 1, // another mover's capsule
    touched_triangles = 2,
    touched_box = 3,
    touched_sphere = 4,
    touched_capsule = 5,
    touched_none = 6,
};

// The geometry near a mover as a stream of simple records (mover_move.cpp gives their layouts),
// with the triangles the triangle-list records point into. Positions in a record are relative to
// its offset, the centre of the cache box when it was made, so sweeps far from the origin keep
// their precision. The first static_records words and static_triangles triangles hold the static
// shapes; the dynamic shapes and the other movers follow and are renewed on every move.
struct TouchedGeometryCache {
    explicit TouchedGeometryCache(Allocator& allocator)
        : records(allocator), triangles(allocator) {}
    // Empty bounds and arrays, so the next move rebuilds everything.
    void invalidate();

    Vector3 bounds_min = {1e30f, 1e30f, 1e30f};
    Vector3 bounds_max = {-1e30f, -1e30f, -1e30f};
    PodArray<u32> records;
    PodArray<physx::Triangle> triangles;
    u32 static_triangles = 0;
    u32 static_records = 0;
    u32 static_builds = 0; // how often the static part was built: what a cache is for
};

// The first six words of a touched record: its kind, offset and object (the layer shape, or the
// obstacle's index in word 4).
struct TouchedHeader {
    u32 kind = touched_none;
    Vector3 offset = {0, 0, 0};
    void* object = nullptr;
};
static_assert(sizeof(TouchedHeader) == 24);

// What a move found: which passes hit something, whether it ended on walkable ground, where, and
// the record the down pass touched last (kind touched_none when nothing).
struct MoveResult {
    u8 collides_sides = 0;
    u8 collides_up = 0;
    u8 collides_down = 0;
    u8 on_ground = 0;
    Vector3 position = {0, 0, 0};
    TouchedHeader touched;
};

// What PhysicsWorld::create_mover hands the pool.
struct MoverDescription {
    PhysicsWorld* world;
    physx::Scene* scene;
    const MoverTemplate* record;
    Vector3 position;
    u64 owner;
};

class Mover {
public:
    static constexpr u32 script_tag = 0xC0FE81E1;
    static constexpr f32 default_skin = 0.05f;

    explicit Mover(const MoverDescription& description);
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Whether a mover of the record would stand at position without overlapping an actor its
    // filter collides with: its capsule shrunk by 0.101 on every side must meet nothing. No mover
    // needs to exist.
    static bool fits_at(PhysicsWorld& world, const MoverTemplate& record, const Vector3& position);

    const Vector3& position() const { return position_; }
    // Leaves the cache and the last result; drops the pushes waiting for the next move.
    void set_position(const Vector3& position) {
        position_ = position;
        pending = {0, 0, 0};
    }

    f32 step_height() const { return step_height_; }
    void set_step_height(f32 height);
    f32 radius() const { return inner_radius + skin; }
    // Radians, from the cosine clamped to [-1, 1].
    f32 max_slope_angle() const;
    void set_max_slope_angle(f32 angle);
    void set_collision_filter(const CollisionFilter& filter);
    // The actor under the mover after its last move; null when none, or when that actor is gone.
    Actor* actor_colliding_down() const;

    // Moves by offset plus the pending pushes, colliding and sliding (mover_move.cpp).
    // delta_time does not change the move. min_slide: on too steep ground, a mover that the down
    // pass left less than this above where it aimed stands instead of sliding.
    void move(const Vector3& offset, f32 delta_time, f32 min_slide);

    // Its capsules, a cross and an arrow at its centre, and rings at its feet (and at the step
    // height above them) into lines.
    void debug_draw(LineObject& lines) const;
    template <class Lines> void draw(Lines& lines) const;

    // The world's event stream serial of this mover, made on first use.
    MoverReference reference();

    u32 tag = script_tag;
    PhysicsWorld* world;
    physx::Scene* scene;
    Vector3 up = {0, 0, 1};
    f32 max_slope_cos;
    f32 skin = default_skin;
    f32 inner_radius;
    f32 cylinder_height;
    // The scene-query filter of the current move: the mover's masks swapped, static and dynamic
    // shapes.
    physx::SceneQueryFilterData query_filter;
    u64 owner; // the World's word for the unit that has the mover (physics_owner_sink.h); 0 for none
    CollisionFilter filter = {0, 0};
    TouchedGeometryCache cache;
    // A triangle to start each pass's mesh sweep with: up, side, down, slide.
    u32 cached_triangles[4] = {0, 0, 0, 0};
    // Flow event words (node << 16 | input) for touching an actor or another mover; -1 for none.
    i32 actor_contact_event;
    i32 mover_contact_event;
    i32 serial = -1; // -1 until the first reference
    Vector3 pending = {0, 0, 0};
    MoveResult last_result;
    bool standing = false;
    u32 standing_frames = 0;
    u32 flying_frames = 0;
    u32 static_revision;
    ActorReference ground_actor = {nullptr, -1};

private:
    friend class CharacterMove;

    f32 step_height_ = 0.0f;
    Vector3 position_;
};

// A Mover pointer with the serial it had when the reference was made; 16 bytes in event records.
struct MoverReference {
    Mover* mover;
    i32 serial;
};
static_assert(sizeof(MoverReference) == 16);

// The mover while it keeps the reference's serial, else null.
inline Mover* resolve_mover_reference(const MoverReference& reference) {
    Mover* mover = reference.mover;
    return mover && mover->serial == reference.serial ? mover : nullptr;
}

template <class Lines> void Mover::draw(Lines& lines) const {
    auto along = [&](const Vector3& p, f32 s) {
        return Vector3{p.x + up.x * s, p.y + up.y * s, p.z + up.z * s};
    };
    f32 outer = inner_radius + skin;
    Vector3 centre = along(position_, outer + cylinder_height * 0.5f);
    Vector3 bottom = along(centre, -cylinder_height * 0.5f);
    Vector3 top = along(centre, cylinder_height * 0.5f);
    lines.add_capsule(0xFF803300, bottom, top, inner_radius, 40, 4, 12);
    lines.add_capsule(0xFFFF8000, bottom, top, outer, 40, 4, 12);
    f32 r = inner_radius;
    lines.add_line(0xFFFFFF00, {centre.x - r, centre.y, centre.z},
                   {centre.x + r, centre.y, centre.z});
    lines.add_line(0xFFFFFF00, {centre.x, centre.y - r, centre.z},
                   {centre.x, centre.y + r, centre.z});
    Vector3 inner_bottom = along(bottom, -inner_radius);
    lines.add_arrow(0xFFFFFF00, inner_bottom, centre, 0.1f, 0.025f);
    u32 colour = standing ? 0xFF808080 : 0xFF3C3C3C;
    Vector3 feet = along(bottom, -outer);
    Vector3 lifted = along(inner_bottom, step_height_);
    // Counted rather than stepped, so rounding never adds a ring of no size.
    for (f32 i = 0.0f, ring = 2.0f * outer; ring > 1e-4f; ring = 2.0f * outer - 0.2f * ++i) {
        lines.add_circle(colour, feet, ring, up, 40);
        if (step_height_ != 0.0f)
            lines.add_circle(colour, lifted, ring, up, 40);
    }
}

} // namespace korvalin
