// A scene: one simulated world of the physics layer, over one discrete dynamics world of the
// simulation library (dynamic bounding-volume tree broadphase, default collision configuration,
// sequential impulse solver), with the actors added to it.
//
// simulate hands one step to the scene's CPU dispatcher and returns; fetch_results waits for it,
// then calls the scene's simulation-event callback on the calling thread with what the step
// reported (simulation_events.h). Until a step is fetched, an actor's global pose, and a dynamic
// actor's velocities and sleep, read as they were when the step began; any other call on one of
// the scene's actors or shapes first waits for the step and fetches it (reports delivered), so
// that nothing the step reads changes under it.
//
// Pairs: two objects' bounds meeting make a pair only when one of their shape pairs may touch (a
// simulation shape with a simulation or trigger shape of another actor, not both of static
// actors) and the filter shader does not suppress it; each shape pair is then asked of the shader
// once (and of the filter callback when the shader says so) and kept until the pair parts, or one
// of its shapes changes (pair_table.h). A contact resolves only when the pair's flags say
// resolve_contacts; it takes friction and restitution from the two shapes' first materials,
// combined by the higher of their combine modes, and bounces only above the bounce threshold.
//
// Ownership: made by Physics::create_scene from a description; the callbacks and the dispatcher
// named there are the caller's and must outlive the scene. release fetches a running step first
// and takes the actors still in the scene out of it (they live on until released).
//
// Threads: the scene's calls from one thread at a time; the step itself runs on a dispatcher
// thread (or inline in simulate with a dispatcher of no workers), or on the thread that waits for
// it when that thread comes before any worker has taken it. The step's per-body and per-island
// phases are shared with the dispatcher's other workers and with the waiting thread
// (island_world.h); its results do not depend on how many threads take part. The filter shader
// and callback may be called on the stepping thread during the step.
//
// Queries (ray casts, overlaps, sweeps; scene_query.h says which shapes they see): each shape is
// tested on its own, at the pose its actor has in the collision library, and answers at most one
// hit, its closest. A query made while a step runs waits for the step to end but delivers none of
// its reports (the fetch still does), so it sees the poses the step has reached, which the
// actors' global_pose only shows after the fetch. Queries of several hits write into the caller's
// buffer, sorted by distance, and answer -1 when the hits do not fit (the buffer then holds some of
// them). Sweeps: a shape the swept geometry overlaps where the sweep starts (penetrates, not only
// touches) is an initial overlap: with scene_query_initial_overlap in the flags it is a hit at a
// negative distance, minus the depth, whose normal separates the two; without it the shape is
// skipped, whatever the sweep would meet of it further on.
//
// Failure: an invalid description makes no scene (invalid parameter reported); simulate while a
// step is pending, or with a step that is not a positive number, is refused as an invalid
// operation or parameter and changes nothing; so are adding an actor that is in a scene, removing
// one that is not in this one, and either while a step runs.
#pragma once

#include "platform/physx/filtering.h"
#include "platform/physx/geometry.h"
#include "platform/physx/pair_table.h"
#include "platform/physx/scene_query.h"
#include "platform/physx/simulation_events.h"
#include "platform/physx/types.h"

#include <atomic>

class btBroadphaseInterface;
class btCollisionDispatcher;
class btDefaultCollisionConfiguration;
class btDiscreteDynamicsWorld;
class btTypedConstraint;

namespace korvalin::physx {

class CpuDispatcher;
class ObjectPairFilter;
class Physics;
class RigidActor;
class Shape;

class SceneReports;
class StepCrew;

// Bodies with a shape of flag shape_flag_use_swept_bounds are integrated continuously.
constexpr uint32_t scene_flag_enable_swept_integration = 4;

struct SceneDesc {
    // The tolerance-dependent values start at their defaults for scale.
    explicit SceneDesc(const TolerancesScale& scale);

    Vec3 gravity;
    SimulationEventCallback* simulation_event_callback = nullptr;
    SimulationFilterShader filter_shader = nullptr;
    const void* filter_shader_data = nullptr;
    uint32_t filter_shader_data_size = 0;
    SimulationFilterCallback* filter_callback = nullptr;
    CpuDispatcher* cpu_dispatcher = nullptr;
    uint32_t flags = 0;
    float mesh_contact_margin;
    float contact_correlation_distance;
    float bounce_threshold_velocity;
    void* user_data = nullptr;

