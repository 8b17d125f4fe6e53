// Storyteller: the stories playing in one world. A story moves nodes of a level's units and
// animates properties of their lights, cameras and mesh materials along its curves, and fires its
// event tracks; each playing story is an entry with its own time, speed, loop mode and range,
// curve cursors and event cursors.
//
// Owned by its World, which makes it with its allocator and destroys it with every entry. The
// story bytes belong to the level resource, which outlives the level that plays them; a level's
// entries are stopped when the level goes (stop_owner). Units are held by reference, so a story
// whose unit died skips it. Main thread only.
//
// Failure: an id no entry has is ignored (is_playing false, time and length 0). A play without
// memory for the entry's buffers gives an id that no entry has.
//
// Event callbacks may call back into the storyteller: a story stopped meanwhile (its own or
// another, also through stop_owner) is gone at once for every operation, but its memory is kept
// until update ends, so the update never walks freed entries; a story played meanwhile starts
// being updated on the next update.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/math/matrix.h"
#include "foundation/text/id_hash.h"
#include "world/story_curve.h"

namespace korvalin {

class Level;
class LevelResource;
class Unit;

enum StoryLoopMode : u32 {
    story_loop_none = 0,
    story_loop = 1,
    story_loop_ping_pong = 2,
};

// Called when an event of its track is passed, with its 56 bytes of data.
using StoryEventFunction = void (*)(void* data);
struct StoryEventCallback {
    StoryEventFunction function = nullptr;
    alignas(8) u8 data[56] = {};
};

struct StoryEntry {
    u32 id;
    Level* owner;
    const StoryData* story;
    f32 previous_time;
    f32 time;
    f32 speed;
    u32 loop_mode;
    f32 loop_start;
    f32 loop_end;
    Matrix4x4 pose; // the level's pose when the story started
    u32 unit_count;
    u32 event_track_count;
    u32* units;         // UnitReference of each unit of the level; invalid where there is none
    StoryValue* values; // one per channel
    u8* events;         // the story's event tracks, copied so their cursors are this entry's
    StoryEventCallback* callbacks; // one per event track
    bool stopped; // by an event callback during update; removed when the update ends
};

class Storyteller {
public:
    explicit Storyteller(Allocator& allocator);
    virtual ~Storyteller();
    Storyteller(const Storyteller&) = delete;
    Storyteller& operator=(const Storyteller&) = delete;

    // units: unit_count slots, the level's unit at each index or null.
    u32 play(Level* owner, const StoryData* story, const Matrix4x4& pose, u32 unit_count,
             Unit* const* units);
    // Moves the last entry into the stopped one's place.
    void stop(u32 id);
    void stop_owner(const Level* owner);
    f32 time(u32 id) const;
    // Also seeks the event cursors to t.
    void set_time(u32 id, f32 t);
    void set_speed(u32 id, f32 speed);
    bool is_playing(u32 id) const;
    void set_loop_mode(u32 id, u32 mode);
    void set_loop_range(u32 id, f32 start, f32 end);
    // End minus start time of the story, whatever the loop range.
    f32 length(u32 id) const;
    // Moves every story's time on by dt times its speed, wrapping or turning by its loop mode.
    void advance(f32 dt);
    // Samples every story's curves at its time, applies them to its units and fires at most one
    // event per track.
    void update();
    void set_event_callback(u32 id, u32 track_id, const StoryEventCallback& callback);

    u32 entry_count() const { return entries_.size(); }
    const StoryEntry& entry(u32 index) const { return entries_[index]; }

private:
    StoryEntry* find(u32 id);
    const StoryEntry* find(u32 id) const;
    // Removes the entry, or while update runs only marks it stopped.
    void remove(u32 index);
    void remove_stopped();
    void seek_events(StoryEntry& entry, f32 t);
    void apply_channels(StoryEntry& entry);
    // Applies the run of node channels from first that share its unit and node; returns the
    // index past the run.
    u32 apply_node_channels(StoryEntry& entry, Unit& unit, u32 first, u32 end);
    // By index: a callback may grow the entry array, which moves its entries.
    void fire_events(u32 index);

    u32 next_id_ = 0;
    u32 updating_ = 0; // nesting depth of update
    Array<StoryEntry> entries_;
    Allocator* allocator_;
};

// What a level shows the storyteller: the block it was placed from, the pose it was placed at
// and its units by index (null for a unit that is dead or gone).
struct StoryLevel {
    Level* owner;
    const LevelResource* resource;
    Matrix4x4 pose;
    u32 unit_count;
    Unit* const* units;
};

// Plays the level's story of that name into id. False, touching nothing, when the level has no
// such story.
bool play_level_story(Storyteller& storyteller, const StoryLevel& level, IdHash32 name, u32& id);

} // namespace korvalin
