// OrvellaProject: the compiled sound project (an "orvella_master" resource), read in place.
// It holds everything but the audio: buses, distance curves, the graph of sound nodes, events,
// environments (reverb settings) and parameter bindings. All numbers are little-endian, offsets
// are bytes, names are IdHash32 and sounds 64-bit ids.
//
// The data comes from outside: validate_orvella_project checks every offset, count, index and
// link the sound system follows before it reads anything else, so that the accessors below can
// trust it. Offsets are multiples of 4. The records are read where they lie; the sound system
// writes one field of the data (a random node's previous choice).
//
// Pure functions over the data; any thread, as long as nobody writes the same data.
#pragma once

#include "foundation/types.h"
#include "platform/xaudio2/reverb.h"
#include "resource/resource_type_of.h"

#include <cstring>

namespace korvalin {

class Allocator;

constexpr u32 no_index = 0xFFFFFFFFu;
// Marks a time or distance that is not set.
constexpr f32 largest_float = 3.4028234663852886e38f;

// The header at the start of the data: where each section starts.
struct OrvellaProject {
    u32 unused;
    u32 bus_section;
    u32 curve_section;
    u32 node_section;
    u32 event_section;
    u32 environment_section;
    u32 binding_section;
};

struct OrvellaBus {
    u32 name;
    f32 volume;      // dB
    f32 pitch;       // cents
    f32 reverb_send; // dB
    u32 parent;      // an index >= the bus count: none
};

struct DistanceCurve {
    u32 key_count;
    u32 key_offset; // from the start of the curve section
};

struct CurveKey {
    f32 position;
    f32 value;
};

enum class NodeKind : u32 { sound = 0, random = 1, silence = 2, switch_case = 3, sustain = 4 };

struct SoundNode {
    u32 kind;
    u32 unused;
    u32 loop;
    u32 unused_2;
    u32 sound_id_halves[2]; // a u64 that may lie on any 4-byte boundary
    f32 min_volume;
    f32 max_volume;
    f32 min_pitch;
    f32 max_pitch;
    f32 reverb_send;
    u32 curve;
    f32 range;
    f32 spread;
    f32 directionality; // 3D amount
    f32 centre;
    u32 bus;
    u32 first_binding; // no_index: none

    u64 sound_id() const { return u64(sound_id_halves[0]) | u64(sound_id_halves[1]) << 32; }
};

struct RandomChild {
    u32 node;
    f32 weight;
};

struct RandomNode {
    u32 kind;
    u32 unused;
    u32 child_count;
    u32 mode; // 1: never repeat the previous choice
    f32 weight_sum;
    u32 previous; // written by the sound system

    RandomChild* children() { return reinterpret_cast<RandomChild*>(this + 1); }
    const RandomChild* children() const { return reinterpret_cast<const RandomChild*>(this + 1); }
};

struct SilenceNode {
    u32 kind;
    u32 unused;
    f32 duration;
};

struct SwitchCase {
    u32 node;
    u32 condition_set; // from the start of the condition area; no_index: the default case
};

enum class ConditionOperator : u32 { equal, not_equal, less, less_equal, greater, greater_equal };

struct SwitchCondition {
    u32 parameter;
    u32 op;
    u32 unused;
    f32 value;
};

// The condition area follows the cases: a condition set is {u32 group count, group offsets}, a
// group {u32 condition count, SwitchConditions}, all offsets from the start of the area.
struct SwitchNode {
    u32 kind;
    u32 unused;
    u32 case_count;

    const SwitchCase* cases() const { return reinterpret_cast<const SwitchCase*>(this + 1); }
    const u8* condition_area() const { return reinterpret_cast<const u8*>(cases() + case_count); }
};

struct SustainNode {
    u32 kind;
    u32 unused;
    u32 start_node; // no_index: none
    u32 loop_node;
    u32 end_node; // no_index: none
    f32 start_threshold;
    f32 start_fade_delay;
    f32 start_fade_time;
    f32 loop_fade_in;
    f32 loop_threshold;
    f32 loop_fade_delay;
    f32 loop_fade_time;
    f32 release_delay;
    f32 release_time;
    f32 end_fade_in;
};

struct NamedOffset {
    u32 name;
    u32 offset;
};

enum class ActionKind : u32 { play = 0, stop = 1, release = 2, pause = 3, resume = 4 };

struct EventAction {
    u32 kind;
    f32 delay;
    u32 node;
    u32 follow_or_fade; // play: follow the source (u32); pause and resume: fade time (f32)
    u32 stop_with_source;

