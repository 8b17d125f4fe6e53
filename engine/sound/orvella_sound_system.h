// OrvellaSoundSystem: the engine's sound system. It plays the events of one sound project (an
// "orvella_master" resource, validated when the system is made) with the sounds of the loaded
// banks, through a SoundOutput on the default audio device. Spaces, sources, playing events,
// voices, actions, fades and parameters live in fixed pools inside the object.
//
// Each update (the frame loop's, with the real frame time) refreshes the bank index when banks
// were loaded or unloaded, then runs the bus, action, voice, stream and reap passes, and last
// moves a device paced by the frames on by the update's time. A change of the default audio
// device, reported by the device listener on the audio service's thread, or
// request_device_reset, rebuilds the output in the next update; without a device the system
// runs silently and tries again at the next reset.
//
// Ownership: make_orvella_sound_system allocates the object from the given allocator; the caller
// deletes it through SoundSystem on that allocator. The project data stays the resource
// manager's and must outlive the system (the system writes a random node's previous choice into
// it). Streams, bus states and the output come from the system's "orvella" allocator.
//
// Threads: main thread only, except the device listener, which only sets the output's lost flag
// and the reset request under the system's lock. The listener is unregistered first thing in the
// destructor, which waits for a notice in progress.
//
// Failure: a damaged project gives no system (null, logged under "Orvella" with the fault), and
// so does an allocator without memory.
#pragma once

#include "foundation/containers/hash_map.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/running_clock.h"
#include "foundation/threads/mutex.h"
#include "platform/xaudio2/device_notifier.h"
#include "sound/bus_state.h"
#include "sound/orvella_bank.h"
#include "sound/orvella_project.h"
#include "sound/sound_records.h"
#include "sound/sound_system.h"

#include <atomic>

namespace korvalin {

class JobDispatcher;
class OrvellaSoundSystem;
class ResourceManager;
class SoundOutput;

// Hears the audio service's default-device changes for one sound system.
class DeviceChangeListener final : public xaudio2::NotificationClient {
public:
    explicit DeviceChangeListener(OrvellaSoundSystem& system) : system_(system) {}

    // Answers for the client interface and the base one.
    xaudio2::Result query_interface(xaudio2::InterfaceId id, void** object) override;
    uint32_t add_ref() override;
    // The system's own reference is never released, so the listener lives as long as it.
    uint32_t release() override;
    xaudio2::Result on_device_state_changed(const char*, uint32_t) override { return 0; }
    xaudio2::Result on_device_added(const char*) override { return 0; }
    xaudio2::Result on_device_removed(const char*) override { return 0; }
    // Marks the output lost when there is one and requests a reset.
    xaudio2::Result on_default_device_changed(xaudio2::DataFlow, xaudio2::EndpointRole,
                                              const char*) override;
    xaudio2::Result on_property_value_changed(const char*, uint32_t) override { return 0; }

private:
    std::atomic<i32> references_{1};
    OrvellaSoundSystem& system_;
};

class OrvellaSoundSystem final : public SoundSystem {
public:
    static constexpr u32 max_sound_spaces = 8;
    static constexpr u32 max_sources = 2048;
    static constexpr u32 max_voices = 256;
    static constexpr u32 max_actions = 256;
    static constexpr u32 max_fades = 256;
    static constexpr u32 max_playing_events = 256;
    static constexpr u32 max_parameter_entries = ParameterPool::capacity;

    // Use make_orvella_sound_system, which validates the project first.
    OrvellaSoundSystem(Allocator& allocator, const char* device_name, JobDispatcher& jobs,
                       ResourceManager& resources, OrvellaProject* project);
    ~OrvellaSoundSystem() override;

    void update(f32 dt) override;
    void refresh_banks() override;

