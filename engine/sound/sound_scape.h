// SoundScape: the ambient sound sources of one world. Scripts add sources one at a time and
// levels add theirs as a group; sources within range of the listener take turns to play their
// event, at most three sounds per event, each after a random wait, and a sound stops when its
// source leaves its range or is disabled or removed. A sound is placed at the shape's point
// closest to the listener (following the listener while it plays), at random in the shape, at
// random around the listener, or without a position.
//
// Owned by its world's OrvellaWorld, which exists only while the world is not muted; the sounds
// play through that world. Main thread only. Indices and handles the scape did not give, or gave
// and took back, are ignored: nothing changes. Nothing plays before the first listener position.
// A full sound system (no source or event left) plays nothing for that turn; the scape tries
// again after the event's wait.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/running_clock.h"

namespace korvalin {

class OrvellaWorld;

enum SoundScapeSourceState : u32 {
    sound_scape_source_enabled = 0,
    // Any state but enabled starts nothing; disabled also stops what plays.
    sound_scape_source_disabled = 2,
};

enum SoundScapeShape : u32 {
    sound_scape_sphere = 0,
    sound_scape_box = 1,
};

enum SoundScapePositioning : u32 {
    sound_scape_closest_to_listener = 0,
    sound_scape_random_in_shape = 1,
    sound_scape_random_around_listener = 2,
    sound_scape_not_positioned = 3,
};

// A source as levels store it (108 bytes, little-endian) and scripts describe it.
struct SoundScapeDescription {
    u32 event;        // IdHash32 of the event name
    Matrix4x4 pose;   // rows 0 to 2 the shape's axes, row 3 its centre
    u32 shape;        // SoundScapeShape
    f32 extents[3];   // a sphere's radius in [0]; a box's half extents along its axes
    f32 range;        // plays while the listener is at most this far from the shape
    u32 positioning;  // SoundScapePositioning
    f32 min_distance; // around the listener, and from it when inside the shape
    f32 max_distance;
    f32 min_wait; // seconds between two starts of the same event
    f32 max_wait;
};
static_assert(sizeof(SoundScapeDescription) == 108);

struct SoundScapeSource {
    SoundScapeDescription description;
    u32 state;     // SoundScapeSourceState, or whatever a level's flow set
    u32 group;     // its event's SoundScapeGroup
    u32 next_free; // the free list's link; one of the in-use marks while in use
};

// The sounds one event plays: at most three at a time, each on a kept source of the world.
struct SoundScapeGroup {
    static constexpr u32 max_playing = 3;
    struct Slot {
        u32 source; // the scape source it plays for
        u32 playing_event;
        u32 kept_source; // the OrvellaWorld's source the sound plays on
    };
    u32 event;
    u32 count;
    Slot slots[max_playing];
    f64 next_play_time; // on the scape's clock
};

struct SoundScapeLevelGroup {
    u32 first;
    u32 count;
    u32 next_free; // the free list's link; in_use while the level holds it
};

class SoundScape {
public:
    static constexpr u32 sources_per_update = 128;

    explicit SoundScape(OrvellaWorld* world);
    // Frees the scape's records only: the OrvellaWorld ends the sounds with its sound space.
    virtual ~SoundScape();
    SoundScape(const SoundScape&) = delete;
    SoundScape& operator=(const SoundScape&) = delete;

    // The new source's index, enabled; no_index when the array cannot grow.
    virtual u32 add_source(const SoundScapeDescription& description);
    // Stops its sound. Only a source add_source gave: a level's sources go with their group.
    virtual void remove_source(u32 index);
    // Source i of a level group takes state (SoundScapeSourceState).
    virtual void set_level_source_state(u32 group, u32 i, u32 state);
    virtual void set_source_state(u32 index, u32 state);
    // One position serves every listener.
    virtual void set_listener_position(u32 listener, const Vector3& position);
    // sources: a u32 count, then that many 108-byte descriptions, placed by pose (description x
    // pose); flags: one byte per source, nonzero for enabled (null: all enabled). Returns the
    // group's handle; no_index when the array cannot grow.
    virtual u32 add_level_group(const Matrix4x4& pose, const u8* sources, const u8* flags);
    // Stops the group's sounds and frees its sources.
    virtual void remove_level_group(u32 group);
    // Sources play for the single listener position whatever the mask.
    virtual void listener_mask(u32 mask);
    // Considers the next 128 sources in turn, then ends, follows and starts sounds.
    virtual void update(f32 dt);

    OrvellaWorld* world;
    ProxyAllocator allocator;
    RunningClock clock;   // the sum of the update steps; tests start it where a long run leaves it
    u32 random_state = 0; // the generator of the waits and placements; tests seed it
    bool has_listener = false;
    Vector3 listener{0.0f, 0.0f, 0.0f};
    Array<SoundScapeSource> sources;
    u32 source_free_head;
    Array<SoundScapeGroup> groups;
    u32 cursor = 0;
    Array<SoundScapeLevelGroup> level_groups;
    u32 level_group_free_head;

private:
    f32 draw();
    u32 group_of(u32 event);
    bool in_use(u32 index) const;
    f32 distance(const SoundScapeDescription& description) const;
    void consider(u32 index);
    void start(u32 index, SoundScapeGroup& group);
    void place(SoundScapeGroup::Slot& slot, u32 index);
    void end(SoundScapeGroup& group, u32 slot);
    void update_group(SoundScapeGroup& group);
    void purge();
    void take_trailing_free_sources();
};

} // namespace korvalin
