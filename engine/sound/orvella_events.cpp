// The sound system's events and voices: triggering an event, its actions, resolving the node
// graph into voices, and the per-frame voice, stream, start and reap passes.
#include "foundation/log.h"
#include "foundation/math/matrix_translation.h"
#include "foundation/text/id_hash.h"
#include "resource/resource_manager.h"
#include "sound/orvella_sound_system.h"
#include "sound/sound_output.h"
#include "sound/stream_source.h"
#include "sound/vorbis_decoder.h"

#include <cmath>
#include <cstring>

namespace korvalin {

namespace {

constexpr f32 file_stream_block_seconds = 0.4f;
constexpr f32 streamed_vorbis_block_seconds = 0.5f;
constexpr f32 memory_vorbis_block_seconds = 0.1f;

const char* event_text(u32 name) {
    return IdHash32::to_string(IdHash32(name));
}

xaudio2::WaveFormat wave_format(const SoundFormat& format) {
    return {format.format_tag,  format.channels,        format.sample_rate, format.bytes_per_second,
            format.block_align, format.bits_per_sample, format.extra_size};
}

// Equal bounds give that bound whatever number is drawn, which is how a node asks for a fixed
// volume or pitch.
f32 draw_between(u32& random_state, f32 low, f32 high) {
    return low + (high - low) * f32(next_random(random_state));
}

} // namespace

// Trigger -------------------------------------------------------------------------------------

f32 OrvellaSoundSystem::source_distance(u32 source) const {
    const SoundSource& s = sources_[source];
    // A source without a pose counts as distance 0, so it is within reach of any positive
    // max_distance and is never chosen as the farthest instance to steal.
    if (!s.has_pose)
        return 0.0f;
    Vector3 a = translation_of(s.pose);
    Vector3 b = translation_of(spaces_[s.space].listener.pose);
    Vector3 d{a.x - b.x, a.y - b.y, a.z - b.z};
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Decides whether one more instance of the event may start. When the limit is reached it may make
// room by stopping a running instance, so a call is not a mere query.
bool OrvellaSoundSystem::instance_allowed(const EventRecord& event, u32 source) {
    // The total of playing events is at least the number playing this one, so a limit that covers
    // the total plus the newcomer needs no count. With a limit of 5 and 4 events playing, the
    // answer is yes at once.
    if (event.max_instances >= playing_event_count_ + 1)
        return true;
    u32 count = 0;
    for (const PlayingEvent& playing : playing_events_)
        count += playing.id != 0 && playing.event == &event;
    if (event.max_instances >= count + 1)
        return true;
    PlayingEvent* victim = nullptr;
    // Mode 0 gives up the instance that started first. Mode 1 gives up the farthest one. With any
    // other mode no victim is found and the new instance is refused.
    if (event.steal_mode == 0) {
        for (PlayingEvent& playing : playing_events_) {
            if (playing.id != 0 && playing.event == &event &&
                (!victim || playing.start_time < victim->start_time))
                victim = &playing;
        }
    } else if (event.steal_mode == 1) {
        // The search starts from the newcomer's own distance, so only an instance strictly farther
        // away is stolen. If the new source is the farthest, or ties with the farthest, it is the
        // one that does not play.
        f32 farthest = source_distance(source);
        for (PlayingEvent& playing : playing_events_) {
            if (playing.id == 0 || playing.event != &event)
                continue;
            f32 distance = source_distance(playing.source);
            if (distance > farthest) {
                farthest = distance;
                victim = &playing;
            }
        }
    }
    if (!victim)
        return false;
    stop(victim->id);
    return true;
}

// Returns the id of the playing event, or no_index when nothing was started. The id may already be
// finished on return, for example when the event's sounds were all skipped.
u32 OrvellaSoundSystem::trigger_event(u32 event_name, u32 source, StreamSource* stream, i32 tag) {
    u32 id = no_index;
    if (output_ && playing_event_count_ < max_playing_events && source_in_use(source)) {
        const EventRecord* event = sections_.find_event(event_name);
        if (!event)
            log_info("Orvella", "Event not found in orvella project: '%s'", event_text(event_name));
        // The limit is exclusive: an event with max_distance 20 does not start from a source
        // exactly 20 away.
        bool in_reach = event && (event->max_distance == no_max_distance ||
                                  source_distance(source) < event->max_distance);
        // The instance test comes last because it can stop another instance, which must not happen
        // for an event that is out of reach anyway.
        if (in_reach && instance_allowed(*event, source)) {
            sources_[source].last_active_frame = frame_counter_;
            // The low byte of an id is its slot, so the counter moves on until that slot is free,
            // skipping 0, which marks a free slot, and no_index, which means failure. After 0x105
            // comes 0x106 in slot 6; if 0x006 still plays there, 0x107 takes slot 7. The search
            // needs a free slot to end, hence the count test above.
            do {
                ++event_id_counter_;
            } while (event_id_counter_ == 0 || event_id_counter_ == no_index ||
                     playing_events_[event_id_counter_ & 0xFF].id != 0);
            id = event_id_counter_;
            PlayingEvent& playing = playing_events_[id & 0xFF];
            playing = PlayingEvent{};
            playing.id = id;
            playing.event = event;
            playing.source = source;
            playing.start_time = clock_.now;
            playing_event_count_ += 1;
            // Held while its actions run, so that a stop action of its own cannot end it half way;
            // an event left with nothing to play finishes at once.
            hold(id);
            for (u32 i = 0; i < event->action_count; ++i) {
                const EventAction& action = *event->action(i);
                if (action.delay <= 0.0f) {
                    // The stream goes by reference: the first sound that takes it sets it to null,
                    // so later actions of the same event look their sounds up in the index
                    // instead.
                    execute_action(action, id, source, event_name, stream, tag);
                } else {
                    add_delayed_action(action, play_request(source, id, event_name), tag);
                }
            }
            let_go(id);
        }
    }
    // A stream no voice took is the trigger's to end.
    destroy_stream(stream);
    return id;
}

// Fills in what voices and delayed actions share. The top node is left unset here, and resolve
// sets it from the first node it visits.
VoiceRecord OrvellaSoundSystem::play_request(u32 source, u32 playing_event, u32 event_name) const {
    VoiceRecord request;
    request.source = source;
    request.playing_event = playing_event;
    request.start_pending = 1;
    request.event_name = event_name;
    return request;
}

void OrvellaSoundSystem::execute_action(const EventAction& action, u32 playing_event, u32 source,
                                        u32 event_name, StreamSource*& stream, i32 tag) {
    const u32* node = sections_.node_at(action.node);
    // Matching goes by top node and source, not by playing event, so a stop, release or pause
    // action also reaches what other events started from the same node on this source.
    auto in_scope = [node, source](const VoiceRecord& record) {
        return record.top_node == node && record.source == source;
    };
    switch (ActionKind(action.kind)) {
    case ActionKind::play: {
        VoiceRecord request = play_request(source, playing_event, event_name);
        request.follow_source = action.follow_or_fade != 0;
        request.stop_with_source = action.stop_with_source != 0;
        resolve(action.node, request, stream, tag);
        break;
    }
    case ActionKind::stop:
        remove_selected(in_scope);
        break;
    case ActionKind::release:
        // A sustain lives in the action list, not among the voices, and its request carries the
        // same top node and source, so the same test finds it.
        for (u32 i = 0; i < action_count_; ++i) {
            if (actions_[i].kind == u32(ActionRecordKind::sustain) && in_scope(actions_[i].request))
                release(actions_[i]);
        }
        break;
    case ActionKind::pause:
    case ActionKind::resume:
        fade_selected(in_scope, action.fade_time(), ActionKind(action.kind) == ActionKind::pause);
        break;
    }
}

// Resolve -------------------------------------------------------------------------------------

void OrvellaSoundSystem::resolve(u32 node, VoiceRecord& request, StreamSource*& stream, i32 tag) {
    // A random node's children never see the trigger's stream; it stays the trigger's.
    StreamSource* no_stream = nullptr;
    StreamSource** passed = &stream;
    // Only a random node goes round again, with the child it chose; the other kinds hand the
    // request on and return. The loop ends because check_cycles in the project check refuses
    // random and sustain nodes that lead back to themselves.
    for (;;) {
        u32* record = sections_.node_at(node);
        // Set once, at the first node. A voice reached through a random node thus still carries
        // the node its action named, and a later stop action on that node finds it. A request that
        // arrives with a top node keeps it.
        if (!request.top_node)
            request.top_node = record;
        switch (NodeKind(*record)) {
        case NodeKind::sound:
            play_sound(*reinterpret_cast<const SoundNode*>(record), request, *passed);
            return;
        case NodeKind::random:
            node = choose_weighted(random_state_, *reinterpret_cast<RandomNode*>(record));
            passed = &no_stream;
            if (node == no_index)
                return;
            continue;
        case NodeKind::silence:
            silent_voice(*reinterpret_cast<const SilenceNode*>(record), request);
            return;
        case NodeKind::switch_case:
            defer_switch(record, request, tag);
            return;
        case NodeKind::sustain:
            start_sustain(*reinterpret_cast<const SustainNode*>(record), request, tag);
            return;
        }
        return;
    }
}

// Callers ask this before they create a voice or take the stream, so a refused sound leaves
// nothing to undo.
bool OrvellaSoundSystem::voice_room(u32 event_name) {
    if (voice_count_ < max_voices)
        return true;
    log_info("[Orvella]", "Too many playing voices, sound skipped %s", event_text(event_name));
    return false;
}

// Needs a place confirmed by voice_room, since the array is not checked here. Counting the voice
// on its event keeps the event alive until remove_voice takes the count back.
void OrvellaSoundSystem::append_voice(const VoiceRecord& record) {
    if (PlayingEvent* event = live_event(record.playing_event))
        event->voice_count += 1;
    voices_[voice_count_++] = record;
}

// Takes the request by value because it fills in a voice, stream and bank of its own. The order
// matters: room is checked first, the stream is taken next, and the record is appended only once a
// voice exists.
void OrvellaSoundSystem::play_sound(const SoundNode& node, VoiceRecord request,
                                    StreamSource*& passed) {
    if (!voice_room(request.event_name))
        return;
    bool loop = node.loop != 0;
    // The index points into bank memory, so it is brought up to date with the loaded resources
    // before the lookup below. The cast lets a seen version of -1 stand for one that must be
    // refreshed.
    if (i32(resources_.version()) != seen_resource_version_)
        refresh_banks();
    StreamSource* stream = nullptr;
    SoundVoice* voice = nullptr;
    if (passed) {
        // The format is asked for before the stream is taken: on this early return the stream
        // still belongs to the trigger, which destroys it.
        const void* block = passed->format_block();
        if (!block) {
            log_info("[Orvella]", "A stream without a format cannot play, sound skipped %s",
                     event_text(request.event_name));
            return;
        }
        // Ownership moves here. Clearing the caller's pointer keeps the trigger from destroying a
        // stream that a voice plays, and from now on this method must destroy it on failure.
        stream = passed;
        passed = nullptr;
        stream->set_owner_tag(0);
        const SoundRecord& header = *static_cast<const SoundRecord*>(block);
        voice = output_->create_stream_voice(wave_format(header.format), header.frames, true);
    } else {
        const SoundIndexEntry* entry = sound_index_.get(node.sound_id());
        if (!entry) {
            log_info("[Orvella]", "Sound for event '%s' not found in any loaded soundbank",
                     event_text(request.event_name));
            return;
        }
        const SoundRecord& record = *entry->record;
        bool vorbis = record.format.format_tag == vorbis_format_tag;
        u32 length = loop ? no_index : record.frames;
        // The voice is created for what the source delivers. A decoder hands out decoded samples,
        // so its own format replaces the record's Vorbis one.
        SoundFormat format = record.format;
        u32 name_id = u32(node.sound_id() >> 32);
        // Two facts choose the source: a nonzero stream_size means the rest is read from the
        // companion, and the format tag says whether it must be decoded. Plain PCM held in memory
        // needs no source, and stream stays null for it.
        if (entry->stream_size != 0 && vorbis) {
            auto* decoder = make_object<VorbisPingPongStreamDecoder>(
                allocator_, jobs_, resources_, record, 0u, entry->bank, entry->stream_offset,
                entry->stream_size, streamed_vorbis_block_seconds, u8(loop), allocator_, name_id);
            if (decoder)
                format = decoder->format();
            stream = decoder;
        } else if (entry->stream_size != 0) {
            stream = make_file_stream_source(allocator_, allocator_, resources_, record, 0u,
                                             entry->bank, entry->stream_offset, entry->stream_size,
                                             file_stream_block_seconds, u8(loop));
        } else if (vorbis) {
            auto* decoder = make_object<VorbisPingPongDecoder>(allocator_, jobs_, record,
                                                               memory_vorbis_block_seconds,
                                                               u8(loop), allocator_, name_id);
            if (decoder) {
                format = decoder->format();
                decoder->prepare();
            }
            stream = decoder;
        }
        // A source that could not be made also leaves stream null. The second test keeps such a
        // sound from being played straight from memory as if it were PCM, so voice stays null and
        // the branch below cleans up.
        if (stream)
            voice = output_->create_stream_voice(wave_format(format), length, true);
        else if (!vorbis && entry->stream_size == 0)
            voice = output_->create_memory_voice(record, loop, true);
        // Remembered so that forget_bank can find the voices that read from this bank.
        request.bank = entry->bank_data;
    }
    // The stream may be the trigger's, taken above, or one made here; either way no record owns it
    // yet, so it is destroyed on the spot.
    if (!voice) {
        destroy_stream(stream);
        log_info("[Orvella]", "Too many playing voices, sound skipped %s",
                 event_text(request.event_name));
        return;
    }
    voice->event_name = request.event_name;
    const DistanceCurve& curve = sections_.curve(node.curve);
    DistanceCurveContext context{sections_.curve_keys(curve), curve.key_count};
    static_assert(sizeof context <= sizeof voice->attenuation_context);
    // The context is a local, so it is copied into the voice's own storage, where
    // distance_curve_attenuation finds it later. The assertion above keeps a grown context from
    // overrunning that storage.
    std::memcpy(voice->attenuation_context, &context, sizeof context);
    voice->attenuation = distance_curve_attenuation;
    voice->range = node.range;
    // Volume and pitch are drawn once for the voice: repeated triggers differ, while one voice
    // keeps its values to its end.
    voice->volume_factor = draw_between(random_state_, node.min_volume, node.max_volume);
    voice->pitch_factor = draw_between(random_state_, node.min_pitch, node.max_pitch);
    voice->reverb_factor = node.reverb_send;
    voice->spread = node.spread;
    voice->directionality = node.directionality;
    voice->centre = node.centre;
    if (request.fade_in_time != 0.0f) {
        voice->own_fade.fade_in = 0.0f;
        voice->own_fade.fade_in_remaining = request.fade_in_time;
    }
    request.voice = voice;
    // From here the voice record owns both the voice and the stream, and remove_voice releases
    // them.
    request.stream = stream;
    request.start_pending = 1;
    // Taken at the start. A voice that does not follow its source keeps sounding from this pose.
    request.pose = sources_[request.source].pose;
    request.bus = node.bus;
    request.bindings = node.first_binding;
    request.parameter_frame = frame_counter_ - 1;
    append_voice(request);
}

// Silence counts time only for a sustain: outside one it has nothing to hand over to.
void OrvellaSoundSystem::silent_voice(const SilenceNode& node, VoiceRecord request) {
    if (request.sustain_id == no_index || !voice_room(request.event_name))
        return;
    request.voice = nullptr;
    request.remaining = node.duration;
    // A record without a voice must not be pending, because the start pass calls start on the
    // voice of every pending record.
    request.start_pending = 0;
    append_voice(request);
}

// Removal and finishing -----------------------------------------------------------------------

void OrvellaSoundSystem::destroy_stream(StreamSource* stream) {
    destroy_stream_source(stream, allocator_);
}

// Fills the gap with the last voice, so the order changes and the same index then holds another
// voice: a loop that removes must look at it again. The record is copied first because its slot is
// overwritten.
void OrvellaSoundSystem::remove_voice(u32 index) {
    VoiceRecord removed = voices_[index];
    voices_[index] = voices_[--voice_count_];
    if (removed.voice && output_)
        output_->destroy_voice(removed.voice);
    // Destroyed after the voice, which may still have blocks of this stream queued.
    destroy_stream(removed.stream);
    // The event finishes with its last voice only if no actions are counted on it. A held event,
    // or one that still has delayed actions, stays.
    if (PlayingEvent* event = live_event(removed.playing_event)) {
        event->voice_count -= 1;
        if (event->voice_count == 0 && event->action_count == 0)
            finish(*event);
    }
}

// Uses the action count as a hold on the event: while it is above zero, losing the last voice does
// not finish it. Each hold needs one let_go.
void OrvellaSoundSystem::hold(u32 playing_event) {
    if (PlayingEvent* event = live_event(playing_event))
        event->action_count += 1;
}

void OrvellaSoundSystem::let_go(u32 playing_event) {
    PlayingEvent* event = live_event(playing_event);
    if (!event)
        return;
    event->action_count -= 1;
    if (event->voice_count == 0 && event->action_count == 0)
        finish(*event);
}

// Expects an event with no voices and no actions left. The callback runs first, while the slot
// still carries its id and parameters.
void OrvellaSoundSystem::finish(PlayingEvent& event) {
    if (event.callback.function)
        event.callback.function(event.callback.context, event.id);
    u32 entry = event.parameter_head;
    while (entry != no_index) {
        // The link is read before it is overwritten. Entries 4 and 7 of an event, put back on a
        // free list headed by 2, leave the list as 7, 4, 2.
        u32 next = parameters_.entries[entry].next;
        parameters_.entries[entry].next = parameters_.free_head;
        parameters_.free_head = entry;
        entry = next;
    }
    playing_event_count_ -= 1;
    // Clearing the id frees the slot for trigger_event, and later calls with the old id find
    // nothing.
    event = PlayingEvent{};
}

// Gathers the stops in one operation set and commits them together, so the chosen voices fall
// silent at the same moment. The set number differs from the one used for starts, so committing
// one does not apply the other.
template <class Selects> void OrvellaSoundSystem::silence_selected(Selects selects) {
    constexpr u32 stop_set = 2;
    if (!output_ || output_->lost.load())
        return;
    bool stopped = false;
    for (u32 i = 0; i < voice_count_; ++i) {
        if (voices_[i].voice && selects(voices_[i])) {
            voices_[i].voice->stop(stop_set);
            stopped = true;
        }
    }
    if (stopped)
        output_->engine->commit_changes(stop_set);
}

// Silences the whole selection before taking it apart, so that voices are not cut off one after
// another. A removal leaves the index where it is, since another record has moved into that place.
template <class Selects> void OrvellaSoundSystem::remove_selected(Selects selects) {
    silence_selected(selects);
    for (u32 i = 0; i < voice_count_;) {
        if (selects(voices_[i]))
            remove_voice(i);
        else
            ++i;
    }
    for (u32 i = 0; i < action_count_;) {
        if (selects(actions_[i].request))
            remove_action(i);
        else
            ++i;
    }
}

template <class Selects>
void OrvellaSoundSystem::fade_selected(Selects selects, f32 fade_seconds, bool pausing) {
    auto fade = [&](VoiceRecord& record) {
        if (!selects(record))
            return;
        // A pause takes effect when its fade is over: asked for at 10 s with a 2 s fade, it is due
        // at 12 s. Resuming moves the time out to the largest float, which the clock does not
        // reach.
        record.pause_time = pausing ? clock_.now + fade_seconds : f64(largest_float);
        record.fade_start = clock_.now;
        record.fade_duration = fade_seconds;
        record.fade_direction = pausing ? -1.0f : 1.0f;
    };
    for (u32 i = 0; i < voice_count_; ++i)
        fade(voices_[i]);
    // Waiting actions are marked too, so that what they start later carries the same pause.
    for (u32 i = 0; i < action_count_; ++i)
        fade(actions_[i].request);
}

void OrvellaSoundSystem::remove_all_voices_and_actions() {
    remove_selected([](const VoiceRecord&) { return true; });
}

// Stops the sound only. The voice records, their streams and their events stay until something
// else removes them.
void OrvellaSoundSystem::silence_space(u32 space) {
    silence_selected(
        [this, space](const VoiceRecord& r) { return space_of_source_is(r.source, space); });
}

void OrvellaSoundSystem::remove_voices_and_actions_on(u32 source) {
    remove_selected([source](const VoiceRecord& record) { return record.source == source; });
}

bool OrvellaSoundSystem::space_of_source_is(u32 source, u32 space) const {
    // The range test comes first because it guards the array access. A source no longer in use
    // belongs to no space.
    return source < max_sources && sources_[source].in_use && sources_[source].space == space;
}

// Has to run while the bank's memory is still there, because voices that read from it are stopped
// and destroyed here.
void OrvellaSoundSystem::forget_bank(const void* bank_data) {
    remove_selected([bank_data](const VoiceRecord& record) { return record.bank == bank_data; });
    // The index still points into the bank: rebuild it before it is read again.
    sound_index_.clear();
    // No version equals -1 in normal counting, so the next play_sound refreshes the banks.
    seen_resource_version_ = -1;
    seen_bank_version_ = -1;
}

void bring_out_orvella_bank(void* user, void* data) {
    // user points at the variable that holds the system, so the system current at the time of the
    // call is used, and a null one is skipped.
    SoundSystem* system = user ? *static_cast<SoundSystem* const*>(user) : nullptr;
    if (system)
        system->forget_bank(data);
}

// Operations on playing events ----------------------------------------------------------------

bool OrvellaSoundSystem::has_event(u32 event) {
    // Without an output every name counts as present, so a silent machine does not report missing
    // events.
    return !output_ || sections_.find_event(event) != nullptr;
}

bool OrvellaSoundSystem::is_playing(u32 playing_event) {
    return live_event(playing_event) != nullptr;
}

void OrvellaSoundSystem::stop(u32 playing_event) {
    // An id that is finished is ignored. For a live one, removing its last voice or action
    // finishes it and runs its callback.
    if (!live_event(playing_event))
        return;
    remove_selected(
        [playing_event](const VoiceRecord& r) { return r.playing_event == playing_event; });
}

void OrvellaSoundSystem::pause(u32 playing_event, f32 fade_seconds) {
    fade_selected(
        [playing_event](const VoiceRecord& r) { return r.playing_event == playing_event; },
        fade_seconds, true);
}

void OrvellaSoundSystem::resume(u32 playing_event, f32 fade_seconds) {
    fade_selected(
        [playing_event](const VoiceRecord& r) { return r.playing_event == playing_event; },
        fade_seconds, false);
}

void OrvellaSoundSystem::stop_all(u32 space) {
    remove_selected(
        [this, space](const VoiceRecord& r) { return space_of_source_is(r.source, space); });
}

void OrvellaSoundSystem::pause_all(u32 space, f32 fade_seconds) {
    fade_selected(
        [this, space](const VoiceRecord& r) { return space_of_source_is(r.source, space); },
        fade_seconds, true);
}

void OrvellaSoundSystem::resume_all(u32 space, f32 fade_seconds) {
    fade_selected(
        [this, space](const VoiceRecord& r) { return space_of_source_is(r.source, space); },
        fade_seconds, false);
}

// Only a source active in this frame has anything playing on it.
void OrvellaSoundSystem::stop_source_bound(u32 source) {
    if (!is_source_active(source))
        return;
    remove_selected(
        [source](const VoiceRecord& r) { return r.source == source && r.stop_with_source != 0; });
}

void OrvellaSoundSystem::set_finished_callback(u32 space, u32 playing_event,
                                               const FinishedCallback& callback) {
    // The callback is stored only while the event is live. One set after the event has finished is
    // dropped and is not called.
    if (PlayingEvent* event = live_event(playing_event)) {
        event->callback = callback;
        event->callback_owner = space;
    }
}

// Update passes -------------------------------------------------------------------------------

void OrvellaSoundSystem::update_project_voice(VoiceRecord& record, f32 dt) {
    SoundSource& source = sources_[record.source];
    source.last_active_frame = frame_counter_;
    SoundVoice& voice = *record.voice;
    // The voice gets the record's pose in both cases; following only decides whether that pose is
    // renewed from the source or stays where it was.
    if (source.has_pose) {
        if (record.follow_source)
            record.pose = source.pose;
        voice.pose = record.pose;
        voice.positional = 1;
    } else {
        voice.positional = 0;
    }
    const BusState& bus = bus_states_->states()[record.bus];
    // Decibels become a factor as 10^(dB/20), so -20 dB gives 0.1 and 0 dB gives 1. Pitch is in
    // cents: 1200 doubles it and -1200 halves it.
    voice.bus_volume = std::pow(10.0f, 0.05f * bus.volume);
    voice.bus_pitch = std::exp2(bus.pitch / 1200.0f);
    voice.bus_reverb = std::pow(10.0f, 0.05f * bus.reverb);
    for (u32 i = 0; i < speaker_count; ++i)
        voice.speaker_volumes[i] = std::pow(10.0f, 0.05f * bus.speaker_volumes[i]);
    if (record.bindings != no_index) {
        const PlayingEvent& event = playing_events_[record.playing_event & 0xFF];
        // The first binding of the chain tells whether distance is needed by the evaluation.
        bool with_distance = sections_.binding(record.bindings).uses_distance != 0;
        EvaluationList list = make_evaluation_list(parameters_, event.parameter_head, with_distance,
                                                   source_distance(record.source));
        BindingResult bound = apply_bindings(sections_, record.bindings, list);
        voice.parameter_volume = std::pow(10.0f, 0.05f * bound.db);
        voice.parameter_pitch = std::exp2(bound.cents / 1200.0f);
    }
    // Hands over before the voice ends, while less than the threshold remains, so the next sound
    // can overlap it. The pointer difference is the voice's index.
    if (record.sustain_id != no_index && voice.remaining_time() < record.sustain_threshold)
        hand_over(u32(&record - voices_));
    if (record.pause_time < clock_.now && !voice.paused)
        voice.pause();
    else if (record.pause_time > clock_.now && voice.paused)
        voice.resume();
    // The end value e is 0 for a pause and 1 for a resume, and the factor moves there in a
    // straight line from the opposite end. Half a second into a 2 s pause the share is 0.25 and
    // the factor 0.75; a resume at that point gives 0.25.
    if (record.fade_direction != 0.0f) {
        f64 t = clock_.now - record.fade_start;
        f32 e = (record.fade_direction + 1.0f) / 2.0f;
        // A fade of zero length fails this test and lands on its end value at once, which also
        // avoids dividing by zero.
        if (t < record.fade_duration && record.fade_duration > 0.0f) {
            f32 share = f32(t / record.fade_duration);
            voice.pause_fade = (1.0f - share) * (1.0f - e) + share * e;
        } else {
            voice.pause_fade = e;
            record.fade_direction = 0.0f;
        }
    }
    voice.update_output(dt, spaces_[source.space].listener);
}

void OrvellaSoundSystem::update_voices(f32 dt) {
    // A hand-over appends voices, which are updated in this pass as well.
    for (u32 i = 0; i < voice_count_; ++i) {
        VoiceRecord& record = voices_[i];
        if (record.voice) {
            update_project_voice(record, dt);
            continue;
        }
        sources_[record.source].last_active_frame = frame_counter_;
        // A silence has no voice to pause, so its pause consists of not counting the time down.
        if (record.pause_time > clock_.now)
            record.remaining -= dt;
        if (record.sustain_id != no_index && record.remaining < record.sustain_threshold)
            hand_over(i);
    }
}

void OrvellaSoundSystem::feed_streams() {
    for (u32 i = 0; i < voice_count_; ++i) {
        VoiceRecord& record = voices_[i];
        SoundVoice* voice = record.voice;
        // At most two buffers are queued, one to play and one to follow it, and a voice gets at
        // most one new block per pass.
        if (!record.stream || !voice || voice->stream_ended() || voice->buffers_queued() >= 2)
            continue;
        StreamBuffer buffer = record.stream->next_buffer();
        // The last block can still carry audio.
        if (buffer.block) {
            // A block begins with the SoundRecord layout, so the second word is audio_size. A
            // block without audio is not submitted.
            u32 header[2];
            std::memcpy(header, buffer.block, sizeof header);
            if (header[1] != 0)
                voice->submit(buffer.block);
        }
        if (buffer.finished)
            voice->end_stream();
    }
}

void OrvellaSoundSystem::start_and_reap_voices() {
    // The voices an update starts begin together, in one quantum of the mixer.
    constexpr u32 start_set = 1;
    bool started = false;
    for (u32 i = 0; i < voice_count_;) {
        VoiceRecord& record = voices_[i];
        // A voice started here is passed over by the finished test until the next call, since it
        // does not play before the commit below.
        if (record.start_pending) {
            record.voice->start(start_set);
            record.start_pending = 0;
            started = true;
            ++i;
            continue;
        }
        bool finished = record.voice ? !record.voice->is_playing() : record.remaining < 0.0f;
        if (!finished) {
            ++i;
            continue;
        }
        // The last chance to hand over for a sound that ended before its threshold was noticed. It
        // comes before the removal so that a successor is already counted and the event does not
        // finish in between.
        if (record.sustain_id != no_index)
            hand_over(i);
        remove_voice(i);
    }
    if (started && output_)
        output_->engine->commit_changes(start_set);
}

void OrvellaSoundSystem::notify_streams() {
    for (u32 i = 0; i < voice_count_; ++i) {
        if (StreamSource* stream = voices_[i].stream) {
            stream->frame_notify_1();
            stream->frame_notify_2();
        }
    }
}

} // namespace korvalin
