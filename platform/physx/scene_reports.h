// Inside the physics layer: what a scene remembers between fetches to tell what changed in a step
// (which shape pairs touched, which constraints were broken, which bodies were awake), and how a
// fetch turns that into the reports of simulation_events.h.
//
// Owned by its scene; used on the thread that fetches, and by remove_actor on the main thread
// between steps. Memory through the collision library's allocator, which is the foundation's.
#pragma once

#include "platform/physx/pair_table.h"
#include "platform/physx/simulation_events.h"

#include <LinearMath/btAlignedObjectArray.h>
#include <LinearMath/btHashMap.h>

class btPersistentManifold;
class btTypedConstraint;

namespace korvalin::physx {

class Scene;

// Set on the contact points the layer knows the shapes of: their index fields then hold the two
// shapes' places among their actors' shapes.
constexpr int contact_point_flag_shapes_known = 1 << 12;

class SceneReports {
public:
    explicit SceneReports(Scene& scene) : scene_(scene) {}

    // After a step: works the reports out and hands them to callback.
    void deliver(SimulationEventCallback& callback);
    // The actor leaves the scene: its touching pairs are reported lost, deleted, at the next
    // fetch, and are forgotten now.
    void actor_removed(const RigidActor& actor);
    // The constraint leaves the scene: whether it was reported broken is forgotten, so that a
    // constraint made later at its address is reported when it breaks.
    void constraint_removed(btTypedConstraint* constraint) { broken_.remove(constraint); }

private:
    struct Touch {
        Shape* shape0;
        Shape* shape1;
        RigidActor* actor0;
        RigidActor* actor1;
        PairFlags flags; // the pair's flags when last seen
        uint64_t seen_fetch;
        uint64_t found_fetch;
    };
    struct ActorPairKey {
        const RigidActor* low;
        const RigidActor* high;
        ActorPairKey(const RigidActor* a, const RigidActor* b)
            : low(a < b ? a : b), high(a < b ? b : a) {}
        unsigned int getHash() const {
            uint64_t bits = reinterpret_cast<uintptr_t>(low) * 0x9E3779B97F4A7C15ull ^
                            reinterpret_cast<uintptr_t>(high);
            return unsigned(bits ^ (bits >> 32));
        }
        bool equals(const ActorPairKey& other) const {
            return low == other.low && high == other.high;
        }
    };
    // Touching shape pairs of one actor pair: before this fetch, and now (count_touches).
    struct TouchCounts {
        int before = 0;
        int now = 0;
    };
    struct Report {
        ContactPairHeader header;
        ContactPair pair;
        int first_point;
        bool trigger; // shape 0 is the trigger shape
    };

    void report_constraint_breaks(SimulationEventCallback& callback);
    void report_activation(SimulationEventCallback& callback);
    void gather(const btPersistentManifold& manifold);
    // Fills counts_ from touching_, after the gather and before the lost touches go.
    void count_touches();
    void touch(Shape& shape0, Shape& shape1, const btPersistentManifold& manifold,
               const int* points, int point_count);
    void add_report(const Touch& touch, PairFlags event, uint16_t pair_flags, uint16_t header_flags,
                    btAlignedObjectArray<Report>& into);
    void deliver_reports(SimulationEventCallback& callback);

    Scene& scene_;
    uint64_t fetch_ = 0;
    btHashMap<ShapePairKey, Touch> touching_;
    btHashMap<ActorPairKey, TouchCounts> counts_;
    btAlignedObjectArray<ShapePairKey> gone_; // touches lost in this fetch
    btAlignedObjectArray<Report> reports_;
    btAlignedObjectArray<Report> removed_; // waiting for the next fetch
    btAlignedObjectArray<ContactPairPoint> points_;
    btAlignedObjectArray<TriggerPair> triggers_;
    btAlignedObjectArray<btTypedConstraint*> broken_;
    // Scratch of each fetch, kept so that a scene with broken joints does not allocate at every
    // fetch.
    btAlignedObjectArray<btTypedConstraint*> still_broken_;
    btAlignedObjectArray<ConstraintInfo> break_infos_;
    btAlignedObjectArray<RigidActor*> woke_;
    btAlignedObjectArray<RigidActor*> slept_;
};

} // namespace korvalin::physx
