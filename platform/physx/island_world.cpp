#include "platform/physx/island_world.h"

#include "platform/physx/step_crew.h"

#include <BulletCollision/CollisionDispatch/btSimulationIslandManager.h>
#include <BulletCollision/NarrowPhaseCollision/btPersistentManifold.h>
#include <BulletDynamics/ConstraintSolver/btTypedConstraint.h>
#include <BulletDynamics/Dynamics/btRigidBody.h>

#include <algorithm>

namespace korvalin::physx {

namespace {

// Bodies per range of a per-body phase: enough that a range outweighs waking a helper for it, so
// that scenes of a few hundred bodies run these phases on the stepping thread alone.
constexpr int bodies_per_range = 512;
// The most solver rows one of the layer's joints takes (a cone with both limits active).
constexpr int rows_per_joint = 6;

// A constraint's island, as the library sorts constraints by it.
int constraint_island(const btTypedConstraint* constraint) {
    const btCollisionObject& a = constraint->getRigidBodyA();
    const btCollisionObject& b = constraint->getRigidBodyB();
    return a.getIslandTag() >= 0 ? a.getIslandTag() : b.getIslandTag();
}

struct ConstraintIslandOrder {
    bool operator()(const btTypedConstraint* lhs, const btTypedConstraint* rhs) const {
        return constraint_island(lhs) < constraint_island(rhs);
    }
};

// Whether the solver keeps a record of its own for the object (a body that moves or is moved);
// every other object is the solver's one fixed body.
bool solver_body(const btCollisionObject& object) {
    const btRigidBody* body = btRigidBody::upcast(&object);
    return body && (body->getInvMass() != 0 || body->isKinematicObject());
}

bool foreign(const btCollisionObject& object, int island) {
    return solver_body(object) && object.getIslandTag() != island;
}

// Room grows by doubling, as the arrays grow by themselves, so that a scene whose contacts creep
// up step by step does not allocate at every step.
int room(int size) {
    int capacity = 16;
    while (capacity < size)
        capacity *= 2;
    return capacity;
}

} // namespace

void IslandSolver::reserve(int bodies, int contacts, int joint_rows, int joints) {
    bodies = room(bodies);
    contacts = room(contacts);
    joint_rows = joint_rows > 0 ? room(joint_rows) : 0;
    joints = joints > 0 ? room(joints) : 0;
    // A contact takes up to two friction rows and three of rolling friction.
    m_tmpSolverBodyPool.reserve(bodies);
    m_tmpSolverContactConstraintPool.reserve(contacts);
    m_tmpSolverContactFrictionConstraintPool.reserve(2 * contacts);
    m_tmpSolverContactRollingFrictionConstraintPool.reserve(3 * contacts);
    m_tmpSolverNonContactConstraintPool.reserve(joint_rows);
    m_orderTmpConstraintPool.reserve(2 * contacts);
    m_orderFrictionConstraintPool.reserve(2 * contacts);
    m_orderNonContactConstraintPool.reserve(joint_rows);
    m_tmpConstraintSizesPool.reserve(joints);
}

// Records the islands the island manager hands out, in its order, instead of solving them.
class IslandWorld::Collector final : public btSimulationIslandManager::IslandCallback {
public:
    explicit Collector(IslandWorld& world) : world_(world) {}

