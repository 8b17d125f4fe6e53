/*
 * Runs the stories playing in a world: advance moves each entry's time, and update then samples
 * its curves, writes the results to its units' nodes and properties, and fires passed events. An
 * entry keeps its unit handles, curve values, event tracks and callbacks in one allocated block,
 * freed through its units pointer. Callbacks may play or stop stories in mid-update, so while
 * updating_ is not 0 a stopped entry is only marked and keeps its index; the outermost update
 * removes it at its end.
 */
#include "world/storyteller.h"

#include "foundation/math/math_values.h"
#include "script/unit_reference.h"
#include "world/level_resource.h"
#include "world/unit.h"
#include "world/world.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr f32 smallest_scale = 1e-6f;

enum NodeChannel : u32 {
    channel_position_x = 0,
    channel_scale_x = 3,
    channel_angle_x = 6,
    channel_quaternion = 9,
};

Matrix3x3 multiply3(const Matrix3x3& a, const Matrix3x3& b) {
    Matrix3x3 r;
    for (u32 i = 0; i < 3; ++i)
        for (u32 j = 0; j < 3; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

// Rx, then Ry about the turned y axis, then Rz about the turned z axis: in row vectors the same
// as Rz Ry Rx. An angle of 0 (or too small a turn) is skipped.
Matrix3x3 euler_rotation(const f32 angles[3]) {
    Matrix3x3 r = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (u32 k = 0; k < 3; ++k) {
        if (angles[k] == 0.0f)
            continue;
        f32 s = std::sin(angles[k] * 0.5f);
        Quaternion q{r.m[k][0] * s, r.m[k][1] * s, r.m[k][2] * s, std::cos(angles[k] * 0.5f)};
        if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 1e-5f)
            r = multiply3(r, Matrix3x3::from_quaternion(q));
    }
    return r;
}

// A zero scale would flatten the node and leave its matrix without an inverse, so 0 and NaN become
// a tiny scale. Negative values pass unchanged.
f32 scale_value(f32 value) {
    return value == 0.0f || std::isnan(value) ? smallest_scale : value;
}

bool moving_forward(const StoryEntry& entry) {
    return entry.speed > 0.0f;
}

// Tracks differ in length, so each is found from the size of the one before. The count is read
// after f to step on, so f must not change it.
template <class F> void each_event_track(StoryEntry& entry, F&& f) {
    u8* at = entry.events;
    for (u32 i = 0; i < entry.event_track_count; ++i) {
        auto* track = reinterpret_cast<StoryEventTrack*>(at);
        f(i, *track);
        at += track->byte_size();
    }
}

} // namespace

Storyteller::Storyteller(Allocator& allocator) : entries_(allocator), allocator_(&allocator) {}

Storyteller::~Storyteller() {
    for (StoryEntry& entry : entries_)
        allocator_->deallocate(entry.units);
}

// Gives a fresh id even when memory runs out. The entry starts at time 0, whatever the story's
// start time, at speed 1 and without looping.
u32 Storyteller::play(Level* owner, const StoryData* story, const Matrix4x4& pose, u32 unit_count,
                      Unit* const* units) {
    u32 id = next_id_++;
    u32 channels = story->channel_count();
    u32 tracks = story->event_track_count();
    u32 event_bytes = story->event_bytes();
    // One block holds the four buffers: units, values, event copy and callbacks.
    u64 units_bytes = 4 * u64(unit_count);
    u64 values_bytes = sizeof(StoryValue) * u64(channels);
    // Callbacks need 8-byte alignment, the buffers before them 4. With 3 units, 2 channels and 16
    // event bytes, 12 + 48 + 16 = 76 is rounded up to 80.
    u64 callbacks_at = (units_bytes + values_bytes + event_bytes + 7) & ~u64(7);
    u64 total = callbacks_at + sizeof(StoryEventCallback) * u64(tracks);
    u8* block = static_cast<u8*>(allocator_->allocate(total ? total : 1, 8).pointer);
    if (!block)
        return id;
    StoryEntry entry{};
    entry.id = id;
    entry.owner = owner;
    entry.story = story;
    entry.speed = 1.0f;
    entry.loop_mode = story_loop_none;
    entry.loop_start = story->start_time();
    entry.loop_end = story->end_time();
    entry.pose = pose;
    entry.unit_count = unit_count;
    entry.event_track_count = tracks;
    entry.units = reinterpret_cast<u32*>(block);
    entry.values = reinterpret_cast<StoryValue*>(block + units_bytes);
    entry.events = block + units_bytes + values_bytes;
    entry.callbacks = reinterpret_cast<StoryEventCallback*>(block + callbacks_at);
    for (u32 i = 0; i < unit_count; ++i)
        entry.units[i] = units[i] ? units[i]->reference_handle() : UnitReference::invalid();
    std::memset(entry.values, 0, values_bytes);
    // The tracks bring their starting cursors from the story bytes. Playing writes only to this
    // copy, so two entries of one story do not disturb each other.
    std::memcpy(entry.events, story->first_event_track(), event_bytes);
    for (u32 i = 0; i < tracks; ++i)
        new (entry.callbacks + i) StoryEventCallback();
    u32 before = entries_.size();
    entries_.push_back(entry);
    if (entries_.size() == before)
        allocator_->deallocate(block);
    return id;
}

