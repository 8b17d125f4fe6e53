/*
 * Decides which ambient sources are heard near the listener and plays them through the
 * OrvellaWorld. Each update steps the clock, offers a batch of sources to consider, which may
 * start a sound or hand a playing one over, and then lets update_group end or move what plays.
 * Sources sit in one array with a free list threaded through next_free, and each points to the
 * group of its event, which holds the playing slots and the shared wait. Slots refer to sources by
 * index, so removing a source must be followed by purge before that index is used again.
 */
#include "sound/sound_scape.h"

#include "foundation/math/math_values.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_project.h"
#include "sound/orvella_world.h"
#include "sound/parameters.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

// next_free of a record in use. Script sources and level sources are told apart so that a
// script cannot free a level's source, which its group would free a second time.
constexpr u32 added_source = 0xFFFFFFFEu;
// next_free does double duty: these marks mean in use, other values are links of the free list.
// The marks lie above the largest array size add_level_group allows, so they cannot be mistaken
// for an index there.
constexpr u32 level_source = 0xFFFFFFFDu;
constexpr u32 level_group_in_use = 0xFFFFFFFEu;

// A closer source takes a playing slot over only when it is this many times closer.
constexpr f32 takeover_ratio = 1.25f;

constexpr f32 two_pi = 6.28318530717958648f;

Vector3 sub(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3 add_scaled(const Vector3& a, const Vector3& b, f32 s) {
    return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}

f32 dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

f32 length(const Vector3& v) {
    return std::sqrt(dot(v, v));
}

Vector3 row(const Matrix4x4& m, u32 r) {
    return {m.m[r][0], m.m[r][1], m.m[r][2]};
}

} // namespace

SoundScape::SoundScape(OrvellaWorld* orvella_world)
    : world(orvella_world), allocator("sound_scape", default_allocator(), true), sources(allocator),
      source_free_head(no_index), groups(allocator), level_groups(allocator),
      level_group_free_head(no_index) {}

SoundScape::~SoundScape() = default;

f32 SoundScape::draw() {
    return f32(next_random(random_state));
}

// Finds the event's group or appends one. Groups are not removed, so the index a source stores
// stays valid. A new group has next_play_time 0, so its first sound may start once the clock is
// past 0.
u32 SoundScape::group_of(u32 event) {
    for (u32 i = 0; i < groups.size(); ++i) {
        if (groups[i].event == event)
            return i;
    }
    SoundScapeGroup group{};
    group.event = event;
    for (SoundScapeGroup::Slot& slot : group.slots)
        slot = {no_index, no_index, no_index};
    u32 index = groups.size();
    groups.push_back(group);
    // An unchanged size is how a failed push_back shows.
    return groups.size() == index ? no_index : index;
}

bool SoundScape::in_use(u32 index) const {
    return index < sources.size() &&
           (sources[index].next_free == added_source || sources[index].next_free == level_source);
}

u32 SoundScape::add_source(const SoundScapeDescription& description) {
    u32 group = group_of(description.event);
    if (group == no_index)
        return no_index;
    u32 index = source_free_head;
    if (index != no_index) {
        source_free_head = sources[index].next_free;
    } else {
        index = sources.size();
        if (!sources.resize(index + 1))
            return no_index;
    }
    sources[index] = {description, sound_scape_source_enabled, group, added_source};
    return index;
}

void SoundScape::remove_source(u32 index) {
    // Also stops a second removal: once freed, the record holds a link instead of the mark, and
    // linking it again would corrupt the list.
    if (index >= sources.size() || sources[index].next_free != added_source)
        return;
    sources[index].state = sound_scape_source_disabled;
    sources[index].next_free = source_free_head;
    source_free_head = index;
    purge();
}

void SoundScape::set_level_source_state(u32 group, u32 i, u32 state) {
    if (group >= level_groups.size() || level_groups[group].next_free != level_group_in_use ||
        i >= level_groups[group].count)
        return;
    // Only the state changes here. A sound that has to stop does so in the next update, when
    // update_group sees the disabled state.
    sources[level_groups[group].first + i].state = state;
}

