// StateMachineResource: the loaded "state_machine" resource, the compiled definition of an
// animation state machine: its layers with their states and transitions, the events it knows, its
// variables with their defaults, its per-bone weight tables, its constraint targets, its table of
// pose constraints and the actor sets of its physics states. Every list is an array on the load
// allocator; names are stored as their precomputed ids.
//
// The stream is a recursive descent of u32 counts and their elements in the archive's byte order
// (the archive swaps each 32- and 64-bit word); the constraint table is bytes, never swapped, and
// its words are little-endian.
//
// load runs on the resource loader thread and unload when the resource system lets the resource
// go; a loaded resource is never written, so any number of machines on the main thread share it.
// Failure: the data is outside input. load checks it whole before it returns (counts against the
// bytes left, every index inside the array it names, at most 18 clips and 4 constraints a state,
// every program walked statically, every constraint record inside the table and of a known
// kind); a resource that fails is logged as "State machine <name> refused: <why>" and load gives
// null, so the type's default applies. Null too when no memory is left.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "resource/resource_type_of.h"

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

constexpr u32 state_machine_none = 0xFFFFFFFFu;
constexpr u32 state_machine_max_clips = 18;
constexpr u32 state_machine_max_constraints = 4;

enum StateKind : u32 {
    state_kind_clip = 0,
    state_kind_none = 1,
    state_kind_blend_set = 2,
    state_kind_driven_clip = 3,
    state_kind_physics = 4,
};

struct StateTransition {
    u32 event;
    u32 target;
    f32 blend_time;
    u32 mode;
    u32 sync_marker;
};

struct TimedEvent {
    f32 time;
    u32 event;
    u32 kind;
};

struct StateDefinition {
    explicit StateDefinition(Allocator& allocator)
        : animations(allocator), cumulative_weights(allocator), transitions(allocator),
          timed_events(allocator), program_words(allocator), weight_programs(allocator),
          constraints(allocator) {}

    u64 id = 0;
    u32 kind = state_kind_none;
    PodArray<u64> animations;
    PodArray<f32> cumulative_weights;
    u32 random_mode = 0;
    u8 loop = 0;
    u32 blend_mode = 0;
    PodArray<StateTransition> transitions;
    PodArray<TimedEvent> timed_events;
    u32 end_event = 0;
    f32 end_lead_time = 0.0f;
    PodArray<u32> program_words;
    PodArray<u32> weight_programs;
    u32 speed_program = 0;
    u32 root_mode = 0;
    u32 mask = state_machine_none;
    PodArray<u32> constraints;
    u32 time_variable = 0;
    u32 layer_suppression_mask = 0;
    u32 actor_set = state_machine_none;
};

struct LayerDefinition {
    explicit LayerDefinition(Allocator& allocator) : states(allocator) {}

    Array<StateDefinition> states;
    u32 initial_state = state_machine_none;
};

struct ActorSet {
    explicit ActorSet(Allocator& allocator)
        : dynamic_actors(allocator), kinematic_actors(allocator) {}

    PodArray<u32> dynamic_actors;   // created non-kinematic
    PodArray<u32> kinematic_actors; // created kinematic
};

class StateMachineResource {
public:
    explicit StateMachineResource(Allocator& allocator);

    // The type's callbacks (resource/resource_manager.h).
    static void* load(void* user, const u64* name, InputArchive& archive, Allocator& allocator,
                      RenderResourceContext* context, const EntryProperties* properties);
    static void unload(void* user, void* data, Allocator& allocator,
                       RenderResourceContext* context);

    // Reads and checks the stream; null when the archive holds a whole, consistent resource, else
    // what is wrong with it. On failure the lists hold what was read so far.
    const char* read(InputArchive& archive);
    // Null when the read lists are consistent, else what is wrong.
    const char* check() const;

    // Whether the event-id list holds the id; an empty list holds every id.
    bool has_event(u32 event) const;

    Array<LayerDefinition> layers;
    PodArray<u32> event_ids; // sorted ascending
    PodArray<u32> variable_names;
    PodArray<f32> variable_defaults; // its count is the machine's variable count
    Array<PodArray<f32>> weight_tables;
    PodArray<u32> constraint_target_names;
    PodArray<Vector3> constraint_target_positions;
    PodArray<u8> constraint_table;
    Array<ActorSet> actor_sets;
};

template <> struct ResourceTypeOf<StateMachineResource> {
    static constexpr const char* name = "state_machine";
};

} // namespace korvalin