StoryEntry* Storyteller::find(u32 id) {
    for (StoryEntry& entry : entries_)
        if (entry.id == id && !entry.stopped)
            return &entry;
    return nullptr;
}

const StoryEntry* Storyteller::find(u32 id) const {
    return const_cast<Storyteller*>(this)->find(id);
}

// The last entry fills the gap, so order is not kept and a loop by index must look at the same
// slot again. During an update nothing moves, because update and fire_events hold on to indices.
void Storyteller::remove(u32 index) {
    if (updating_) {
        entries_[index].stopped = true;
        return;
    }
    allocator_->deallocate(entries_[index].units);
    entries_[index] = entries_.back();
    entries_.pop_back();
}

void Storyteller::stop(u32 id) {
    if (StoryEntry* entry = find(id))
        remove(u32(entry - entries_.begin()));
}

void Storyteller::stop_owner(const Level* owner) {
    for (u32 i = 0; i < entries_.size();) {
        if (entries_[i].owner != owner || entries_[i].stopped) {
            ++i;
            continue;
        }
        remove(i);
        if (updating_)
            ++i; // only marked; otherwise the last entry moved into this slot
    }
}

// Needs updating_ at 0: otherwise remove would only mark the entry again and this loop would never
// end.
void Storyteller::remove_stopped() {
    for (u32 i = 0; i < entries_.size();) {
        if (entries_[i].stopped)
            remove(i);
        else
            ++i;
    }
}

f32 Storyteller::time(u32 id) const {
    const StoryEntry* entry = find(id);
    return entry ? entry->time : 0.0f;
}

// The seek takes its direction from the current speed, so when both change, set the speed first.
// At speed 0 the event cursors stay where they are.
void Storyteller::set_time(u32 id, f32 t) {
    StoryEntry* entry = find(id);
    if (!entry)
        return;
    entry->previous_time = entry->time;
    entry->time = t;
    seek_events(*entry, t);
}

void Storyteller::set_speed(u32 id, f32 speed) {
    if (StoryEntry* entry = find(id))
        entry->speed = speed;
}

bool Storyteller::is_playing(u32 id) const {
    return find(id) != nullptr;
}

void Storyteller::set_loop_mode(u32 id, u32 mode) {
    if (StoryEntry* entry = find(id))
        entry->loop_mode = mode;
}

void Storyteller::set_loop_range(u32 id, f32 start, f32 end) {
    if (StoryEntry* entry = find(id)) {
        entry->loop_start = start;
        entry->loop_end = end;
    }
}

f32 Storyteller::length(u32 id) const {
    const StoryEntry* entry = find(id);
    return entry ? entry->story->end_time() - entry->story->start_time() : 0.0f;
}

// Puts each cursor on the next event in the direction of play. With events at 1, 2, 3 and t = 2.5,
// forward gives index 2 and backward index 1; an event exactly at t is still to come either way.
// With no event left the cursor becomes count or -1, which fire_events skips.
void Storyteller::seek_events(StoryEntry& entry, f32 t) {
    if (entry.speed == 0.0f)
        return;
    each_event_track(entry, [&](u32, StoryEventTrack& track) {
        const f32* times = track.times();
        i32 n = i32(track.count);
        if (moving_forward(entry)) {
            i32 i = 0;
            while (i < n && times[i] < t)
                ++i;
            track.cursor = i;
        } else {
            i32 i = n - 1;
            while (i >= 0 && times[i] > t)
                --i;
            track.cursor = i;
        }
    });
}

