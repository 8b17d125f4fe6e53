// The sound system's pending actions: switches evaluated in the next update (after scripts set
// parameters), event actions waiting for their delay, and sustains with their hand-overs,
// release and shared fade.
#include "foundation/log.h"
#include "foundation/text/id_hash.h"
#include "sound/orvella_sound_system.h"

#include <algorithm>

namespace korvalin {

namespace {

// start_sustain begins at start, or at looping when there is neither a start node nor a start
// threshold. hand_over moves start to looping, release moves either to released, and hand_over
// sets finished once the shared fade has run out. update_actions removes the finished ones.
enum SustainPhase : u32 {
    sustain_start = 0,
    sustain_looping = 1,
    sustain_released = 2,
    sustain_finished = 3
};

// Fades out after delay over time unless a fade-out already ends sooner; a fade-in still
// running past the fade-out's end is cut to it.
void fade_out(SoundFade& fade, f32 delay, f32 time) {
    // Delay and time are lowered separately: a pending 2 and 0.5 met by 1 and 3 become 1 and 0.5.
    fade.fade_out_delay = std::min(fade.fade_out_delay, delay);
    fade.fade_out_remaining = std::min(fade.fade_out_remaining, time);
    // A fade_in_remaining of largest_float is left alone. With delay 0.5 and time 1, a fade-in
    // with 3 left is cut to 1.5.
    if (fade.fade_in_remaining != largest_float && fade.fade_in_remaining > delay + time)
        fade.fade_in_remaining = delay + time;
}

} // namespace

// Only checks and logs; it reserves nothing, so anything that may add actions in between calls for
// a new check.
bool OrvellaSoundSystem::action_room(u32 event_name) {
    if (action_count_ < max_actions)
        return true;
    log_info("[Orvella]", "Too many playing actions, sound skipped %s",
             IdHash32::to_string(IdHash32(event_name)));
    return false;
}

// The caller must have checked action_room. The target is kept as a pointer and read when the
// action runs, so it has to outlive the action; its type follows from the kind. The hold on the
// playing event is given back in remove_action.
void OrvellaSoundSystem::append_action(ActionRecordKind kind, const VoiceRecord& request, i32 tag,
                                       const void* target) {
    ActionRecord& added = actions_[action_count_++];
    added = ActionRecord{};
    added.kind = u32(kind);
    added.request = request;
    added.tag = tag;
    added.target = target;
    hold(request.playing_event);
}

void OrvellaSoundSystem::add_delayed_action(const EventAction& action, const VoiceRecord& request,
                                            i32 tag) {
    if (!action_room(request.event_name))
        return;
    append_action(ActionRecordKind::delayed_action, request, tag, &action);
    // With now at 10 and a delay of 0.5, the action runs in the first update whose clock is past
    // 10.5.
    actions_[action_count_ - 1].timing.fire_time = clock_.now + action.delay;
}

void OrvellaSoundSystem::defer_switch(const u32* node, const VoiceRecord& request, i32 tag) {
    if (action_room(request.event_name))
        append_action(ActionRecordKind::switch_evaluation, request, tag, node);
}

SoundFade* OrvellaSoundSystem::take_fade() {
    // One fade per sustain action, and there are as many fades as actions: one is always free.
    u8 at = fade_search_start_;
    while (fade_in_use_[at])
        ++at;
    fade_in_use_[at] = 1;
    fade_search_start_ = u8(at + 1);
    fades_[at] = SoundFade{};
    return &fades_[at];
}

// Starts the first sound of a sustain and records the action that later loops and releases it.
// Voices are tied to the action by sustain_id alone, which is written into the caller's request
// before anything is resolved.
void OrvellaSoundSystem::start_sustain(const SustainNode& node, VoiceRecord& request, i32 tag) {
    if (!action_room(request.event_name))
        return;
    ActionRecord sustain;
    sustain.kind = u32(ActionRecordKind::sustain);
    // Copied before the id and threshold are set, so each later loop or end sound starts from the
    // request as it came in.
    sustain.request = request;
    sustain.tag = -1;
    sustain.target = &node;
    u32 id = ++sustain_counter_;
    request.sustain_id = id;
    StreamSource* no_stream = nullptr;
    u32 phase;
    if (node.start_node != no_index) {
        phase = sustain_start;
        request.sustain_threshold = node.start_threshold;
        resolve(node.start_node, request, no_stream, tag);
    } else if (node.start_threshold > 0.0f) {
        phase = sustain_start;
        request.sustain_threshold = node.start_threshold;
        // Without a start node, a silent voice takes the place of the start sound, so that there
        // is a voice to hand over to the loop.
        silent_voice(SilenceNode{u32(NodeKind::silence), 0, node.start_threshold}, request);
    } else {
        phase = sustain_looping;
        request.sustain_threshold = node.loop_threshold;
        resolve(node.loop_node, request, no_stream, tag);
    }
    sustain.timing.sustain = {phase, id};
    // What the start resolved may have filled the table.
    if (!action_room(request.event_name))
        return;
    // Taken only when the record is sure to be stored, since remove_action is what gives a fade
    // back. If the table was full instead, the voices already started carry an id no action has,
    // and hand_over clears it.
    sustain.fade = take_fade();
    actions_[action_count_++] = sustain;
    hold(request.playing_event);
}

// Each hand-over gives the sustain a new id, so an id from an earlier round finds nothing and null
// is a normal answer.
ActionRecord* OrvellaSoundSystem::find_sustain(u32 sustain_id) {
    for (u32 i = 0; i < action_count_; ++i) {
        ActionRecord& action = actions_[i];
        if (action.kind == u32(ActionRecordKind::sustain) &&
            action.timing.sustain.sustain_id == sustain_id)
            return &action;
    }
    return nullptr;
}

// Passes a sustain from one of its voices to a new round of the loop node: the old voice fades out
// while the new ones fade in. A released sustain keeps looping this way until its shared fade is
// complete, so the sound does not stop short during the release.
void OrvellaSoundSystem::hand_over(u32 voice_index) {
    ActionRecord* sustain = find_sustain(voices_[voice_index].sustain_id);
    if (!sustain) {
        voices_[voice_index].sustain_id = no_index;
        return;
    }
    const SustainNode& node = *static_cast<const SustainNode*>(sustain->target);
    u32& phase = sustain->timing.sustain.state;
    if (SoundVoice* voice = voices_[voice_index].voice) {
        if (phase == sustain_start)
            fade_out(voice->own_fade, node.start_fade_delay, node.start_fade_time);
        else
            fade_out(voice->own_fade, node.loop_fade_delay, node.loop_fade_time);
    }
    f32 fade_in;
    if (phase == sustain_start) {
        fade_in = node.loop_fade_in;
        phase = sustain_looping;
    } else if (phase == sustain_looping ||
               (phase == sustain_released && sustain->fade->fade_out < 1.0f)) {
        fade_in = node.loop_fade_time;
    } else {
        // The shared fade is complete, so no new round starts; the action itself is removed in the
        // next update_actions.
        if (phase == sustain_released)
            phase = sustain_finished;
        voices_[voice_index].sustain_id = no_index;
        return;
    }
    // From here on release and update_actions match only the new round; older voices are left to
    // their own fade.
    u32 id = ++sustain_counter_;
    sustain->timing.sustain.sustain_id = id;
    VoiceRecord request = sustain->request;
    request.sustain_id = id;
    request.sustain_threshold = node.loop_threshold;
    request.fade_in_time = fade_in;
    // Voices resolved below are found from this index on.
    u32 first_new = voice_count_;
    StreamSource* no_stream = nullptr;
    resolve(node.loop_node, request, no_stream, 0);
    // release attached the shared fade only to the voices that existed then, so a round begun
    // after it must be attached here or it would play on at full level.
    if (phase == sustain_released) {
        for (u32 i = first_new; i < voice_count_; ++i) {
            if (voices_[i].voice && voices_[i].sustain_id == id)
                voices_[i].voice->shared_fade = sustain->fade;
        }
    }
    // Cut from the sustain, so this voice cannot hand over a second time.
    voices_[voice_index].sustain_id = no_index;
}

// Attaches the current round to the sustain's shared fade, starts the end sound and sets the fade
// going. A second release returns early, so the end sound is not played twice.
void OrvellaSoundSystem::release(ActionRecord& sustain) {
    u32& phase = sustain.timing.sustain.state;
    if (phase == sustain_released)
        return;
    const SustainNode& node = *static_cast<const SustainNode*>(sustain.target);
    u32 id = sustain.timing.sustain.sustain_id;
    for (u32 i = 0; i < voice_count_; ++i) {
        if (voices_[i].voice && voices_[i].sustain_id == id)
            voices_[i].voice->shared_fade = sustain.fade;
    }
    phase = sustain_released;
    if (node.end_node != no_index) {
        // The end sound belongs to no sustain: it plays out after the loop is gone.
        VoiceRecord request = sustain.request;
        request.fade_in_time = node.end_fade_in;
        StreamSource* no_stream = nullptr;
        resolve(node.end_node, request, no_stream, 0);
    }
    fade_out(*sustain.fade, node.release_delay, node.release_time);
}

// Fills the gap with the last action, so order is not kept and a loop must look at the same index
// again. The copy keeps the fade and the playing event readable after the slot is overwritten.
void OrvellaSoundSystem::remove_action(u32 index) {
    ActionRecord removed = actions_[index];
    actions_[index] = actions_[--action_count_];
    actions_[action_count_] = ActionRecord{};
    if (removed.kind == u32(ActionRecordKind::sustain) && removed.fade) {
        u32 fade = u32(removed.fade - fades_);
        fade_in_use_[fade] = 0;
        fade_search_start_ = u8(fade);
    }
    let_go(removed.request.playing_event);
}

// Runs the actions that are due and keeps the rest. The count is read anew on each pass, so
// actions added by a switch or a delayed action are visited in this same update.
void OrvellaSoundSystem::update_actions(f32 dt) {
    for (u32 i = 0; i < action_count_;) {
        ActionRecord& action = actions_[i];
        VoiceRecord& request = action.request;
        switch (ActionRecordKind(action.kind)) {
        case ActionRecordKind::switch_evaluation:
            // A pause_time before now means the request is paused, and the switch waits for a
            // later update.
            if (request.pause_time >= clock_.now) {
                // Removing the action overwrites its slot, so the record is copied first; going
                // first also frees the slot for what the switch starts.
                ActionRecord taken = action;
                // The event is held while its switch plays, then the action goes.
                hold(request.playing_event);
                remove_action(i);
                PlayingEvent* event = live_event(taken.request.playing_event);
                // Parameters and distance are read now, not when the switch was deferred. An event
                // that is no longer live gives no parameters of its own.
                EvaluationList list =
                    make_evaluation_list(parameters_, event ? event->parameter_head : no_index,
                                         true, source_distance(taken.request.source));
                u32 chosen = choose_switch(random_state_,
                                           *static_cast<const SwitchNode*>(taken.target), list);
                StreamSource* no_stream = nullptr;
                if (chosen != no_index)
                    resolve(chosen, taken.request, no_stream, taken.tag);
                let_go(taken.request.playing_event);
                continue;
            }
            break;
        case ActionRecordKind::delayed_action:
            if (request.pause_time < clock_.now) {
                // Pausing pushes the moment back by each frame's time, so the delay left stays the
                // same.
                action.timing.fire_time += dt;
            } else if (clock_.now > action.timing.fire_time) {
                ActionRecord taken = action;
                hold(request.playing_event);
                remove_action(i);
                StreamSource* no_stream = nullptr;
                execute_action(*static_cast<const EventAction*>(taken.target),
                               taken.request.playing_event, taken.request.source,
                               taken.request.event_name, no_stream, taken.tag);
                let_go(taken.request.playing_event);
                continue;
            }
            break;
        case ActionRecordKind::sustain: {
            // The shared fade is advanced here, once per update, however many voices use it.
            advance_fade(*action.fade, dt);
            u32 phase = action.timing.sustain.state;
            if (phase == sustain_released && action.fade->fade_out >= 1.0f) {
                u32 id = action.timing.sustain.sustain_id;
                for (u32 v = 0; v < voice_count_; ++v) {
                    SoundVoice* voice = voices_[v].voice;
                    if (!voice || voices_[v].sustain_id != id)
                        continue;
                    // Ends the voices still tied to the sustain at once, as removing the action
                    // frees the fade they share.
                    fade_out(voice->own_fade, 0.0f, 0.0f);
                }
                remove_action(i);
                continue;
            }
            if (phase == sustain_finished) {
                remove_action(i);
                continue;
            }
            break;
        }
        case ActionRecordKind::free:
            break;
        }
        // Reached only by actions that stay, so a source with a waiting action counts as active
        // this frame even when it has no voice.
        sources_[request.source].last_active_frame = frame_counter_;
        ++i;
    }
}

} // namespace korvalin