    u32 create_sound_space() override;
    void destroy_sound_space(u32 space) override;
    void stop_all(u32 space) override;
    void pause_all(u32 space, f32 fade_seconds) override;
    void resume_all(u32 space, f32 fade_seconds) override;
    void set_listener_pose(u32 space, u32 listener, const SoundPose& pose) override;
    void set_listener_mode(u32 space, u32 listener, u32 mode) override;
    void set_listener_size(u32 space, u32 listener, const Vector3& half_extents) override;
    void set_listener_mask(u32 space, u32 mask) override;
    bool has_environment(u32 environment) override;
    void set_environment(u32 space, u32 environment) override;
    void blend_environments(u32 space, u32 count, const u32* environments,
                            const f32* weights) override;
    u32 create_source(u32 space) override;
    void destroy_source(u32 source) override;
    void stop_source_bound(u32 source) override;
    void set_source_pose(u32 source, const SoundPose& pose) override;
    void clear_source_pose(u32 source) override;
    bool is_source_active(u32 source) override;
    u32 trigger_event(u32 event, u32 source, StreamSource* stream, i32 tag) override;
    bool has_event(u32 event) override;
    bool is_playing(u32 playing_event) override;
    void stop(u32 playing_event) override;
    void set_finished_callback(u32 space, u32 playing_event,
                               const FinishedCallback& callback) override;
    void pause(u32 playing_event, f32 fade_seconds) override;
    void resume(u32 playing_event, f32 fade_seconds) override;
    void set_bus_volume(u32 bus, f32 db) override;
    f32 bus_volume(u32 bus) override;
    void set_bus_pitch(u32 bus, f32 cents) override;
    void set_bus_reverb_volume(u32 bus, f32 db) override;
    void set_bus_speaker_volume(u32 bus, u32 speaker, f32 db) override;
    void set_parameter_bits(u32 playing_event, u32 parameter, u32 raw_value) override;
    void set_parameter(u32 playing_event, u32 parameter, f32 value) override;
    SoundOutput* output() override { return output_; }
    bool paced_by_frames() override;
    const SpeakerLayout* speaker_layout() override;
    void request_device_reset() override { reset_requested_.store(1); }

    // The bank's data is about to go: every voice playing from it, and its stream, is removed
    // now, and the sound index is rebuilt before it is next read.
    void forget_bank(const void* bank_data) override;

    // What the update passes and tests read.
    const SoundIndex& sound_index() const { return sound_index_; }
    u32 voice_count() const { return voice_count_; }
    const VoiceRecord& voice(u32 index) const { return voices_[index]; }
    u32 action_count() const { return action_count_; }
    const ActionRecord& action(u32 index) const { return actions_[index]; }
    u32 playing_event_count() const { return playing_event_count_; }
    // The random generator's state, which tests seed to know the draws.
    u32& random_state() { return random_state_; }
    // Null for an index out of range or a space or source not in use.
    const SoundSpace* sound_space(u32 space) const;
    const SoundSource* source(u32 source) const;
    const ProjectSections& sections() const { return sections_; }
    BusStateTable* bus_states() { return bus_states_; }
    u32 frame_counter() const { return frame_counter_; }
    f64 time() const { return clock_.now; }
    // The clock the events' start, pause and fire times are held on; tests start it where a
    // long run leaves it.
    RunningClock& clock() { return clock_; }

private:
    friend class DeviceChangeListener;

    void reset_pools();
    // Makes and initialises a new output (replacing a present one after shutting it down);
    // without success the output is null.
    void reopen_output();
    void destroy_output();
    SoundSpace* space_in_use(u32 space);
    SoundSource* source_in_use(u32 source);
    // The playing event of a live id; null for an id that is not live.
    PlayingEvent* live_event(u32 playing_event);
    void set_parameter_value(u32 playing_event, u32 parameter, u32 bits);
    // The bus's state; null, logged, for a name the project lacks.
    BusState* bus_state_logged(u32 bus);

