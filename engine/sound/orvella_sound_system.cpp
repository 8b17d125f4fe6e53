#include "sound/orvella_sound_system.h"

#include "foundation/log.h"
#include "foundation/memory/scoped_temp_allocator.h"
#include "foundation/seam_trace.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "sound/sound_output.h"

namespace korvalin {

namespace {

const u64 master_type = IdHash64("orvella_master").id;
const u64 bank_type = IdHash64("orvella_bank").id;

// Raw resource data carries no length of its own: what the resource manager read it into is its
// bound (at least the bytes read, so reading up to it stays inside the block).
u64 stored_size(ResourceManager& resources, u64 type, void* data) {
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

uint32_t DeviceChangeListener::release() {
    return uint32_t(references_.fetch_sub(1, std::memory_order_acq_rel) - 1);
}

xaudio2::Result DeviceChangeListener::on_default_device_changed(xaudio2::DataFlow,
                                                                xaudio2::EndpointRole,
                                                                const char*) {
    ScopedLock lock(system_.lock_);
    if (system_.output_)
        system_.output_->lost.store(1);
    system_.reset_requested_.store(1);
    return xaudio2::ok;
}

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
    remove_all_voices_and_actions();
    allocator_.deallocate(bus_states_);
    destroy_output();
}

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
    for (ParameterEntry& entry : parameter_entries_)
        entry = ParameterEntry{};
    space_free_head_ = 0;
    source_free_head_ = 0;
    voice_count_ = 0;
    action_count_ = 0;
    sustain_counter_ = 0;
    fade_search_start_ = 0;
    playing_event_count_ = 0;
    event_id_counter_ = 0;
    parameter_entries_used_ = 0;
    parameter_free_head_ = no_index;
    frame_counter_ = 0;
    time_ = 0.0;
    random_state_ = 0;
}

void OrvellaSoundSystem::destroy_output() {
    SoundOutput* output;
    {
        ScopedLock lock(lock_);
        output = output_;
        output_ = nullptr;
    }
    delete_object(allocator_, output);
}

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
    time_ += dt;
    if (reset_requested_.exchange(0)) {
        remove_all_voices_and_actions();
        reopen_output();
        return;
    }
    if (!output_ || !output_->lost.load()) {
        refresh_banks();
        if (bus_states_)
            BusState::update_all(*bus_states_, sections_);
        update_actions();
        update_voices();
        feed_streams();
        start_and_reap_voices();
        notify_streams();
    }
    if (output_ && output_->lost.load()) {
        remove_all_voices_and_actions();
        reopen_output();
    }
}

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

// Stands in until voices and actions are built: no voice or action is ever made, so there is
// none to remove.
void OrvellaSoundSystem::remove_all_voices_and_actions() {}
// Stands in until pending actions are built: there are none to update.
void OrvellaSoundSystem::update_actions() {}
// Stands in until voices are built: there are none to update.
void OrvellaSoundSystem::update_voices() {}
// Stands in until stream sources are built: no voice has a stream to feed.
void OrvellaSoundSystem::feed_streams() {}
// Stands in until voices are built: there are none to start or reap.
void OrvellaSoundSystem::start_and_reap_voices() {}
// Stands in until stream sources are built: no voice has a stream to notify.
void OrvellaSoundSystem::notify_streams() {}

// Stand in until sound spaces, sources and listeners are built.
u32 OrvellaSoundSystem::create_sound_space() {
    return no_index;
}
void OrvellaSoundSystem::destroy_sound_space(u32) {}
void OrvellaSoundSystem::set_listener_pose(u32, u32, const SoundPose&) {}
void OrvellaSoundSystem::set_listener_mode(u32, u32, u32) {}
void OrvellaSoundSystem::set_listener_size(u32, u32, const Vector3&) {}
void OrvellaSoundSystem::set_listener_mask(u32, u32) {}
u32 OrvellaSoundSystem::create_source(u32) {
    return no_index;
}
void OrvellaSoundSystem::destroy_source(u32) {}
void OrvellaSoundSystem::set_source_pose(u32, const SoundPose&) {}
void OrvellaSoundSystem::clear_source_pose(u32) {}
bool OrvellaSoundSystem::is_source_active(u32) {
    return false;
}

// Stand in until environments and buses are built.
bool OrvellaSoundSystem::has_environment(u32) {
    return false;
}
void OrvellaSoundSystem::set_environment(u32, u32) {}
void OrvellaSoundSystem::blend_environments(u32, u32, const u32*, const f32*) {}
void OrvellaSoundSystem::set_bus_volume(u32, f32) {}
f32 OrvellaSoundSystem::bus_volume(u32) {
    return -1.0f;
}
void OrvellaSoundSystem::set_bus_pitch(u32, f32) {}
void OrvellaSoundSystem::set_bus_reverb_volume(u32, f32) {}
void OrvellaSoundSystem::set_bus_speaker_volume(u32, u32, f32) {}

// Stand in until events, voices and parameters are built: nothing plays.
u32 OrvellaSoundSystem::trigger_event(u32, u32, StreamSource*, i32) {
    return no_index;
}
bool OrvellaSoundSystem::has_event(u32) {
    return false;
}
bool OrvellaSoundSystem::is_playing(u32) {
    return false;
}
void OrvellaSoundSystem::stop(u32) {}
void OrvellaSoundSystem::stop_all(u32) {}
void OrvellaSoundSystem::pause_all(u32, f32) {}
void OrvellaSoundSystem::resume_all(u32, f32) {}
void OrvellaSoundSystem::stop_source_bound(u32) {}
void OrvellaSoundSystem::set_finished_callback(u32, u32, const FinishedCallback&) {}
void OrvellaSoundSystem::pause(u32, f32) {}
void OrvellaSoundSystem::resume(u32, f32) {}
void OrvellaSoundSystem::set_parameter_bits(u32, u32, u32) {}
void OrvellaSoundSystem::set_parameter(u32, u32, f32) {}

SoundSystem* make_orvella_sound_system(Allocator& allocator, const char* device_name,
                                       JobDispatcher& jobs, ResourceManager& resources,
                                       OrvellaProject* project) {
    seam_trace("make_orvella_sound_system");
    if (sound_system_maker)
        return sound_system_maker(allocator);
    u64 size = stored_size(resources, master_type, project);
    ProjectCheck check = validate_orvella_project(project, size, allocator);
    if (!check.ok) {
        log_info("Orvella", "The sound master is damaged: %s; there is no sound system.",
                 check.message);
        return nullptr;
    }
    OrvellaSoundSystem* system = make_object<OrvellaSoundSystem>(allocator, allocator, device_name,
                                                                 jobs, resources, project);
    if (system && !system->bus_states()) {
        log_info("Orvella", "No memory for the sound system's buses.");
        delete_object(allocator, system);
        return nullptr;
    }
    return system;
}

} // namespace korvalin
