/*
 * Plays one project's events through an audio output: construction, the frame update, and the
 * handling of spaces, sources, buses, environments and parameters. State sits in fixed arrays and
 * is named by index; spaces and sources are handed out from free lists threaded through their
 * arrays. The update drives the rest: it answers a device change first, then reindexes banks and
 * runs the passes, and last advances the output. The device listener runs on another thread and
 * meets that path at two flags and one lock, which is held whenever the output pointer is changed.
 */
#include "sound/orvella_sound_system.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "sound/environment.h"
#include "sound/listener.h"
#include "sound/sound_output.h"

#include <cstring>

namespace korvalin {

namespace {

const u64 master_type = IdHash64("orvella_master").id;
const u64 bank_type = IdHash64("orvella_bank").id;

// Raw resource data carries no length of its own: what the resource manager read it into is its
// bound (at least the bytes read, so reading up to it stays inside the block).
u64 stored_size(ResourceManager& resources, u64 type, void* data) {
    // A type without a record, or whose record has no allocator, gives 0, so the caller gets an
    // empty bound rather than one nothing vouches for.
    const ResourceType* record = resources.type_record(type);
    return record && record->allocator ? record->allocator->allocated_size(data) : 0;
}

} // namespace

xaudio2::Result DeviceChangeListener::query_interface(xaudio2::InterfaceId id, void** object) {
    if (id == xaudio2::InterfaceId::unknown || id == xaudio2::InterfaceId::notification_client) {
        *object = this;
        return xaudio2::ok;
    }
    *object = nullptr;
    return xaudio2::error_no_interface;
}

uint32_t DeviceChangeListener::add_ref() {
    return uint32_t(references_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Reaching zero frees nothing here: the listener is a member of the sound system and is destroyed
// with it.
uint32_t DeviceChangeListener::release() {
    return uint32_t(references_.fetch_sub(1, std::memory_order_acq_rel) - 1);
}

xaudio2::Result DeviceChangeListener::on_default_device_changed(xaudio2::DataFlow,
                                                                xaudio2::EndpointRole,
                                                                const char*) {
    // The lock keeps the output from being deleted between the test and the store, since
    // destroy_output takes the pointer away under the same lock before deleting.
    ScopedLock lock(system_.lock_);
    if (system_.output_)
        system_.output_->lost.store(1);
    // Requested even without an output, so that a system running silently tries to open a device
    // in its next update.
    system_.reset_requested_.store(1);
    return xaudio2::ok;
}

// The listener is registered last because a notice may arrive on another thread as soon as that
// call is made, and it uses the lock, the output and the reset flag. If the bus table cannot be
// allocated, bus_states_ stays null, which make_orvella_sound_system checks for.
OrvellaSoundSystem::OrvellaSoundSystem(Allocator& allocator, const char* device_name,
                                       JobDispatcher& jobs, ResourceManager& resources,
                                       OrvellaProject* project)
    : allocator_("orvella", allocator), backing_(allocator), jobs_(jobs), resources_(resources),
      sound_index_(allocator), project_(project), sections_(project), device_name_(device_name) {
    reset_pools();
    bus_states_ = make_bus_state_table(allocator_, sections_);
    reopen_output();
    refresh_banks();
    // The audio service's notices reach the listener from now until the destructor.
    if (!xaudio2::failed(xaudio2::create_device_enumerator(&device_enumerator_)))
        device_enumerator_->register_endpoint_notification_callback(&device_listener_);
}

OrvellaSoundSystem::~OrvellaSoundSystem() {
    if (device_enumerator_) {
        device_enumerator_->unregister_endpoint_notification_callback(&device_listener_);
        device_enumerator_->release();
    }
    // Voices go while the bus states and the output they play through still exist; the output
    // itself goes last.
    remove_all_voices_and_actions();
    allocator_.deallocate(bus_states_);
    destroy_output();
}

// Overwrites the records without releasing anything they refer to, so it suits a system where
// nothing plays yet, as in the constructor. The free lists are linked in index order: spaces run
// 0, 1, ... 7 and then no_index, which ends the list.
void OrvellaSoundSystem::reset_pools() {
    for (u32 i = 0; i < max_sound_spaces; ++i) {
        spaces_[i] = SoundSpace{};
        spaces_[i].next_free = i + 1 < max_sound_spaces ? i + 1 : no_index;
    }
    for (u32 i = 0; i < max_sources; ++i) {
        sources_[i] = SoundSource{};
        sources_[i].next_free = i + 1 < max_sources ? i + 1 : no_index;
    }
    for (VoiceRecord& voice : voices_)
        voice = VoiceRecord{};
    for (ActionRecord& action : actions_)
        action = ActionRecord{};
    for (u32 i = 0; i < max_fades; ++i) {
        fades_[i] = SoundFade{};
        fade_in_use_[i] = 0;
    }
    for (PlayingEvent& event : playing_events_)
        event = PlayingEvent{};
    for (ParameterEntry& entry : parameters_.entries)
        entry = ParameterEntry{};
    space_free_head_ = 0;
    source_free_head_ = 0;
    voice_count_ = 0;
    action_count_ = 0;
    sustain_counter_ = 0;
    fade_search_start_ = 0;
    playing_event_count_ = 0;
    event_id_counter_ = 0;
    parameters_.used = 0;
    parameters_.free_head = no_index;
    frame_counter_ = 0;
    clock_ = RunningClock{};
    random_state_ = 0;
}

void OrvellaSoundSystem::destroy_output() {
    SoundOutput* output;
    {
        // The pointer is taken under the lock and the object deleted outside it. A notice
        // therefore either finishes with the output before it is taken or finds null, and the
        // audio service's thread does not wait for the deletion.
        ScopedLock lock(lock_);
        output = output_;
        output_ = nullptr;
    }
    delete_object(allocator_, output);
}

// A present output is shut down and initialised again as the same object; only a missing one is
// allocated. When initialising fails the object is deleted, so the next reset starts from a new
// one.
void OrvellaSoundSystem::reopen_output() {
    SoundOutput* output = output_;
    if (output) {
        output->shutdown();
    } else {
        output = make_object<SoundOutput>(allocator_, device_name_);
        if (!output)
            return;
        ScopedLock lock(lock_);
        output_ = output;
    }
    if (!output->initialize()) {
        log_info("Orvella", "No audio device could be opened; sound is silent.");
        destroy_output();
    }
}

void OrvellaSoundSystem::update(f32 dt) {
    frame_counter_ += 1;
    clock_.step(dt);
    // Reads and clears the request in one step, so a notice that arrives after this line is kept
    // for the next update instead of being wiped out.
    if (reset_requested_.exchange(0)) {
        // Voices and actions do not survive a device change: they are dropped before the output
        // they belong to is shut down.
        remove_all_voices_and_actions();
        reopen_output();
        return;
    }
    // Without an output the passes still run, so events go on in silence; with a lost one they are
    // skipped, and the check after them rebuilds it.
    if (!output_ || !output_->lost.load()) {
        refresh_banks();
        if (bus_states_)
            BusState::update_all(*bus_states_, sections_);
        update_actions(dt);
        update_voices(dt);
        feed_streams();
        start_and_reap_voices();
        notify_streams();
    }
    // Tested again because the flag can be set from another thread while the passes run.
    if (output_ && output_->lost.load()) {
        remove_all_voices_and_actions();
        reopen_output();
    }
    // Last, so that a device paced by the frames plays what this update changed from the first
    // quantum it mixes for it.
    if (output_)
        output_->advance(dt);
}

bool OrvellaSoundSystem::paced_by_frames() {
    return output_ && output_->paced_by_frames();
}

// Two version numbers keep the usual call cheap. The first moves with the resources as a whole,
// the second with banks alone: if 7 and 3 were seen and another type's load makes them 8 and 3,
// the first test lets the call through and the second ends it. Only a changed bank version clears
// the index and builds it anew from all present banks.
void OrvellaSoundSystem::refresh_banks() {
    i32 version = i32(resources_.version());
    if (version == seen_resource_version_)
        return;
    seen_resource_version_ = version;
    i32 bank_version = i32(resources_.type_version(bank_type));
    if (bank_version == seen_bank_version_)
        return;
    seen_bank_version_ = bank_version;

    ScopedTempAllocator temp(thread_temp_pool());
    Array<u64> names(temp);
    resources_.resource_names(bank_type, names);
    sound_index_.clear();
    for (u64 name : names) {
        void* bank = resources_.get(bank_type, name);
        // A bank the data lacked is listed, but has nothing to index.
        if (!resource_present(bank))
            continue;
        index_bank(sound_index_, name, bank, stored_size(resources_, bank_type, bank));
    }
}

const SpeakerLayout* OrvellaSoundSystem::speaker_layout() {
    return output_ ? &output_->layout : nullptr;
}

// The range is tested before the array is read, so an index from a script or a stale variable may
// be passed as it is.
SoundSpace* OrvellaSoundSystem::space_in_use(u32 space) {
    return space < max_sound_spaces && spaces_[space].in_use ? &spaces_[space] : nullptr;
}

SoundSource* OrvellaSoundSystem::source_in_use(u32 source) {
    return source < max_sources && sources_[source].in_use ? &sources_[source] : nullptr;
}

const SoundSpace* OrvellaSoundSystem::sound_space(u32 space) const {
    return const_cast<OrvellaSoundSystem*>(this)->space_in_use(space);
}

const SoundSource* OrvellaSoundSystem::source(u32 source) const {
    return const_cast<OrvellaSoundSystem*>(this)->source_in_use(source);
}

// Takes the head of the free list, so the space freed last is reused first: after 0 and 1 are made
// and 0 is destroyed, the next call returns 0 again. Callers must drop an index once its space is
// destroyed, as it may later name another space.
u32 OrvellaSoundSystem::create_sound_space() {
    u32 space = space_free_head_;
    if (space == no_index) {
        log_info("Orvella", "All %u sound spaces are in use; no sound space is made.",
                 max_sound_spaces);
        return no_index;
    }
    SoundSpace& made = spaces_[space];
    space_free_head_ = made.next_free;
    // A reused slot still holds its former listener, so it is reset here.
    made.listener = Listener{};
    made.listener_mask = 1;
    made.next_free = no_index;
    made.in_use = 1;
    return space;
}

void OrvellaSoundSystem::destroy_sound_space(u32 space) {
    SoundSpace* destroyed = space_in_use(space);
    if (!destroyed)
        return;
    // The space's callbacks would reach an owner that is gone; the owner mark stays.
    for (PlayingEvent& event : playing_events_) {
        if (event.id != 0 && event.callback_owner == space)
            event.callback = FinishedCallback{};
    }
    // The space's voices end in one quantum, though their sources go one at a time.
    silence_space(space);
    for (u32 source = 0; source < max_sources; ++source) {
        if (sources_[source].in_use && sources_[source].space == space)
            destroy_source(source);
    }
    destroyed->in_use = 0;
    destroyed->next_free = space_free_head_;
    space_free_head_ = space;
}

// A space has one listener, index 0; other indices are ignored.
void OrvellaSoundSystem::set_listener_pose(u32 space, u32 listener, const SoundPose& pose) {
    if (SoundSpace* s = space_in_use(space); s && listener == 0)
        make_listener_pose(s->listener, sound_pose_to_matrix(pose));
}

void OrvellaSoundSystem::set_listener_mode(u32 space, u32 listener, u32 mode) {
    if (SoundSpace* s = space_in_use(space); s && listener == 0)
        s->listener.mode = mode;
}

void OrvellaSoundSystem::set_listener_size(u32 space, u32 listener, const Vector3& half_extents) {
    if (SoundSpace* s = space_in_use(space); s && listener == 0)
        s->listener.size = half_extents;
}

void OrvellaSoundSystem::set_listener_mask(u32 space, u32 mask) {
    if (SoundSpace* s = space_in_use(space))
        s->listener_mask = mask;
}

u32 OrvellaSoundSystem::create_source(u32 space) {
    if (!space_in_use(space))
        return no_index;
    u32 source = source_free_head_;
    if (source == no_index) {
        log_info("Orvella", "All %u sound sources are in use; no source is made.", max_sources);
        return no_index;
    }
    SoundSource& made = sources_[source];
    source_free_head_ = made.next_free;
    made.in_use = 1;
    made.space = space;
    made.has_pose = 0;
    made.pose = Matrix4x4::identity();
    // Counts the source as active in the frame it is made, so destroying it before the next update
    // still removes whatever was started on it.
    made.last_active_frame = frame_counter_;
    made.next_free = no_index;
    return source;
}

void OrvellaSoundSystem::destroy_source(u32 source) {
    SoundSource* destroyed = source_in_use(source);
    if (!destroyed)
        return;
    // Only a source something played on in this frame can have voices or actions.
    if (destroyed->last_active_frame == frame_counter_)
        remove_voices_and_actions_on(source);
    destroyed->in_use = 0;
    destroyed->next_free = source_free_head_;
    source_free_head_ = source;
}

void OrvellaSoundSystem::set_source_pose(u32 source, const SoundPose& pose) {
    if (SoundSource* s = source_in_use(source)) {
        s->has_pose = 1;
        s->pose = sound_pose_to_matrix(pose);
    }
}

// The matrix stays as it was; has_pose alone tells whether it counts.
void OrvellaSoundSystem::clear_source_pose(u32 source) {
    if (SoundSource* s = source_in_use(source))
        s->has_pose = 0;
}

// Activity is a frame stamp, not a flag: a source stamped at frame 41 stops being active when
// update raises the counter to 42, unless it is stamped again.
bool OrvellaSoundSystem::is_source_active(u32 source) {
    SoundSource* s = source_in_use(source);
    return s && s->last_active_frame == frame_counter_;
}

bool OrvellaSoundSystem::has_environment(u32 environment) {
    return sections_.find_environment(environment) != nullptr;
}

// One reverb serves every space, so the space is not used. A name the project lacks changes
// nothing.
void OrvellaSoundSystem::set_environment(u32, u32 environment) {
    const Environment* setting = sections_.find_environment(environment);
    if (output_ && setting)
        output_->set_reverb(*setting);
}

void OrvellaSoundSystem::blend_environments(u32, u32 count, const u32* environments,
                                            const f32* weights) {
    Environment blend;
    // The namespace is spelled out because the member of the same name hides the free function.
    // When that gives false, the current reverb stays.
    if (output_ && korvalin::blend_environments(sections_, count, environments, weights, blend))
        output_->set_reverb(blend);
}

BusState* OrvellaSoundSystem::bus_state_logged(u32 bus) {
    u32 index = sections_.find_bus(bus);
    // A name that is not found is recognised by an index at or beyond the count. The table is not
    // tested for null, here or in the other bus methods: make_orvella_sound_system hands out no
    // system without one.
    if (index < bus_states_->count)
        return &bus_states_->states()[index];
    log_info("Orvella", "Failed to find the bus '%s'", IdHash32::to_string(IdHash32(bus)));
    return nullptr;
}

void OrvellaSoundSystem::set_bus_volume(u32 bus, f32 db) {
    if (BusState* state = bus_state_logged(bus))
        state->base_volume = db;
}

// Gives the base volume as set_bus_volume stored it, in decibels; an unknown bus is logged and
// reads as -1.
f32 OrvellaSoundSystem::bus_volume(u32 bus) {
    BusState* state = bus_state_logged(bus);
    return state ? state->base_volume : -1.0f;
}

// Unlike the volume calls, this one and the two below ignore an unknown bus without logging it.
void OrvellaSoundSystem::set_bus_pitch(u32 bus, f32 cents) {
    u32 index = sections_.find_bus(bus);
    if (index < bus_states_->count)
        bus_states_->states()[index].base_pitch = cents;
}

void OrvellaSoundSystem::set_bus_reverb_volume(u32 bus, f32 db) {
    u32 index = sections_.find_bus(bus);
    if (index < bus_states_->count)
        bus_states_->states()[index].base_reverb = db;
}

void OrvellaSoundSystem::set_bus_speaker_volume(u32 bus, u32 speaker, f32 db) {
    u32 index = sections_.find_bus(bus);
    if (index < bus_states_->count && speaker < speaker_count)
        bus_states_->states()[index].base_speaker_volumes[speaker] = db;
}

// The low byte of an id is its slot, and the whole id must match, which turns away ids whose slot
// has since been reused: 0x105 looks in slot 5 and gives null if that slot now holds 0x205. The
// test against 0 matters for id 0, which would otherwise match an empty slot 0. The mask fits a
// table of exactly 256 events.
PlayingEvent* OrvellaSoundSystem::live_event(u32 playing_event) {
    PlayingEvent& event = playing_events_[playing_event & 0xFF];
    return event.id != 0 && event.id == playing_event ? &event : nullptr;
}

void OrvellaSoundSystem::set_parameter_value(u32 playing_event, u32 parameter, u32 bits) {
    PlayingEvent* event = output_ ? live_event(playing_event) : nullptr;
    // The frame is stamped only when the pool accepted the value.
    if (event && parameters_.set(event->parameter_head, parameter, bits))
        event->parameter_frame = frame_counter_;
}

void OrvellaSoundSystem::set_parameter_bits(u32 playing_event, u32 parameter, u32 raw_value) {
    set_parameter_value(playing_event, parameter, raw_value);
}

void OrvellaSoundSystem::set_parameter(u32 playing_event, u32 parameter, f32 value) {
    u32 bits;
    // Copies the float's bit pattern instead of converting the number, so 1.0 is stored as
    // 0x3F800000 and both setters can share one path.
    std::memcpy(&bits, &value, sizeof bits);
    set_parameter_value(playing_event, parameter, bits);
}

SoundSystem* make_orvella_sound_system(Allocator& allocator, const char* device_name,
                                       JobDispatcher& jobs, ResourceManager& resources,
                                       OrvellaProject* project) {
    if (sound_system_maker)
        return sound_system_maker(allocator);
    u64 size = stored_size(resources, master_type, project);
    // Must come before the system is built, because the constructor reads the project's sections
    // straight away.
    ProjectCheck check = validate_orvella_project(project, size, allocator);
    if (!check.ok) {
        log_info("Orvella", "The sound master is damaged: %s; there is no sound system.",
                 check.message);
        return nullptr;
    }
    // The allocator appears twice: the first is where the object is placed, the second is the
    // constructor's own argument.
    OrvellaSoundSystem* system = make_object<OrvellaSoundSystem>(allocator, allocator, device_name,
                                                                 jobs, resources, project);
    // The constructor cannot report a failed bus table, so it is checked here. Deleting the system
    // runs its destructor, which also unregisters the device listener.
    if (system && !system->bus_states()) {
        log_info("Orvella", "No memory for the sound system's buses.");
        delete_object(allocator, system);
        return nullptr;
    }
    return system;
}

} // namespace korvalin