    // Events and voices (orvella_events.cpp).
    f32 source_distance(u32 source) const;
    bool instance_allowed(const EventRecord& event, u32 source);
    // Runs an event action of a playing event; stream is the trigger's, taken (set to null) by
    // the voice that plays it.
    void execute_action(const EventAction& action, u32 playing_event, u32 source, u32 event_name,
                        StreamSource*& stream, i32 tag);
    // The request an event action's play starts from.
    VoiceRecord play_request(u32 source, u32 playing_event, u32 event_name) const;
    void resolve(u32 node, VoiceRecord& request, StreamSource*& stream, i32 tag);
    void play_sound(const SoundNode& node, VoiceRecord request, StreamSource*& stream);
    void silent_voice(const SilenceNode& node, VoiceRecord request);
    // Appends a voice record: false (logged with the event's name) when the table is full.
    bool voice_room(u32 event_name);
    void append_voice(const VoiceRecord& record);
    void destroy_stream(StreamSource* stream);
    void remove_voice(u32 index);
    // A playing event is held while something works on it, so that it cannot finish half way;
    // letting go finishes it when it has no voice and no action left.
    void hold(u32 playing_event);
    void let_go(u32 playing_event);
    void finish(PlayingEvent& event);
    // Removes the voices and actions the selection picks, in table order.
    template <class Selects> void remove_selected(Selects selects);
    // Stops every selected voice in one quantum of the mixer, ahead of their removal: removed
    // one at a time, they could leave the mixer a quantum between two removals in which some
    // are gone and the others still sound.
    template <class Selects> void silence_selected(Selects selects);
    template <class Selects> void fade_selected(Selects selects, f32 fade_seconds, bool pausing);
    bool space_of_source_is(u32 source, u32 space) const;
    void update_project_voice(VoiceRecord& record, f32 dt);
    void remove_all_voices_and_actions();
    void silence_space(u32 space);
    void remove_voices_and_actions_on(u32 source);
    void update_voices(f32 dt);
    void feed_streams();
    void start_and_reap_voices();
    void notify_streams();

    // Pending actions and sustains (orvella_actions.cpp).
    bool action_room(u32 event_name);
    // Appends an action holding its playing event; the caller made sure there is room.
    void append_action(ActionRecordKind kind, const VoiceRecord& request, i32 tag,
                       const void* target);
    void add_delayed_action(const EventAction& action, const VoiceRecord& request, i32 tag);
    void defer_switch(const u32* node, const VoiceRecord& request, i32 tag);
    void start_sustain(const SustainNode& node, VoiceRecord& request, i32 tag);
    SoundFade* take_fade();
    ActionRecord* find_sustain(u32 sustain_id);
    // Voice index is the voice whose time is running out or that finished.
    void hand_over(u32 voice_index);
    void release(ActionRecord& action);
    void remove_action(u32 index);
    void update_actions(f32 dt);

    ProxyAllocator allocator_;
    Allocator& backing_;
    // Guards output_ against the device listener: only replacing the output and the listener's
    // notice take it.
    Mutex lock_;
    JobDispatcher& jobs_;
    ResourceManager& resources_;
    i32 seen_resource_version_ = -1;
    i32 seen_bank_version_ = -1;
    SoundIndex sound_index_;
    OrvellaProject* project_;
    ProjectSections sections_;
    BusStateTable* bus_states_ = nullptr;
    u32 space_free_head_ = 0;
    SoundSpace spaces_[max_sound_spaces];
    u32 source_free_head_ = 0;
    SoundSource sources_[max_sources];
    u32 voice_count_ = 0;
    VoiceRecord voices_[max_voices];
    u32 sustain_counter_ = 0;
    u32 action_count_ = 0;
    ActionRecord actions_[max_actions];
    SoundFade fades_[max_fades];
    u8 fade_in_use_[max_fades] = {};
    u8 fade_search_start_ = 0;
    u32 playing_event_count_ = 0;
    PlayingEvent playing_events_[max_playing_events];
    u32 event_id_counter_ = 0;
    ParameterPool parameters_;
    SoundOutput* output_ = nullptr;
    u32 frame_counter_ = 0;
    RunningClock clock_;
    u32 random_state_ = 0;
    std::atomic<u8> reset_requested_{0};
    const char* device_name_;
    xaudio2::DeviceEnumerator* device_enumerator_ = nullptr;
    DeviceChangeListener device_listener_{*this};
};

// Validates the project (its size is what the resource manager read), then builds the system;
// null for a damaged project (logged with the fault) or without memory. device_name is the
// application's empty text and must outlive the system.
SoundSystem* make_orvella_sound_system(Allocator& allocator, const char* device_name,
                                       JobDispatcher& jobs, ResourceManager& resources,
                                       OrvellaProject* project);

// The "orvella_bank" type's bring-out step: user is the address of the owner's current sound
// system pointer (null while there is none), which forgets the bank before its data goes.
void bring_out_orvella_bank(void* user, void* data);

// Lets a test put a sound system of its own in place: while set, make_orvella_sound_system
// returns what the maker builds from the allocator. Null until a test installs one; set or
// cleared only while no sound system is being made.
using SoundSystemMaker = SoundSystem* (*)(Allocator& allocator);
inline SoundSystemMaker sound_system_maker = nullptr;

} // namespace korvalin
