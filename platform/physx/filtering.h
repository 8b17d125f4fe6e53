// Pair filtering: how a scene decides, for two shapes whose bounds meet, whether they touch and
// what the touch reports. Each shape carries four words of simulation filter data; the scene's
// filter shader reads the two shapes' words and attributes and answers filter flags (keep,
// suppress, kill, or ask the filter callback) and pair flags (resolve contacts, notifications,
// swept integration). The answer is asked once per new pair and kept while the pair lasts, or
// until either shape changes its filter data or flags.
//
// The shader may run on a dispatcher thread during a step and must read only its arguments and
// its constant block; the callback is called on the stepping thread.
#pragma once

#include <cstdint>

namespace korvalin::physx {

class RigidActor;
class Shape;

// Filter words of a shape or a query.
struct FilterData {
    uint32_t word0 = 0, word1 = 0, word2 = 0, word3 = 0;
};

// The kind of a shape's actor and two facts about the shape.
using FilterObjectAttributes = uint32_t;
constexpr FilterObjectAttributes filter_object_rigid_static = 0;
constexpr FilterObjectAttributes filter_object_rigid_dynamic = 1;
constexpr FilterObjectAttributes filter_object_kinematic = 16;
constexpr FilterObjectAttributes filter_object_trigger = 32;

using FilterFlags = uint16_t;
constexpr FilterFlags filter_flag_kill = 1;
constexpr FilterFlags filter_flag_suppress = 2;
constexpr FilterFlags filter_flag_callback = 4;

using PairFlags = uint16_t;
constexpr PairFlags pair_flag_resolve_contacts = 1;
constexpr PairFlags pair_flag_notify_touch_found = 4;
constexpr PairFlags pair_flag_notify_touch_persists = 8;
constexpr PairFlags pair_flag_notify_touch_lost = 16;
constexpr PairFlags pair_flag_notify_contact_points = 256;
constexpr PairFlags pair_flag_swept_integration_linear = 512;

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

// Asked about the pairs the filter shader hands on (filter_flag_callback). pair_found answers
// the pair's filter flags and may change its pair flags; pair_lost is told when such a pair ends
// (object_removed: because a shape or actor left the scene or changed its filtering).
class SimulationFilterCallback {
public:
    virtual ~SimulationFilterCallback() = default;
    virtual FilterFlags pair_found(uint32_t pair_id, FilterObjectAttributes attributes0,
                                   FilterData data0, const RigidActor* actor0, const Shape* shape0,
                                   FilterObjectAttributes attributes1, FilterData data1,
                                   const RigidActor* actor1, const Shape* shape1,
                                   PairFlags& pair_flags) = 0;
    virtual void pair_lost(uint32_t pair_id, FilterObjectAttributes attributes0, FilterData data0,
                           FilterObjectAttributes attributes1, FilterData data1,
                           bool object_removed) = 0;
};

} // namespace korvalin::physx
