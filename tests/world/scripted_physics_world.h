// ScriptedPhysicsWorld: a physics world with no scene, for the World's update tests. Its event
// stream and actor pool are real, so a test posts records about actors it made itself; ray casts
// are answered by a function the test sets and kept in `rays`; update runs the test's step
// function, standing in for the simulation moving bodies. The per-frame operations ("update",
// "sync_kinematic_actors", ...) are kept in `calls` and handed to on_call as they come, so that a
// test can look at the world at each; every other operation does nothing.
// Main thread only; install it as the World's physics_world of a world built without physics.
#pragma once

#include "foundation/io/event_stream.h"
#include "foundation/memory/memory_globals.h"
#include "physics/actor_pool.h"
#include "physics/mover_pool.h"
#include "physics/physics_world.h"
#include "physics/scene_queries.h"
#include "world/world_owners.h"

#include <functional>
#include <string>
#include <vector>

namespace korvalin::test {

class ScriptedPhysicsWorld final : public PhysicsWorld {
public:
    ScriptedPhysicsWorld()
        : events_(default_allocator()), actors_(default_allocator()), movers_(default_allocator()) {
    }

    // An actor record of the pool, owned by the unit or else the level, with no body behind it.
    Actor* make_actor(Unit* unit, Level* level = nullptr) {
        u64 owner = unit ? unit_owner(*unit) : level ? level_owner(*level) : 0;
        return actors_.allocate(this, nullptr, owner, 0, nullptr);
    }

    std::function<void(f32 dt)> step;
    // Fills the result of a closest-hit cast; no function: nothing is hit.
    std::function<void(const Ray& ray, RaycastResult& result)> answer;
    std::vector<Ray> rays;
    std::vector<QueryFilter> filters;
    std::vector<std::string> calls;
    std::function<void(const std::string& call)> on_call;

    void update(f32 dt) override {
        record("update");
        if (step)
            step(dt);
    }
    void raycast(const Ray& ray, const QueryFilter& filter, QueryCache&,
                 RaycastResult& result) override {
        rays.push_back(ray);
        filters.push_back(filter);
        result.hit = false;
        if (answer)
            answer(ray, result);
    }
    EventStream& events() override { return events_; }
    ActorPool& actor_pool() override { return actors_; }
    MoverPool& mover_pool() override { return movers_; }
    Allocator& allocator() override { return default_allocator(); }
    void post_event(const void* data, u32 type, u32 size) override {
        events_.post(data, type, size);
    }

    void sync_kinematic_actors() override { record("sync_kinematic_actors"); }
    void collect_debug_drawing() override { record("collect_debug_drawing"); }
    void set_gravity(const Vector3&) override {}
    void deliver_query_results() override { record("deliver_query_results"); }
    UnitPhysicsInstance* create_unit_physics(const UnitPhysicsData*, u64) override {
        return nullptr;
    }
    void destroy_unit_physics(UnitPhysicsInstance*) override {}
    Actor* create_unit_actor(UnitPhysicsInstance*, u32, const NodePoses*, u64) override {
        return nullptr;
    }
    physx::RigidActor* release_actor(Actor*) override { return nullptr; }
    void init_unit_actor_velocity(UnitPhysicsInstance*, u32, const Matrix4x4&, bool) override {}
    void break_unit_joints(UnitPhysicsInstance*, u32, UnitPhysicsInstance*, u32) override {}
    void break_joints(Actor*, Actor*) override {}
    Actor* create_actor(const ActorCreationDescription&, ShapeFlagSource*, const Matrix4x4&, u64,
                        u32, u64) override {
        return nullptr;
    }
    Vehicle* create_vehicle(Actor*, const UnitActorTemplate*, const VehicleDescription*,
                            const Matrix4x4&, u64, const NodePoses*, u32) override {
        return nullptr;
    }
    void destroy_actor(Actor*) override {}
    void destroy_vehicle(Vehicle*) override {}
    void add_spawned_actor(Actor*) override {}
    void remove_spawned_actor(Actor*) override {}
    void set_collision_filter(Actor*, const CollisionFilter&) override {}
    u32 static_change_count() const override { return 0; }
    JointRecord* create_joint(const JointDescription&, Actor*, Actor*) override { return nullptr; }
    void destroy_joint(JointRecord*) override {}
    Mover* create_mover(const MoverTemplate*, const Vector3&, u64) override { return nullptr; }
    void destroy_mover(Mover*) override {}
    void dispatch_debug_lines(StateReflectionStream*) override { record("dispatch_debug_lines"); }
    void set_kinematic(Actor*, bool) override {}
    void raycast_any(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) override {}
    void raycast_all(const Ray&, const QueryFilter&, QueryCache&, RaycastResult&) override {}
    void overlap_any(const OverlapShape&, const QueryFilter&, OverlapResult&) override {}
    void overlap_all(const OverlapShape&, const QueryFilter&, OverlapResult&) override {}
    void sweep(const SweepShape&, const QueryFilter&, SweepResult&) override {}
    void set_debug_draw(bool) override {}
    void set_debug_draw_pose(const Matrix4x4&) override {}
    void apply_wind(VectorField*, const CollisionFilter&) override {}
    void set_observer(const Matrix4x4&) override {}
    void create_materials() override {}

private:
    void record(const char* call) {
        calls.push_back(call);
        if (on_call)
            on_call(call);
    }

    EventStream events_;
    ActorPool actors_;
    MoverPool movers_;
};

} // namespace korvalin::test