void SoundScape::set_source_state(u32 index, u32 state) {
    if (in_use(index))
        sources[index].state = state;
}

void SoundScape::set_listener_position(u32, const Vector3& position) {
    has_listener = true;
    listener = position;
}

// Free records at the very end of the array are dropped so that a level group lands on them.
void SoundScape::take_trailing_free_sources() {
    u32 size = sources.size();
    while (size > 0 && !in_use(size - 1))
        --size;
    if (size == sources.size())
        return;
    // Walks by the address of each link, so unlinking the head needs no special case. With size 4
    // and the list 5, 1, 4, the entries 5 and 4 are cut out and only 1 remains. This must happen
    // before the resize, while the dropped records can still be read.
    u32* link = &source_free_head;
    while (*link != no_index) {
        if (*link >= size)
            *link = sources[*link].next_free;
        else
            link = &sources[*link].next_free;
    }
    sources.resize(size);
}

u32 SoundScape::add_level_group(const Matrix4x4& pose, const u8* list, const u8* flags) {
    u32 count;
    std::memcpy(&count, list, sizeof count);
    // The group needs one unbroken run of records, as its sources are addressed as first + i, so
    // it goes at the end of the array and not into the free list.
    take_trailing_free_sources();
    u32 first = sources.size();
    // The sum is taken in 64 bits so that a huge count cannot wrap round to a small size.
    if (u64(first) + count > 0xFFFFFFF0u || !sources.resize(first + count))
        return no_index;
    for (u32 k = 0; k < count; ++k) {
        SoundScapeSource& source = sources[first + k];
        // Copied bytewise because list need not be aligned. Descriptions follow the 4-byte count,
        // so the one at k = 2 starts at byte 220.
        std::memcpy(&source.description, list + 4 + u64(k) * sizeof(SoundScapeDescription),
                    sizeof(SoundScapeDescription));
        source.description.pose = math::multiply(source.description.pose, pose);
        source.state =
            !flags || flags[k] ? sound_scape_source_enabled : sound_scape_source_disabled;
        source.next_free = level_source;
        // May grow groups but not sources, so the reference source stays valid.
        source.group = group_of(source.description.event);
        if (source.group == no_index) {
            // No room for the event's group: the level's sources never were.
            sources.resize(first);
            return no_index;
        }
    }
    SoundScapeLevelGroup entry{first, count, level_group_in_use};
    u32 handle = level_group_free_head;
    if (handle != no_index) {
        level_group_free_head = level_groups[handle].next_free;
        level_groups[handle] = entry;
        return handle;
    }
    handle = level_groups.size();
    level_groups.push_back(entry);
    if (level_groups.size() == handle) {
        sources.resize(first);
        return no_index;
    }
    return handle;
}

void SoundScape::remove_level_group(u32 group) {
    if (group >= level_groups.size() || level_groups[group].next_free != level_group_in_use)
        return;
    SoundScapeLevelGroup& entry = level_groups[group];
    // A group at the end is simply cut off. Its indices then lie outside the array, which in_use
    // reports as not in use, so purge finds its slots either way.
    if (entry.first + entry.count == sources.size()) {
        sources.resize(entry.first);
    } else {
        // Chained in order, so that the next sources added take the group's records front first.
        for (u32 k = entry.count; k-- > 0;) {
            SoundScapeSource& source = sources[entry.first + k];
            source.state = sound_scape_source_disabled;
            source.next_free = source_free_head;
            source_free_head = entry.first + k;
        }
    }
    entry.next_free = level_group_free_head;
    level_group_free_head = group;
    purge();
}

void SoundScape::listener_mask(u32) {}

// Distance from the listener to the shape: negative inside it.
f32 SoundScape::distance(const SoundScapeDescription& d) const {
    Vector3 to_centre = sub(row(d.pose, 3), listener);
    // Positive outside, 0 on the surface, negative inside. The box takes the largest gap along any
    // one axis: with half extents of 2 and the listener 5 along the first axis and 0 along the
    // others, the gaps are 3, -2 and -2, giving 3.
    if (d.shape == sound_scape_sphere)
        return length(to_centre) - d.extents[0];
    if (d.shape == sound_scape_box) {
        f32 farthest = -INFINITY;
        for (u32 k = 0; k < 3; ++k)
            farthest =
                std::fmax(farthest, std::fabs(dot(row(d.pose, k), to_centre)) - d.extents[k]);
        return farthest;
    }
    return 0.0f;
}