    // A filter shader and a dispatcher are required; the margins and the threshold must be
    // positive and the gravity finite.
    bool is_valid() const;
};

// Debug geometry of the last step; the layer draws nothing yet, so it stays empty.
struct DebugLine {
    Vec3 pos0;
    uint32_t color0;
    Vec3 pos1;
    uint32_t color1;
};

class RenderBuffer {
public:
    uint32_t nb_lines() const { return 0; }
    const DebugLine* lines() const { return nullptr; }
};

class Scene {
public:
    // Made by Physics::create_scene, never directly.
    Scene(Physics& physics, const SceneDesc& description);
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    Physics& physics() const { return *physics_; }

    void set_gravity(const Vec3& gravity);
    Vec3 gravity() const;
    uint32_t flags() const { return flags_; }
    float mesh_contact_margin() const { return mesh_contact_margin_; }
    float contact_correlation_distance() const { return contact_correlation_distance_; }
    float bounce_threshold_velocity() const { return bounce_threshold_velocity_; }
    CpuDispatcher* cpu_dispatcher() const { return dispatcher_; }
    SimulationEventCallback* simulation_event_callback() const { return events_; }
    SimulationFilterShader filter_shader() const { return filter_shader_; }
    SimulationFilterCallback* filter_callback() const { return filter_callback_; }
    void* user_data() const { return user_data_; }

    void simulate(float elapsed_time);
    // Whether the pending step has finished; with block, waits until it has. True when no step
    // is pending.
    bool check_results(bool block);
    // Ends the pending step: waits when block is set (returns false at once otherwise while it
    // still runs), then delivers its reports. False when no step was pending. The callback must
    // not add actors to the scene or remove them from it.
    bool fetch_results(bool block);
    // A step was simulated and not fetched yet.
    bool step_pending() const { return pending_; }
    // Simulated time in all, in seconds, as of the last finished step.
    double simulated_time() const { return simulated_time_; }

    const RenderBuffer& render_buffer() const { return render_buffer_; }

    void add_actor(RigidActor& actor);
    void remove_actor(RigidActor& actor);
    uint32_t nb_actors() const { return uint32_t(actors_.size()); }
    // Writes up to size actors from start on into buffer; returns how many.
    uint32_t get_actors(RigidActor** buffer, uint32_t size, uint32_t start = 0) const;

    // The pair flags kept for two shapes of this scene's actors; false when the two do not touch
    // (they may not, the shader suppressed them, or they have not met yet).
    bool shape_pair_flags(const Shape& a, const Shape& b, PairFlags& flags);

    // The closest hit within distance along a unit direction; false when there is none.
    bool raycast_single(const Vec3& origin, const Vec3& unit_dir, float distance,
                        SceneQueryFlags flags, RaycastHit& hit,
                        const SceneQueryFilterData& filter = {});
    // Whether anything is hit; hit names the first shape found, which need not be the closest.
    bool raycast_any(const Vec3& origin, const Vec3& unit_dir, float distance, SceneQueryHit& hit,
                     const SceneQueryFilterData& filter = {});
    // Every shape the ray hits (as touching hits), or -1 when they do not fit in size.
    // blocking_hit is false: no hit blocks the others.
    int32_t raycast_multiple(const Vec3& origin, const Vec3& unit_dir, float distance,
                             SceneQueryFlags flags, RaycastHit* hits, uint32_t size,
                             bool& blocking_hit, const SceneQueryFilterData& filter = {});
    // Overlaps of a sphere, box or capsule geometry at pose (other geometries are refused as an
    // invalid parameter, with no hit): the first shape found, or every one.
    bool overlap_any(const Geometry& geometry, const Transform& pose, Shape*& hit,
                     const SceneQueryFilterData& filter = {});
    int32_t overlap_multiple(const Geometry& geometry, const Transform& pose, Shape** hits,
                             uint32_t size, const SceneQueryFilterData& filter = {});
    // A sphere, box or capsule moved from pose along a unit direction: the closest hit, or every
    // shape's (the header's rule for initial overlaps).
    bool sweep_single(const Geometry& geometry, const Transform& pose, const Vec3& unit_dir,
                      float distance, SceneQueryFlags flags, SweepHit& hit,
                      const SceneQueryFilterData& filter = {});
    int32_t sweep_multiple(const Geometry& geometry, const Transform& pose, const Vec3& unit_dir,
                           float distance, SceneQueryFlags flags, SweepHit* hits, uint32_t size,
                           bool& blocking_hit, const SceneQueryFilterData& filter = {});