    void processIsland(btCollisionObject** bodies, int body_count, btPersistentManifold** manifolds,
                       int manifold_count, int island_id) override {
        IslandWorld& w = world_;
        Island island{w.island_bodies_.size(),
                      body_count,
                      w.island_manifolds_.size(),
                      manifold_count,
                      0,
                      0,
                      0,
                      false};
        for (int i = 0; i < body_count; ++i)
            w.island_bodies_.push_back(bodies[i]);
        for (int i = 0; i < manifold_count; ++i) {
            const btPersistentManifold& manifold = *manifolds[i];
            w.island_manifolds_.push_back(manifolds[i]);
            island.contacts += manifold.getNumContacts();
            island.shared = island.shared || island_id < 0 ||
                            foreign(*manifold.getBody0(), island_id) ||
                            foreign(*manifold.getBody1(), island_id);
        }
        // The island's joints follow each other in the sorted constraints (all of them when the
        // manager does not split islands).
        btAlignedObjectArray<btTypedConstraint*>& sorted = w.m_sortedConstraints;
        int first = 0;
        int end = sorted.size();
        if (island_id >= 0) {
            int low = 0;
            int high = sorted.size();
            while (low < high) {
                int middle = (low + high) / 2;
                if (constraint_island(sorted[middle]) < island_id)
                    low = middle + 1;
                else
                    high = middle;
            }
            first = low;
            for (end = first; end < sorted.size() && constraint_island(sorted[end]) == island_id;)
                ++end;
        }
        island.first_constraint = first;
        island.constraint_count = end - first;
        for (int i = first; i < end; ++i) {
            const btTypedConstraint& joint = *sorted[i];
            island.shared = island.shared || foreign(joint.getRigidBodyA(), island_id) ||
                            foreign(joint.getRigidBodyB(), island_id);
        }
        w.islands_.push_back(island);
    }

private:
    IslandWorld& world_;
};

IslandWorld::IslandWorld(btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
                         btCollisionConfiguration* configuration, StepCrew& crew)
    : btDiscreteDynamicsWorld(dispatcher, broadphase, new IslandSolver(), configuration),
      crew_(crew) {
    solvers_.push_back(static_cast<IslandSolver*>(m_constraintSolver));
    for (uint32_t i = 1; i < crew.slot_count(); ++i)
        solvers_.push_back(new IslandSolver());
}

IslandWorld::~IslandWorld() {
    for (int i = 0; i < solvers_.size(); ++i)
        delete solvers_[i];
}

uint32_t IslandWorld::range_count() const {
    return uint32_t((m_nonStaticRigidBodies.size() + bodies_per_range - 1) / bodies_per_range);
}

void IslandWorld::body_range(uint32_t item, int& begin, int& end) const {
    begin = int(item) * bodies_per_range;
    end = std::min(begin + bodies_per_range, m_nonStaticRigidBodies.size());
}

void IslandWorld::predictUnconstraintMotion(btScalar step) {
    step_ = step;
    crew_.run(predict_range, this, range_count());
}

void IslandWorld::predict_range(void* self, uint32_t item, uint32_t) {
    auto& world = *static_cast<IslandWorld*>(self);
    int begin, end;
    world.body_range(item, begin, end);
    for (int i = begin; i < end; ++i) {
        btRigidBody* body = world.m_nonStaticRigidBodies[i];
        if (body->isStaticOrKinematicObject())
            continue;
        // Velocities change in the solver, not here.
        body->applyDamping(world.step_);
        body->predictIntegratedTransform(world.step_, body->getInterpolationWorldTransform());
    }
}

void IslandWorld::integrateTransforms(btScalar step) {
    bool clamping = m_applySpeculativeContactRestitution;
    if (getDispatchInfo().m_useContinuous)
        for (int i = 0; i < m_nonStaticRigidBodies.size() && !clamping; ++i)
            clamping = m_nonStaticRigidBodies[i]->getCcdSquareMotionThreshold() != 0;
    if (clamping) {
        btDiscreteDynamicsWorld::integrateTransforms(step);
        return;
    }
    step_ = step;
    crew_.run(integrate_range, this, range_count());
}

void IslandWorld::integrate_range(void* self, uint32_t item, uint32_t) {
    auto& world = *static_cast<IslandWorld*>(self);
    int begin, end;
    world.body_range(item, begin, end);
    if (begin < end)
        world.integrateTransformsInternal(&world.m_nonStaticRigidBodies[begin], end - begin,
                                          world.step_);
}

void IslandWorld::solveConstraints(btContactSolverInfo& info) {
    // The constraints in the library's order, which decides each island's order of them.
    m_sortedConstraints.resize(m_constraints.size());
    for (int i = 0; i < m_constraints.size(); ++i)
        m_sortedConstraints[i] = m_constraints[i];
    m_sortedConstraints.quickSort(ConstraintIslandOrder());

    islands_.resize(0);
    island_bodies_.resize(0);
    island_manifolds_.resize(0);
    Collector collector(*this);
    m_islandManager->buildAndProcessIslands(getCollisionWorld()->getDispatcher(),
                                            getCollisionWorld(), &collector);

    // Room in every solver for the largest item, made here so that the solvers allocate nothing
    // while they run; an island's bodies take one more record, the fixed body.
    int bodies = 0, contacts = 0, joints = 0;
    items_.resize(0);
    shared_.resize(0);
    for (int i = 0; i < islands_.size(); ++i) {
        const Island& island = islands_[i];
        int reach = island.shared ? 2 * (island.manifold_count + island.constraint_count) : 0;
        bodies = std::max(bodies, island.body_count + 1 + reach);
        contacts = std::max(contacts, island.contacts);
        joints = std::max(joints, island.constraint_count);
        (island.shared ? shared_ : items_).push_back(i);
    }
    for (int i = 0; i < solvers_.size(); ++i)
        solvers_[i]->reserve(bodies, contacts, rows_per_joint * joints, joints);
    // Largest first, so that no large island starts last.
    items_.quickSort([this](int a, int b) {
        const Island& x = islands_[a];
        const Island& y = islands_[b];
        int cost_x = x.body_count + x.contacts;
        int cost_y = y.body_count + y.contacts;
        return cost_x != cost_y ? cost_x > cost_y : a < b;
    });

    info_ = &info;
    uint32_t count = uint32_t(items_.size()) + (shared_.size() > 0 ? 1 : 0);
    crew_.run(solve_item, this, count);
}

void IslandWorld::solve_item(void* self, uint32_t item, uint32_t slot) {
    auto& world = *static_cast<IslandWorld*>(self);
    if (int(item) < world.items_.size()) {
        world.solve_island(world.islands_[world.items_[int(item)]], slot);
        return;
    }
    for (int i = 0; i < world.shared_.size(); ++i)
        world.solve_island(world.islands_[world.shared_[i]], slot);
}

void IslandWorld::solve_island(const Island& island, uint32_t slot) {
    btCollisionObject** bodies =
        island.body_count > 0 ? &island_bodies_[island.first_body] : nullptr;
    btPersistentManifold** manifolds =
        island.manifold_count > 0 ? &island_manifolds_[island.first_manifold] : nullptr;
    btTypedConstraint** constraints =
        island.constraint_count > 0 ? &m_sortedConstraints[island.first_constraint] : nullptr;
    solvers_[int(slot)]->solveGroup(bodies, island.body_count, manifolds, island.manifold_count,
                                    constraints, island.constraint_count, *info_, getDebugDrawer(),
                                    getCollisionWorld()->getDispatcher());
}

} // namespace korvalin::physx