void Storyteller::advance(f32 dt) {
    for (StoryEntry& entry : entries_) {
        entry.previous_time = entry.time;
        entry.time += dt * entry.speed;
        if (entry.loop_mode == story_loop) {
            if (entry.time > entry.loop_end) {
                // The overshoot is dropped: with a range of 1 to 5, a time of 5.1 becomes 1. The
                // cursors must go back with the time for events to fire again.
                entry.time = entry.loop_start;
                seek_events(entry, entry.loop_start);
            }
        } else if (entry.loop_mode == story_loop_ping_pong) {
            // The lower turning point is time 0, whatever the loop start.
            if ((entry.time > entry.loop_end && entry.speed > 0.0f) ||
                (entry.time < 0.0f && entry.speed < 0.0f)) {
                // The test above includes the speed's sign, so a time still past the end does not
                // turn the story twice: with the end at 5, stepping back from 5.2 to 5.1 keeps the
                // speed negative.
                entry.speed = -entry.speed;
                // A cursor that ran off either end returns to the nearest event, so that event can
                // fire on the way back.
                each_event_track(entry, [](u32, StoryEventTrack& track) {
                    if (track.cursor == -1)
                        track.cursor = 0;
                    else if (track.cursor == i32(track.count))
                        track.cursor = i32(track.count) - 1;
                });
            }
        }
    }
}

void Storyteller::update() {
    ++updating_;
    // Taken once, so stories played by callbacks wait for the next update. Nothing is removed
    // before the loop ends, so every index below it stays valid.
    u32 count = entries_.size();
    for (u32 i = 0; i < count; ++i) {
        StoryEntry& entry = entries_[i];
        if (entry.stopped)
            continue;
        evaluate_story_curves(entry.time, *entry.story, entry.values);
        apply_channels(entry);
        // Comes last: a callback may grow the array, after which the entry reference is no longer
        // valid.
        fire_events(i);
    }
    if (--updating_ == 0)
        remove_stopped();
}

// Neighbouring channels of one unit form a run, so the unit is looked up and woken once per run. A
// run whose index or reference gives no unit is skipped.
void Storyteller::apply_channels(StoryEntry& entry) {
    const StoryChannel* channels = entry.story->channels();
    u32 count = entry.story->channel_count();
    for (u32 i = 0; i < count;) {
        u32 unit_index = channels[i].unit;
        u32 end = i + 1;
        while (end < count && channels[end].unit == unit_index)
            ++end;
        Unit* unit =
            unit_index < entry.unit_count && entry.units[unit_index] != UnitReference::invalid()
                ? referenced_unit(entry.units[unit_index])
                : nullptr;
        if (unit) {
            for (u32 j = i; j < end;) {
                if (channels[j].kind == story_node_channel) {
                    j = apply_node_channels(entry, *unit, j, end);
                } else {
                    unit->set_property(reinterpret_cast<const IdHash32*>(channels[j].path),
                                       entry.values[j].value[0]);
                    ++j;
                }
            }
            unit->owning_world()->wake_unit(unit, 5);
        }
        i = end;
    }
}