    f32 fade_time() const {
        f32 seconds;
        std::memcpy(&seconds, &follow_or_fade, sizeof seconds);
        return seconds;
    }
};

constexpr f32 no_max_distance = 3.4028235e38f;

struct EventRecord {
    u32 max_instances;
    u32 steal_mode; // 0 oldest, 1 farthest, other values never steal
    f32 max_distance;
    u32 action_count;

    const u32* action_offsets() const { return reinterpret_cast<const u32*>(this + 1); }
    const EventAction* action(u32 i) const {
        return reinterpret_cast<const EventAction*>(reinterpret_cast<const u8*>(this) +
                                                    action_offsets()[i]);
    }
};

using Environment = xaudio2::ReverbI3DL2Parameters;

struct ParameterBinding {
    u32 next; // no_index: the end of the chain
    u32 parameter;
    u32 target; // IdHash32 of "volume", "volume_percent" or "pitch"
    f32 input_range;
    u32 key_count;
    u32 key_offset; // from the start of the binding section
    u8 uses_distance;
    u8 padding[3];
};

static_assert(sizeof(OrvellaBus) == 20 && sizeof(SoundNode) == 72 && sizeof(RandomNode) == 24 &&
              sizeof(SustainNode) == 60 && sizeof(SwitchCondition) == 16 &&
              sizeof(EventRecord) == 16 && sizeof(EventAction) == 20 && sizeof(Environment) == 52 &&
              sizeof(ParameterBinding) == 28);

// The six sections of a validated project.
struct ProjectSections {
    explicit ProjectSections(OrvellaProject* project);

    u32 bus_count() const { return count(buses); }
    const OrvellaBus& bus(u32 index) const { return record<OrvellaBus>(buses, index); }
    // The bus's index, or the bus count when the project has no such bus.
    u32 find_bus(u32 name) const;

    u32 curve_count() const { return count(curves); }
    const DistanceCurve& curve(u32 index) const { return record<DistanceCurve>(curves, index); }
    const CurveKey* curve_keys(const DistanceCurve& curve) const {
        return reinterpret_cast<const CurveKey*>(curves + curve.key_offset);
    }

    u32 node_count() const { return count(nodes); }
    NodeKind node_kind(u32 index) const { return NodeKind(*node_at(index)); }
    // The node's record; its first u32 is its kind.
    u32* node_at(u32 index) const {
        return reinterpret_cast<u32*>(nodes + record<u32>(nodes, index));
    }
    template <class Node> Node& node(u32 index) const {
        return *reinterpret_cast<Node*>(node_at(index));
    }

    // Null when the project has no such event or environment.
    const EventRecord* find_event(u32 name) const;
    const Environment* find_environment(u32 name) const;

    const ParameterBinding& binding(u32 index) const {
        return *reinterpret_cast<const ParameterBinding*>(bindings + 28 * index);
    }
    const CurveKey* binding_keys(const ParameterBinding& binding) const {
        return reinterpret_cast<const CurveKey*>(bindings + binding.key_offset);
    }

    u8* buses;
    u8* curves;
    u8* nodes;
    u8* events;
    u8* environments;
    u8* bindings;

private:
    static u32 count(const u8* section) { return *reinterpret_cast<const u32*>(section); }
    // Record index of a section whose count is followed by fixed-size records.
    template <class T> static T& record(u8* section, u32 index) {
        return reinterpret_cast<T*>(section + 4)[index];
    }
};

// What the validation found: ok, or the first fault in words ("event 3 ...").
struct ProjectCheck {
    bool ok = false;
    char message[160] = {};
};

// Checks everything the sound system follows: the header and the six sections inside the data,
// events and environments in ascending order of their names, every node inside the data with a
// known kind and its whole record, every action of a known kind, node, curve, bus and binding
// indices in range, curves with at least one key, parents before their children, binding chains
// that end, and no cycle through random or sustain nodes (which are resolved at once, unlike
// switches). The data must be 4-byte aligned. The walks take their temporary tables from
// scratch.
ProjectCheck validate_orvella_project(const void* data, u64 size, Allocator& scratch);

template <> struct ResourceTypeOf<OrvellaProject> {
    static constexpr const char* name = "orvella_master";
};

} // namespace korvalin
