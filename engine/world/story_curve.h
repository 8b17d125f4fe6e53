// Stories and their curves: the layout of one story inside a level block, and the keyed curves
// that every channel of a story samples each frame.
//
// A story (little-endian, offsets from its start): u32 not read, u32 channel count c, u32 event
// track count e, u32 offset of the first event track, f32 start time, f32 end time, then c
// 68-byte StoryChannel records, then the curve keys (f32) the channels address. Event tracks are
// consecutive {u32 id, i32 cursor, u32 n, n f32 times in increasing order}.
//
// A `const StoryData*` is the story's address inside its level block; the level block check has
// bounded every channel's keys and every event track (and requires a key per curve and enough
// values per key for its interpolation), so the readers here trust it. Pure functions over
// caller memory: safe on any thread for distinct values. Nothing fails.
#pragma once

#include "foundation/types.h"

namespace korvalin {

enum StoryInterpolation : u32 {
    story_linear = 0,
    story_quaternion = 1,
    story_hermite = 2,
};

// How a curve continues before its first and after its last key.
enum StoryExtrapolation : u32 {
    story_hold = 0,
    story_extrapolate = 1,
    story_repeat = 2,
    story_repeat_offset = 3,
    story_ping_pong = 4,
};

// An in-tangent of this value makes the segment ending at its key a step.
constexpr f32 story_step_tangent = 3.4028235e38f;

struct StoryCurveDescription {
    u32 interpolation;
    u32 key_count;
    u32 values_per_key;
    u32 pre_mode;
    u32 post_mode;
};

// The floats each key of an interpolation needs after its time; 0 for interpolations that read
// nothing.
u32 story_values_needed(u32 interpolation);

// What a channel's curve gave last: value[0] for scalar curves, all four for quaternions. The
// cursor is the segment start found last time, so a steadily moving time costs a comparison or
// two.
struct StoryValue {
    f32 last_time;
    i32 cursor;
    f32 value[4];
};

// A curve: its description and its keys, key_count keys of 1 + values_per_key floats each.
struct StoryCurve {
    StoryCurveDescription description;
    const f32* keys;

    const f32* key(u32 index) const { return keys + u64(index) * (1 + description.values_per_key); }
    f32 time(u32 index) const { return key(index)[0]; }

    // Writes the value at x into out.
    void evaluate(f32 x, StoryValue& out) const;
    // Before the first or after the last key, by the pre or post mode.
    void evaluate_outside(f32 x, StoryValue& out) const;
    // Moves the cursor to the segment holding x.
    void seek(f32 x, StoryValue& out) const;
    // Inside the keys (n >= 2): the segment's blend at x.
    void interpolate(f32 x, StoryValue& out) const;
};

enum StoryChannelKind : u32 {
    story_node_channel = 0, // any other kind addresses a unit property
};

// Node channel numbers: 0-2 position, 3-5 scale, 6-8 angles about x, y, z, 9 a quaternion.
struct StoryChannel {
    u32 kind;
    u32 unit;    // position in the level's unit list
    u32 node;    // IdHash32; 0 is node 0
    u32 path[6]; // kind 0: path[0] is the channel number; else the property path
    u32 unused[2];
    StoryCurveDescription curve;
    u32 key_offset; // in floats from the end of the channel records
};
static_assert(sizeof(StoryChannel) == 68);

struct StoryEventTrack {
    u32 id;
    i32 cursor;
    u32 count;
    // count f32 times follow
    const f32* times() const { return reinterpret_cast<const f32*>(this + 1); }
    f32* times() { return reinterpret_cast<f32*>(this + 1); }
    u32 byte_size() const { return sizeof(StoryEventTrack) + 4 * count; }
};
static_assert(sizeof(StoryEventTrack) == 12);

class StoryData {
public:
    static constexpr u32 header_size = 24;

    static const StoryData* at(const void* bytes) { return static_cast<const StoryData*>(bytes); }

    u32 channel_count() const { return word(4); }
    u32 event_track_count() const { return word(8); }
    u32 event_offset() const { return word(12); }
    f32 start_time() const;
    f32 end_time() const;
    const StoryChannel* channels() const {
        return reinterpret_cast<const StoryChannel*>(bytes() + header_size);
    }
    StoryCurve curve(u32 channel) const;
    const StoryEventTrack* first_event_track() const {
        return reinterpret_cast<const StoryEventTrack*>(bytes() + event_offset());
    }
    // The bytes of all event tracks together.
    u32 event_bytes() const;

    StoryData() = delete;

private:
    const u8* bytes() const { return reinterpret_cast<const u8*>(this); }
    u32 word(u32 offset) const { return reinterpret_cast<const u32*>(bytes())[offset / 4]; }
};

// Samples every channel of story at time into values (one per channel).
void evaluate_story_curves(f32 time, const StoryData& story, StoryValue* values);

} // namespace korvalin