// Channel values are in the frame of the level's pose, so the node is taken into that frame,
// changed and brought back. With an unrotated, unscaled pose at x = 10 and the node at (13, 5, 0),
// the story position is (3, 5, 0); a channel setting x to 2 makes it (2, 5, 0), and the node ends
// at (12, 5, 0). The result is past first even when no node is found, so the caller's loop moves
// on.
u32 Storyteller::apply_node_channels(StoryEntry& entry, Unit& unit, u32 first, u32 end) {
    const StoryChannel* channels = entry.story->channels();
    u32 name = channels[first].node;
    u32 run_end = first + 1;
    while (run_end < end && channels[run_end].kind == story_node_channel &&
           channels[run_end].node == name)
        ++run_end;
    SceneGraph& graph = unit.graph();
    i32 node = name == 0 ? (graph.node_count > 0 ? 0 : -1) : graph.find_node(IdHash32(name));
    if (node < 0)
        return run_end;

    const NodeTransform local = graph.locals[node];
    NodeTransform story_frame = NodeTransform::from_matrix4x4(
        math::multiply(local.to_matrix4x4(), Matrix4x4::inverse(entry.pose)));
    bool position = false, scale = false, euler = false, quaternion = false;
    f32 angles[3] = {};
    for (u32 i = first; i < run_end; ++i) {
        const f32* v = entry.values[i].value;
        u32 channel = channels[i].path[0];
        if (channel < channel_scale_x) {
            (&story_frame.position.x)[channel - channel_position_x] = v[0];
            position = true;
        } else if (channel < channel_angle_x) {
            (&story_frame.scale.x)[channel - channel_scale_x] = scale_value(v[0]);
            scale = true;
        } else if (channel < channel_quaternion) {
            angles[channel - channel_angle_x] = v[0];
            euler = true;
        } else if (channel == channel_quaternion) {
            quaternion = true;
        }
    }
    Matrix3x3 rotation;
    // Angles replace the whole rotation: an axis without a channel counts as 0, not as its present
    // angle.
    if (euler)
        rotation = euler_rotation(angles);
    // A quaternion channel overrides the angles.
    for (u32 i = first; quaternion && i < run_end; ++i) {
        if (channels[i].path[0] == channel_quaternion) {
            const f32* v = entry.values[i].value;
            rotation = Matrix3x3::from_quaternion(Quaternion{v[0], v[1], v[2], v[3]});
        }
    }
    if (euler || quaternion)
        std::memcpy(story_frame.rotation, rotation.m, sizeof rotation.m);

    NodeTransform placed =
        NodeTransform::multiply(story_frame, NodeTransform::from_matrix4x4(entry.pose));
    // Only animated parts are copied back; the rest keep their exact old values, free of rounding
    // from the trip through the pose.
    NodeTransform next = local;
    if (euler || quaternion)
        std::memcpy(next.rotation, placed.rotation, sizeof next.rotation);
    if (position)
        next.position = placed.position;
    if (scale)
        next.scale = placed.scale;
    graph.locals[node] = next;
    graph.mark_dirty(u32(node));
    return run_end;
}

void Storyteller::fire_events(u32 index) {
    // The entry is looked up again after each callback; its buffers stay put until the update
    // ends, even when the callback stops it.
    u32 at = 0;
    for (u32 i = 0; i < entries_[index].event_track_count; ++i) {
        StoryEntry& entry = entries_[index];
        if (entry.stopped)
            return;
        auto& track = *reinterpret_cast<StoryEventTrack*>(entry.events + at);
        at += track.byte_size();
        i32 n = i32(track.count);
        i32 cursor = track.cursor;
        if (cursor < 0 || cursor >= n)
            continue;
        // With events at 1, 2, 3, the cursor at 0 and a time that jumped to 2.5, this update fires
        // the first event and the next one the second. The comparisons are strict, matching
        // seek_events, which leaves an event exactly at the time still to come.
        i32 next = cursor;
        bool passed = false;
        if (entry.speed > 0.0f) {
            next = cursor + 1 < n ? cursor + 1 : n;
            passed = track.times()[cursor] < entry.time;
        } else if (entry.speed < 0.0f) {
            next = cursor - 1;
            passed = track.times()[cursor] > entry.time;
        }
        if (!passed)
            continue;
        // The cursor moves first, so a callback sees the event as passed.
        track.cursor = next;
        // Called from a copy, as the function may put a new callback into this very slot; what it
        // writes to its data is lost after the call.
        StoryEventCallback callback = entry.callbacks[i];
        if (callback.function)
            callback.function(callback.data);
    }
}

void Storyteller::set_event_callback(u32 id, u32 track_id, const StoryEventCallback& callback) {
    StoryEntry* entry = find(id);
    if (!entry)
        return;
    each_event_track(*entry, [&](u32 i, StoryEventTrack& track) {
        if (track.id == track_id)
            entry->callbacks[i] = callback;
    });
}

// True means the level has the story; when memory for its entry ran out, id is still set but
// is_playing gives false for it.
bool play_level_story(Storyteller& storyteller, const StoryLevel& level, IdHash32 name, u32& id) {
    LevelBytes story = level.resource ? level.resource->story(name.id) : LevelBytes{};
    if (!story.data)
        return false;
    id = storyteller.play(level.owner, StoryData::at(story.data), level.pose, level.unit_count,
                          level.units);
    return true;
}

} // namespace korvalin