// Closes the gap by moving later slots down, so the next slot arrives at the same index. Loops
// that call this must not advance afterwards, and references into the slots no longer mean the
// same sound.
void SoundScape::end(SoundScapeGroup& group, u32 slot) {
    world->stop(group.slots[slot].playing_event);
    world->remove_sources_of(group.slots[slot].kept_source);
    for (u32 k = slot + 1; k < group.count; ++k)
        group.slots[k - 1] = group.slots[k];
    --group.count;
    group.slots[group.count] = {no_index, no_index, no_index};
}

void SoundScape::purge() {
    for (SoundScapeGroup& group : groups) {
        for (u32 k = 0; k < group.count;) {
            if (!in_use(group.slots[k].source))
                end(group, k);
            else
                ++k;
        }
    }
}

// Points a slot at a source and moves its kept source there. The playing event is left alone, so a
// takeover carries the sound on from a new place. slot.kept_source must be set beforehand.
void SoundScape::place(SoundScapeGroup::Slot& slot, u32 index) {
    slot.source = index;
    const SoundScapeDescription& d = sources[index].description;
    if (d.positioning == sound_scape_not_positioned) {
        world->clear_source_pose(slot.kept_source);
        return;
    }
    Vector3 centre = row(d.pose, 3);
    Vector3 at{0.0f, 0.0f, 0.0f};
    if (d.positioning == sound_scape_closest_to_listener) {
        if (distance(d) >= 0.0f) {
            at = centre;
            Vector3 to_listener = sub(listener, centre);
            if (d.shape == sound_scape_sphere) {
                f32 l = length(to_listener);
                // Guards the division. With the centre at the origin, the listener at (10, 0, 0)
                // and radius 4, the factor is 0.4 and the sound lands at (4, 0, 0).
                if (l >= 0.0001f)
                    at = add_scaled(centre, to_listener, d.extents[0] / l);
            } else if (d.shape == sound_scape_box) {
                for (u32 k = 0; k < 3; ++k) {
                    Vector3 axis = row(d.pose, k);
                    // Clamping the listener's offset on each axis to the half extents gives the
                    // nearest point of the box.
                    f32 along =
                        std::fmin(std::fmax(dot(axis, to_listener), -d.extents[k]), d.extents[k]);
                    at = add_scaled(at, axis, along);
                }
            }
        } else {
            // Inside the shape the sound keeps its distance, towards the centre.
            at = listener;
            Vector3 to_centre = sub(centre, listener);
            f32 l = length(to_centre);
            if (l >= 0.0001f)
                at = add_scaled(listener, to_centre, d.min_distance / l);
        }
    } else if (d.positioning == sound_scape_random_in_shape) {
        at = centre;
        if (d.shape == sound_scape_sphere) {
            Vector3 p;
            // Draws points in the enclosing cube until one falls in the unit sphere, which avoids
            // crowding towards the centre; the radius then scales it.
            do {
                p.x = 2.0f * draw() - 1.0f;
                p.y = 2.0f * draw() - 1.0f;
                p.z = 2.0f * draw() - 1.0f;
            } while (dot(p, p) > 1.0f);
            at = add_scaled(centre, p, d.extents[0]);
        } else if (d.shape == sound_scape_box) {
            for (u32 k = 0; k < 3; ++k)
                at = add_scaled(at, row(d.pose, k), d.extents[k] * (2.0f * draw() - 1.0f));
        }
    } else if (d.positioning == sound_scape_random_around_listener) {
        // With distances 5 and 15, a draw of 0.25 gives a radius of 7.5. The angle turns in the
        // x-y plane, so the sound stays at the listener's z.
        f32 radius = d.min_distance + (d.max_distance - d.min_distance) * draw();
        f32 angle = two_pi * draw();
        at = {listener.x + std::cos(angle) * radius, listener.y + std::sin(angle) * radius,
              listener.z};
    }
    Matrix4x4 pose = d.pose;
    set_translation(pose, at);
    world->set_source_pose(slot.kept_source, pose);
}

