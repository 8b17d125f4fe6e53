// Parameters of playing events and what they steer: the pool of named values that scripts set on
// a playing event, the evaluation list built from one event's values, key curves, the parameter
// bindings that turn values into decibels and cents, and the choices of switch and random nodes.
//
// The pool is embedded in the sound system; a playing event heads one list of entries through
// it, newest first. Values are 32 bits: a float, or a name's IdHash32 stored as raw bits, and are
// compared as floats (any comparison with a NaN counts as equal, so a NaN never marks a change).
//
// Random choices draw from the caller's linear congruential state (x = x * 1664525 + 1013904223,
// scaled by 2^-32), so the same state gives the same choices. Everything here runs on the main
// thread with the sound system; nothing allocates.
#pragma once

#include "foundation/types.h"
#include "sound/orvella_project.h"

namespace korvalin {

struct ParameterEntry {
    u32 name = 0;
    u32 value = 0; // a float's bits, or a name's IdHash32
    u32 next = 0;
};

struct ParameterPool {
    static constexpr u32 capacity = 1024;

    // Sets name to the value's bits in the list at head (a new entry starts at 0 and goes to the
    // front). Returns true when the value differs from the stored one as floats; false when it
    // does not, or when every entry is in use (logged, nothing changes).
    bool set(u32& head, u32 name, u32 bits);

    u32 used = 0; // entries ever taken: the next never-used one
    u32 free_head = no_index;
    ParameterEntry entries[capacity];
};

// The values one evaluation sees, in list order.
struct EvaluationList {
    static constexpr u32 capacity = 16;
    struct Pair {
        u32 name;
        u32 value;
    };

    u32 count = 0;
    Pair pairs[capacity];
};

// The event's values from the front of its list; with_distance puts {"distance", distance}
// first (switch conditions, and binding chains that use it). Entries beyond the capacity are
// not seen.
EvaluationList make_evaluation_list(const ParameterPool& pool, u32 head, bool with_distance,
                                    f32 distance);

// The IdHash32 of "distance", the parameter the system adds.
u32 distance_parameter();

// Catmull-Rom through keys sorted by position (count >= 1), held flat beyond the ends; the
// tangents are not scaled by the segment widths.
f32 evaluate_curve(const CurveKey* keys, u32 count, f32 x);

struct BindingResult {
    f32 db = 0.0f;
    f32 cents = 0.0f;
};

// Walks the chain from first (no_index: none) and adds each bound parameter's curve value to
// its target: "volume" in dB, "volume_percent" as a level change in percent, "pitch" in cents.
// A binding whose parameter the list lacks adds nothing; so does any other target.
BindingResult apply_bindings(const ProjectSections& project, u32 first, const EvaluationList& list);

// The next draw of the state, in [0, 1).
f64 next_random(u32& state);

// One draw picks among the cases that hold (a conditional case that holds always replaces the
// defaults); no_index when none holds and there is no default.
u32 choose_switch(u32& random_state, const SwitchNode& node, const EvaluationList& list);

// A child by weight (mode 1 never repeats the previous choice), remembered in the node; no_index
// for a node without children.
u32 choose_weighted(u32& random_state, RandomNode& node);

} // namespace korvalin
