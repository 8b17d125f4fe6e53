// Inside the physics layer: a scene's discrete dynamics world whose per-body and per-island phases
// are spread over the scene's step crew (step_crew.h). Broadphase, narrowphase (and so the
// layer's collision callbacks) and everything else of the step stay on the stepping thread.
//
// - Motion prediction and integration: per body, in ranges. A step in which a body would be
//   clamped by the library's own continuous test integrates serially, as the library does, since
//   that test reads the bodies integrated before it.
// - Constraint solving: the library's islands are collected in its order, then each is solved on
//   its own by one solver of one slot, in the library's order of its bodies, contacts and
//   constraints, so that its result is the one the serial solver gives, whichever thread solves
//   it and whatever the thread count. Islands whose contacts or joints reach a moving body
//   outside themselves (a kinematic one) would share that body's solver record, so they are
//   solved together, in order, as one item.
//
// Ownership: made and deleted by its scene with the library's operator new; owns one solver per
// crew slot. Threads: the stepping thread's, as any world. Failure: none beyond the library's.
#pragma once

#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorld.h>

#include <cstdint>

namespace korvalin::physx {

class StepCrew;

// A solver that can be given, before a parallel solve, the room its islands need, so that a warm
// step allocates nothing.
class IslandSolver final : public btSequentialImpulseConstraintSolver {
public:
    void reserve(int bodies, int contacts, int joint_rows, int joints);
};

class IslandWorld final : public btDiscreteDynamicsWorld {
public:
    IslandWorld(btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
                btCollisionConfiguration* configuration, StepCrew& crew);
    ~IslandWorld() override;
    IslandWorld(const IslandWorld&) = delete;
    IslandWorld& operator=(const IslandWorld&) = delete;

    void solveConstraints(btContactSolverInfo& info) override;

protected:
    void predictUnconstraintMotion(btScalar step) override;
    void integrateTransforms(btScalar step) override;

private:
    struct Island {
        int first_body, body_count;
        int first_manifold, manifold_count;
        int first_constraint, constraint_count;
        int contacts;
        bool shared; // reaches a moving body outside itself
    };
    class Collector;
    friend class Collector;

    static void predict_range(void* self, uint32_t item, uint32_t slot);
    static void integrate_range(void* self, uint32_t item, uint32_t slot);
    static void solve_item(void* self, uint32_t item, uint32_t slot);
    // The number of body ranges for a per-body phase.
    uint32_t range_count() const;
    void body_range(uint32_t item, int& begin, int& end) const;
    void solve_island(const Island& island, uint32_t slot);

    StepCrew& crew_;
    btAlignedObjectArray<IslandSolver*> solvers_;

    btScalar step_ = 0;
    btContactSolverInfo* info_ = nullptr;
    btAlignedObjectArray<Island> islands_;
    btAlignedObjectArray<btCollisionObject*> island_bodies_;
    btAlignedObjectArray<btPersistentManifold*> island_manifolds_;
    btAlignedObjectArray<int> items_;  // islands that are items of their own, largest first
    btAlignedObjectArray<int> shared_; // islands solved together, in order, as the last item
};

} // namespace korvalin::physx