    // The layer's actors live in it.
    btDiscreteDynamicsWorld* bullet_world() const { return world_; }
    // A joint's constraint joins the simulation or leaves it (joint.h).
    void add_constraint(btTypedConstraint& constraint);
    void remove_constraint(btTypedConstraint& constraint);

    void release();

private:
    friend class Physics;
    friend class SceneStep;
    friend class SceneReports;
    friend class RigidActor;
    friend class ObjectPairFilter;
    friend struct PairCallbacks;
    friend class SceneQuery;
    ~Scene();
    bool build();
    // Whether this caller is the one to run the pending step (a worker or the waiting thread).
    bool claim_step() { return !step_claimed_.exchange(true); }
    void step(); // on the stepping thread
    void step_done();

    FilterObjectAttributes attributes(const Shape& shape) const;
    // Whether two shapes may touch at all, before their filter words are asked.
    static bool may_touch(const Shape& a, const Shape& b);
    // The shader's answer for two shapes that may touch, without the callback.
    FilterFlags shade(const Shape& a, const Shape& b, PairFlags& flags) const;
    // The kept record of a pair, asked and kept on first sight; null when the pair does not touch.
    // Marks it seen in this step.
    const PairRecord* pair(const Shape& a, const Shape& b);
    // Drops the kept pairs of shape (of every shape of actor when null), telling the callback.
    void forget_pairs(const RigidActor& actor, const Shape* shape);
    void lose(const PairRecord& record, bool object_removed);
    // After the actor's shapes, flags or filtering changed: its objects take new broadphase
    // entries so that their pairs are filtered anew.
    void refresh_actor(RigidActor& actor, const Shape* changed);
    void update_companion(RigidActor& actor);
    void update_swept_integration(RigidActor& actor);
    // After the step, on the stepping thread: a swept body that passed through something is put
    // back where it met it.
    void sweep_back(RigidActor& actor);

    Physics* physics_;
    SimulationEventCallback* events_;
    SimulationFilterShader filter_shader_;
    const void* filter_shader_data_;
    uint32_t filter_shader_data_size_;
    SimulationFilterCallback* filter_callback_;
    CpuDispatcher* dispatcher_;
    uint32_t flags_;
    float mesh_contact_margin_;
    float contact_correlation_distance_;
    float bounce_threshold_velocity_;
    void* user_data_;
    Vec3 gravity_at_build_;

    btDefaultCollisionConfiguration* configuration_ = nullptr;
    btCollisionDispatcher* collision_dispatcher_ = nullptr;
    btBroadphaseInterface* broadphase_ = nullptr;
    StepCrew* crew_ = nullptr;
    btDiscreteDynamicsWorld* world_ = nullptr;
    ObjectPairFilter* object_filter_ = nullptr;
    SceneReports* reports_ = nullptr;

    btAlignedObjectArray<RigidActor*> actors_;
    PairTable pairs_;
    uint32_t next_pair_id_ = 0;
    uint64_t steps_ = 0;

    class SceneStep* task_ = nullptr;
    float step_length_ = 0.0f;
    double simulated_time_ = 0.0;
    bool pending_ = false; // simulate called, results not fetched
    std::atomic<bool> step_claimed_{false};
    bool stepped_here_ = false; // the pending step ran on the fetching thread, in check_results
    bool done_ = true; // the dispatcher is through with the step's task; under the crew's lock
    RenderBuffer render_buffer_;
};

} // namespace korvalin::physx
