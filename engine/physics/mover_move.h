// Collide-and-slide: how a Mover (mover.h) moves by a displacement without passing through the
// scene. The move is split into an up pass (the upward part plus the step height), a side pass
// (the horizontal part) and a down pass (the downward part plus the step height back down), which
// lets a mover climb steps up to its step height and keeps it on the ground. Each pass sweeps the
// mover's inner capsule against the mover's cache of the geometry near it and against the other
// movers' capsules, stops a skin short of what it hits and slides along it with the rest of the
// distance.
//
// The records of the cache, in 32-bit words (positions relative to the record's offset, except
// an obstacle's ends, which are absolute):
//   all kinds  0 kind, 1-3 offset, 4-5 object (the layer shape; the obstacle's index in word 4)
//   1 obstacle capsule (14 words)  6-8 first end, 9-11 second end, 12 radius
//   2 triangle list (8 words)      6 triangle count, 7 index of the first triangle
//   3 box (16 words)               6-8 centre, 9-11 half extents, 12-15 rotation
//   4 sphere (10 words)            6-8 centre, 9 radius
//   5 capsule (14 words)           6-8 first end, 9-11 second end, 12 radius
//
// Main thread. The per-move arrays come from a scoped temporary allocator with a 2048-byte
// buffer on the stack; the cache arrays are the mover's and keep their capacity.
#pragma once

#include "foundation/containers/array.h"
#include "physics/mover.h"

namespace korvalin {

// One sweep hit during a move. kind: 0 a scene shape, 2 another mover's capsule.
struct MoveContact {
    u32 kind;
    Vector3 position;
    Vector3 normal;
    Vector3 direction;
    f32 length;   // of the motion being swept
    void* object; // the layer shape, or the obstacle's index
};
static_assert(sizeof(MoveContact) == 56);

enum MoveContactKind : u32 { move_contact_scene = 0, move_contact_mover = 2 };

// Another mover's inner capsule, with absolute ends.
struct ObstacleCapsule {
    Vector3 p0, p1;
    f32 radius;
};

// What one sweep pass did: how many hits, the last hit's normal, the last record touched (kind
// touched_none when nothing, or when the cache was rebuilt since) and where the capsule's centre
// ended.
struct SweepPassResult {
    u32 hits = 0;
    Vector3 normal = {0, 0, 0};
    TouchedHeader touched;
    Vector3 position = {0, 0, 0};
};

// The first hit of the capsule's sweep through the cache.
struct TouchedHit {
    f32 distance;
    Vector3 position;
    Vector3 normal;
    TouchedHeader record;
};

enum class TouchedUpdate { always, when_needed };
enum SweepPassIndex : u32 { pass_up = 0, pass_side = 1, pass_down = 2, pass_slide = 3 };

// The state of one move of one mover.
class CharacterMove {
public:
    CharacterMove(Mover& mover, Allocator& temp);

    // The mover's collision partners: every other live mover whose mask_a meets this one's
    // mask_b.
    void collect_obstacles();
    MoveResult move_character(const Vector3& position, const Vector3& displacement, f32 min_slide);
    SweepPassResult sweep_pass(const Vector3& centre, const Vector3& motion, bool slide,
                               SweepPassIndex pass);
    // Renews the cache around the capsule at centre swept by motion, and by step_reach up and
    // down; true when it rebuilt or refreshed it.
    bool update_touched_geometry(const Vector3& centre, const Vector3& motion, TouchedUpdate mode,
                                 f32 step_reach = 0.0f);
    // Adds the records of the scene's shapes that meet the bounds, of the kinds flags allow.
    void find_touched_geometry(const Vector3& bounds_min, const Vector3& bounds_max, u32 flags);
    bool sweep_touched_geometry(const Vector3& centre, const Vector3& direction, f32 max_distance,
                                SweepPassIndex pass, TouchedHit& hit);

    const PodArray<MoveContact>& contacts() const { return contacts_; }
    const PodArray<Mover*>& obstacle_movers() const { return obstacle_movers_; }

private:
    Mover& mover_;
    Allocator& temp_;
    PodArray<ObstacleCapsule> obstacles_;
    PodArray<Mover*> obstacle_movers_;
    PodArray<MoveContact> contacts_;
    physx::Quat rotation_; // the capsule's: its x axis turned onto up
};

// Where a capsule at centre heading for target goes after hitting a surface of normal n while
// moving along direction: along the surface, with the distance that was left, never bouncing.
Vector3 collision_response(const Vector3& centre, const Vector3& target, const Vector3& n,
                           const Vector3& direction);

} // namespace korvalin