void SoundScape::start(u32 index, SoundScapeGroup& group) {
    u32 kept = world->make_kept_source();
    if (kept == no_index)
        return;
    // Takes the next slot without a bounds check: the caller must have seen that count is below
    // max_playing.
    SoundScapeGroup::Slot& slot = group.slots[group.count++];
    slot.kept_source = kept;
    // Placed before the event is triggered, so the sound begins at its proper position.
    place(slot, index);
    slot.playing_event = world->trigger_event(group.event, kept, nullptr, -1);
    const SoundScapeDescription& d = sources[index].description;
    // A maximum below the minimum waits exactly the minimum.
    f32 spread = std::fmax(d.max_wait - d.min_wait, 0.0f);
    // The wait runs from this start, not from the sound's end, and is shared by the sources of the
    // event. Waits of 2 to 5 seconds with a draw of 0.5 give 3.5 seconds.
    group.next_play_time = clock.now + d.min_wait + spread * draw();
}

void SoundScape::consider(u32 index) {
    const SoundScapeSource& source = sources[index];
    if (!in_use(index) || source.state != sound_scape_source_enabled)
        return;
    f32 d = distance(source.description);
    // Written as a negated test so that a NaN distance or range counts as out of reach.
    if (!(d <= source.description.range))
        return;
    SoundScapeGroup& group = groups[source.group];
    // A source fills at most one slot of its group.
    for (u32 k = 0; k < group.count; ++k) {
        if (group.slots[k].source == index)
            return;
    }
    if (group.count == SoundScapeGroup::max_playing) {
        u32 farthest = 0;
        f32 farthest_distance = -INFINITY;
        for (u32 k = 0; k < group.count; ++k) {
            f32 each = distance(sources[group.slots[k].source].description);
            if (each > farthest_distance) {
                farthest = k;
                farthest_distance = each;
            }
        }
        // The margin stops two sources at similar distances from swapping the slot back and forth.
        // Against a farthest distance of 11, a source at 8 takes over (10 < 11) but one at 9 does
        // not (11.25).
        if (d * takeover_ratio < farthest_distance)
            place(group.slots[farthest], index);
    } else if (group.next_play_time < clock.now) {
        start(index, group);
    }
}

void SoundScape::update_group(SoundScapeGroup& group) {
    for (u32 k = 0; k < group.count;) {
        const SoundScapeGroup::Slot& slot = group.slots[k];
        // The index needs no check, because purge has already ended the slots of removed sources.
        const SoundScapeSource& source = sources[slot.source];
        if (!world->is_playing(slot.playing_event) ||
            !(distance(source.description) <= source.description.range) ||
            source.state == sound_scape_source_disabled) {
            end(group, k);
            continue;
        }
        // Only this positioning follows the listener; calling place for the random ones would make
        // them jump on each update.
        if (source.description.positioning == sound_scape_closest_to_listener)
            place(group.slots[k], slot.source);
        ++k;
    }
}

void SoundScape::update(f32 dt) {
    // Stepped even without a listener, so waits are measured on a clock that does not stand still.
    clock.step(dt);
    if (!has_listener)
        return;
    u32 count = sources.size();
    if (count != 0) {
        // Limiting n to count keeps a source from being considered twice in one update. With 300
        // sources, the third update covers 256 to 299 and then 0 to 83, leaving the cursor at 84.
        // The modulo also brings the cursor back into range after the array has shrunk.
        u32 n = count < sources_per_update ? count : sources_per_update;
        for (u32 k = 0; k < n; ++k)
            consider((cursor + k) % count);
        cursor = (cursor + n) % count;
    }
    // Runs after the starts, so a slot freed here can be filled in the next update at the
    // earliest.
    for (SoundScapeGroup& group : groups)
        update_group(group);
}

} // namespace korvalin
