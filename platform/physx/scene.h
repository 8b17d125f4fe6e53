// A scene: one simulated world of the physics layer, over one discrete dynamics world of the
// simulation library (dynamic bounding-volume tree broadphase, default collision configuration,
// sequential impulse solver).
//
// simulate hands one step to the scene's CPU dispatcher and returns; fetch_results waits for it,
// then calls the scene's simulation-event callback on the calling thread with what the step
// reported. While a step runs the scene must not be changed.
//
// Ownership: made by Physics::create_scene from a description; the callbacks and the dispatcher
// named there are the caller's and must outlive the scene. release fetches a running step first.
//
// Threads: the scene's calls from one thread at a time; the step itself runs on a dispatcher
// thread (or inline in simulate with a dispatcher of no workers). The filter shader may be called
// on that thread during the step and must read only its arguments.
//
// Failure: an invalid description makes no scene (invalid parameter reported); simulate while a
// step is pending, or with a step that is not a positive number, is refused as an invalid
// operation or parameter and changes nothing.
#pragma once

#include "platform/physx/types.h"

#include <condition_variable>
#include <mutex>

class btBroadphaseInterface;
class btCollisionDispatcher;
class btDefaultCollisionConfiguration;
class btDiscreteDynamicsWorld;
class btSequentialImpulseConstraintSolver;

namespace korvalin::physx {

class Actor;
class CpuDispatcher;
class Physics;

constexpr uint32_t scene_flag_enable_swept_integration = 4;

// Filter words of a shape or a query.
struct FilterData {
    uint32_t word0 = 0, word1 = 0, word2 = 0, word3 = 0;
};

using FilterObjectAttributes = uint32_t;
using FilterFlags = uint16_t;
using PairFlags = uint16_t;

constexpr FilterFlags filter_flag_kill = 1;
constexpr FilterFlags filter_flag_suppress = 2;
constexpr FilterFlags filter_flag_callback = 4;

// Decides, for a pair of shapes whose bounds meet, whether and how they collide.
using SimulationFilterShader = FilterFlags (*)(FilterObjectAttributes attributes0, FilterData data0,
                                               FilterObjectAttributes attributes1, FilterData data1,
                                               PairFlags& pair_flags, const void* constant_block,
                                               uint32_t constant_block_size);

// Pairs are solved as contacts when the two shapes' words meet: (word0 of one & word1 of the
// other) for either order; otherwise suppressed.
FilterFlags default_simulation_filter_shader(FilterObjectAttributes attributes0, FilterData data0,
                                             FilterObjectAttributes attributes1, FilterData data1,
                                             PairFlags& pair_flags, const void* constant_block,
                                             uint32_t constant_block_size);

// Asked about pairs the filter shader flagged for a callback.
class SimulationFilterCallback {
public:
    virtual ~SimulationFilterCallback() = default;
};

// What a step reports, delivered by fetch_results on the fetching thread.
class SimulationEventCallback {
public:
    virtual ~SimulationEventCallback() = default;
    virtual void on_wake(Actor** actors, uint32_t count) = 0;
    virtual void on_sleep(Actor** actors, uint32_t count) = 0;
};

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
    // still runs), then delivers its reports. False when no step was pending.
    bool fetch_results(bool block);
    // Simulated time in all, in seconds, as of the last finished step.
    double simulated_time() const { return simulated_time_; }

    const RenderBuffer& render_buffer() const { return render_buffer_; }

    // The layer's own actors are added through this.
    btDiscreteDynamicsWorld* bullet_world() const { return world_; }

    void release();

private:
    friend class Physics;
    friend class SceneStep;
    ~Scene();
    bool build();
    void step(); // on the dispatcher's thread
    void step_done();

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
    btSequentialImpulseConstraintSolver* solver_ = nullptr;
    btDiscreteDynamicsWorld* world_ = nullptr;

    class SceneStep* task_ = nullptr;
    float step_length_ = 0.0f;
    double simulated_time_ = 0.0;
    bool pending_ = false; // simulate called, results not fetched
    std::mutex done_lock_;
    std::condition_variable done_signal_;
    bool done_ = false;
    RenderBuffer render_buffer_;
};

} // namespace korvalin::physx
