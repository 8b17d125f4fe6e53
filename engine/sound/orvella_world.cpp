/*
 * Forwards one world's sound calls to the SoundSystem under that world's sound space, and keeps
 * unit_sources, the list of sources to move or destroy later. The make functions add entries;
 * update sweeps the idle ones, moves the linked ones and then runs the SoundScape. Nearly every
 * call tests muted first, because the system pointer may be null and the space and scape are
 * absent then; the two source pose functions skip the test and rely on their caller. mute releases
 * the space and the scape and enters that state, and the destructor goes through it too.
 */
#include "sound/orvella_world.h"

#include "foundation/log.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/memory/memory_globals.h"
#include "sound/orvella_project.h"
#include "sound/sound_scape.h"
#include "sound/stream_source.h"

namespace korvalin {

namespace {

// Rows 1 and 2 of the matrix go over as they are, so any scale in them reaches the system; row 0
// is not passed.
SoundPose sound_pose(const Matrix4x4& m) {
    return {translation_of(m), {m.m[1][0], m.m[1][1], m.m[1][2]},
            {m.m[2][0], m.m[2][1], m.m[2][2]}};
}

} // namespace

// unit_sources takes the allocator by reference to the member, so allocator must stay declared
// before it in the class: members are built in declaration order.
OrvellaWorld::OrvellaWorld(SoundSystem* sound_system, bool disable)
    : system(sound_system), muted(disable || !sound_system),
      allocator("OrvellaWorldInterface", default_allocator(), true), unit_sources(allocator) {
    if (muted)
        return;
    sound_space = system->create_sound_space();
    if (sound_space == no_index) {
        log_info("Orvella", "No sound space is left for a world; its sound is muted.");
        muted = true;
        return;
    }
    // The source is created in the space, so the space must exist first; the scape is handed this
    // world only after both are set.
    global = system->create_source(sound_space);
    scape = make_object<SoundScape>(allocator, this);
}

OrvellaWorld::~OrvellaWorld() {
    mute();
}

void OrvellaWorld::mute() {
    if (!muted) {
        // Destroying the space drops the callbacks this world set, so none runs on a world that
        // is going or muted.
        system->destroy_sound_space(sound_space);
        delete_object(allocator, scape);
    }
    // These resets also run on a world that is already muted. A second call, such as the
    // destructor's after an explicit mute, finds muted true and releases nothing twice.
    muted = true;
    scape = nullptr;
    sound_space = no_index;
    global = no_index;
    unit_sources.clear();
}

u32 OrvellaWorld::trigger_event(u32 event, u32 source, StreamSource* stream, i32 tag) {
    if (muted) {
        // The stream belongs to this call, so the muted path has to destroy it; returning alone
        // would leak it.
        destroy_stream_source(stream, default_allocator());
        return no_index;
    }
    return system->trigger_event(event, source, stream, tag);
}

bool OrvellaWorld::has_event(u32 event) {
    return muted || system->has_event(event);
}

bool OrvellaWorld::is_playing(u32 playing_event) {
    return !muted && system->is_playing(playing_event);
}

void OrvellaWorld::stop(u32 playing_event) {
    if (!muted)
        system->stop(playing_event);
}

void OrvellaWorld::set_finished_callback(u32 playing_event, const FinishedCallback& callback) {
    if (!muted)
        system->set_finished_callback(sound_space, playing_event, callback);
}

void OrvellaWorld::stop_all() {
    if (!muted)
        system->stop_all(sound_space);
}

void OrvellaWorld::pause_all(f32 fade_seconds) {
    if (!muted)
        system->pause_all(sound_space, fade_seconds);
}

void OrvellaWorld::resume_all(f32 fade_seconds) {
    if (!muted)
        system->resume_all(sound_space, fade_seconds);
}

void OrvellaWorld::set_listener(u32 listener, const Matrix4x4& pose) {
    if (muted)
        return;
    // The system gets the whole pose and the scape only the position. Both must be told, or they
    // would disagree on where the listener is.
    system->set_listener_pose(sound_space, listener, sound_pose(pose));
    scape->set_listener_position(listener, translation_of(pose));
}

void OrvellaWorld::set_listener_mode(u32 listener, u32 mode) {
    if (!muted)
        system->set_listener_mode(sound_space, listener, mode);
}

void OrvellaWorld::set_listener_size(u32 listener, const Vector3& half_extents) {
    if (!muted)
        system->set_listener_size(sound_space, listener, half_extents);
}

void OrvellaWorld::set_listeners(u32 mask) {
    if (muted)
        return;
    system->set_listener_mask(sound_space, mask);
    scape->listener_mask(mask);
}

void OrvellaWorld::set_environment(u32 environment) {
    if (!muted)
        system->set_environment(sound_space, environment);
}

void OrvellaWorld::blend_environments(u32 count, const u32* environments, const f32* weights) {
    if (!muted)
        system->blend_environments(sound_space, count, environments, weights);
}

void OrvellaWorld::set_parameter(u32 playing_event, u32 parameter, f32 value) {
    if (!muted)
        system->set_parameter(playing_event, parameter, value);
}

void OrvellaWorld::set_parameter_bits(u32 playing_event, u32 parameter, u32 bits) {
    if (!muted)
        system->set_parameter_bits(playing_event, parameter, bits);
}

u32 OrvellaWorld::global_source() {
    return muted ? no_index : global;
}

u32 OrvellaWorld::make_source_at(const Matrix4x4& pose) {
    if (muted)
        return no_index;
    u32 source = system->create_source(sound_space);
    if (source == no_index)
        return no_index;
    system->set_source_pose(source, sound_pose(pose));
    // Neither linked nor kept: update leaves the pose alone and destroys the source once it is
    // idle.
    unit_sources.push_back({source, 0, 0, {}, 0});
    return source;
}

u32 OrvellaWorld::make_unit_source(u32 unit_reference, u32 node) {
    // The node number is stored as an i32 below, so values that would turn negative, no_index
    // among them, are refused here.
    if (muted || !owner_sink || node >= 0x80000000u)
        return no_index;
    // A unit that no longer resolves has no node to follow: nothing plays for it.
    const NodePoses* poses = nullptr;
    u64 owner = owner_sink->unit_owner(unit_reference, poses);
    NodePoseRef at{poses, i32(node)};
    const Matrix4x4* world = at.world();
    if (!world)
        return no_index;
    u32 source = no_index;
    // Looks for a source already on this node. unit_linked is tested because an entry whose unit
    // was lost keeps its old owner and node, yet must not be shared again.
    for (u32 i = unit_sources.size(); i-- > 0;) {
        const UnitSource& each = unit_sources[i];
        if (each.unit_linked && each.owner == owner && each.node == at) {
            source = each.source;
            break;
        }
    }
    if (source == no_index) {
        source = system->create_source(sound_space);
        if (source == no_index)
            return no_index;
        unit_sources.push_back({source, 1, owner, at, 0});
    }
    // Runs for a shared source as well as a new one, so an event triggered right away starts at
    // the node's present place instead of waiting for the next update.
    system->set_source_pose(source, sound_pose(*world));
    return source;
}

u32 OrvellaWorld::make_kept_source() {
    if (muted)
        return no_index;
    u32 source = system->create_source(sound_space);
    if (source != no_index)
        unit_sources.push_back({source, 0, 0, {}, 1});
    return source;
}

void OrvellaWorld::remove_sources_of(u32 source) {
    if (muted)
        return;
    for (u32 i = 0; i < unit_sources.size();) {
        // The kept test means that a source from make_source_at or make_unit_source passed here is
        // left to update.
        if (unit_sources[i].kept && unit_sources[i].source == source) {
            system->destroy_source(source);
            // The last entry fills the gap and i stays put, so the moved entry is tested next:
            // removing A from A, B, C leaves C, B and looks at C. The list's order is not
            // preserved.
            unit_sources[i] = unit_sources.back();
            unit_sources.pop_back();
        } else {
            ++i;
        }
    }
}

void OrvellaWorld::set_source_pose(u32 source, const Matrix4x4& pose) {
    system->set_source_pose(source, sound_pose(pose));
}

void OrvellaWorld::clear_source_pose(u32 source) {
    system->clear_source_pose(source);
}

void OrvellaWorld::update(f32 dt) {
    if (muted)
        return;
    for (u32 i = 0; i < unit_sources.size();) {
        UnitSource& each = unit_sources[i];
        if (!each.kept && !system->is_source_active(each.source)) {
            // each refers into the array, so its source must be destroyed before the last entry is
            // copied over it.
            system->destroy_source(each.source);
            unit_sources[i] = unit_sources.back();
            unit_sources.pop_back();
        } else {
            ++i;
        }
    }
    // Lost units are unlinked before the loop below reads node poses, because each.node points at
    // poses that belong to the unit.
    update_unit_sources();
    for (const UnitSource& each : unit_sources) {
        // A source without a world matrix, whether unlinked or never linked, keeps the pose it was
        // last given.
        const Matrix4x4* world = each.unit_linked ? each.node.world() : nullptr;
        if (world)
            system->set_source_pose(each.source, sound_pose(*world));
    }
    scape->update(dt);
}

void OrvellaWorld::update_unit_sources() {
    if (muted)
        return;
    for (UnitSource& each : unit_sources) {
        if (each.unit_linked && !(owner_sink && owner_sink->owner_live(each.owner))) {
            // Clearing the flag makes this happen once per lost unit. The entry stays in the list
            // until update finds its source idle. With no sink installed, every linked unit counts
            // as lost.
            each.unit_linked = 0;
            system->stop_source_bound(each.source);
        }
    }
}

} // namespace korvalin
