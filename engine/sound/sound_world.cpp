/*
 * Keeps the playing sounds of one world and moves them on by a frame in update. play makes a
 * voice, and for Vorbis a decoder too, but only queues the start; update then places, feeds and
 * mixes the voice before starting it. Voices sit in a dense array with a map from id to position,
 * while links, streams and pending starts hold ids only. A sound can therefore vanish at any
 * moment, and update drops the entries whose id no longer resolves.
 */
#include "sound/sound_world.h"

#include "foundation/memory/memory_globals.h"
#include "sound/orvella_bank.h"
#include "sound/sound_output.h"
#include "sound/sound_voice.h"
#include "sound/vorbis_decoder.h"

#include <algorithm>

namespace korvalin {

namespace {

constexpr f32 vorbis_block_seconds = 0.1f;

} // namespace

SoundWorld::SoundWorld(JobDispatcher& jobs_)
    : allocator("sound_world", default_allocator(), true), jobs(&jobs_), voice_index(allocator),
      voices(allocator), to_start(allocator), links(allocator), streams(allocator),
      mixer_volumes(allocator) {}

SoundWorld::~SoundWorld() {
    // Voices go before the output that made them, and decoders last, since a voice may still be
    // playing a decoder's block. The output is deleted on this world's allocator, so it must have
    // been made from it.
    if (output) {
        for (SoundVoice* voice : voices)
            output->destroy_voice(voice);
        delete_object(allocator, output);
    }
    for (SoundStreamEntry& entry : streams)
        delete_object(allocator, entry.decoder);
}

void SoundWorld::set_output(SoundOutput* new_output) {
    output = new_output;
}

f32 SoundWorld::mixer_volume(u32 group) const {
    for (const MixerVolume& entry : mixer_volumes) {
        if (entry.group == group)
            return entry.volume;
    }
    return 1.0f;
}

SoundVoice* SoundWorld::voice(u32 id) {
    u32* at = voice_index.get(id);
    return at ? voices[*at] : nullptr;
}

void SoundWorld::add_voice(SoundVoice* new_voice) {
    // Counting up before use makes the first id 1 and leaves 0 for play's failure result.
    u32 id = ++id_counter;
    voices.push_back(new_voice);
    voice_index.set(id, voices.size() - 1);
    new_voice->id = id;
}

// The last voice fills the gap: removing B from A, B, C, D leaves A, D, C, with D's index entry
// changed to 1. Only the bookkeeping changes here; the caller still has to destroy the voice.
void SoundWorld::remove_voice(u32 id) {
    u32* at = voice_index.get(id);
    if (!at)
        return;
    u32 position = *at;
    voice_index.erase(id);
    SoundVoice* last = voices.back();
    voices.pop_back();
    if (position < voices.size()) {
        voices[position] = last;
        voice_index.set(last->id, position);
    }
}

u32 SoundWorld::play(const SoundRecord& record, const SoundPlayRequest& request, u64 name_id) {
    if (!output)
        return 0;
    u32 group = request.mixer_group ? request.mixer_group : record.mixer_group;
    bool loop = request.loop == 1;
    bool reverb = request.reverb_send != 0;
    SoundVoice* new_voice = nullptr;
    if (record.format.format_tag == vorbis_format_tag) {
        auto* decoder =
            make_object<VorbisPingPongDecoder>(allocator, *jobs, record, vorbis_block_seconds,
                                               u8(loop), allocator, u32(name_id >> 32));
        if (!decoder)
            return 0;
        const SoundFormat& pcm = decoder->format();
        xaudio2::WaveFormat format{pcm.format_tag,       pcm.channels,    pcm.sample_rate,
                                   pcm.bytes_per_second, pcm.block_align, pcm.bits_per_sample,
                                   pcm.extra_size};
        new_voice = output->create_stream_voice(format, loop ? 0xFFFFFFFFu : record.frames, reverb);
        if (!new_voice) {
            // The decoder is not in streams yet, so nothing else would free it.
            delete_object(allocator, decoder);
            return 0;
        }
        add_voice(new_voice);
        streams.push_back({new_voice->id, decoder});
    } else {
        new_voice = output->create_memory_voice(record, loop, reverb);
        if (!new_voice)
            return 0;
        add_voice(new_voice);
    }
    new_voice->mixer_group = group;
    // set_mixer_volume reaches only voices that already exist, so a new one has to fetch its
    // group's volume here.
    new_voice->bus_volume = mixer_volume(group);
    // Starting now would let the voice sound before update_output has given it a matrix and
    // volume.
    to_start.push_back(new_voice->id);
    return new_voice->id;
}

void SoundWorld::stop(u32 id) {
    SoundVoice* found = voice(id);
    if (!found)
        return;
    // The decoder, links and any pending start of this id stay behind until the next update finds
    // the id gone. output needs no test, as a voice exists only if play had one.
    remove_voice(id);
    output->destroy_voice(found);
}

void SoundWorld::set_position(u32 id, const Matrix4x4& pose) {
    if (SoundVoice* found = voice(id)) {
        found->pose = pose;
        found->positional = 1;
    }
}

void SoundWorld::set_range(u32 id, f32 range) {
    if (SoundVoice* found = voice(id))
        found->range = range;
}

void SoundWorld::set_volume(u32 id, f32 volume) {
    if (SoundVoice* found = voice(id))
        found->volume_factor = volume;
}

void SoundWorld::link_sound(u32 id, u64 owner, NodePoseRef node) {
    links.push_back({id, owner, node});
}

void SoundWorld::set_mixer_volume(u32 group, f32 volume) {
    f32 current = mixer_volume(group);
    if (volume == current)
        return;
    auto found = std::find_if(mixer_volumes.begin(), mixer_volumes.end(),
                              [group](const MixerVolume& entry) { return entry.group == group; });
    // A volume of 1.0 is stored as no entry: setting 0.5 adds the group, and setting 1.0
    // afterwards erases it. found is not used after the push_back and sort, which may invalidate
    // it.
    if (volume != 1.0f) {
        if (found != mixer_volumes.end()) {
            found->volume = volume;
        } else {
            mixer_volumes.push_back({group, volume});
            std::sort(mixer_volumes.begin(), mixer_volumes.end(),
                      [](const MixerVolume& a, const MixerVolume& b) { return a.group < b.group; });
        }
    } else if (found != mixer_volumes.end()) {
        mixer_volumes.erase(found);
    }
    for (SoundVoice* each : voices) {
        if (each->mixer_group == group)
            each->bus_volume = volume;
    }
}

void SoundWorld::set_environment(const xaudio2::ReverbI3DL2Parameters& setting) {
    // Without an output the setting is dropped, not kept for a later one.
    if (output)
        output->set_reverb(setting);
}

// The last entry moves into this index, so a loop must look at the same index again.
void SoundWorld::destroy_stream(u32 index) {
    delete_object(allocator, streams[index].decoder);
    streams[index] = streams.back();
    streams.pop_back();
}

void SoundWorld::update(f32 dt) {
    if (!output)
        return;
    for (u32 i = 0; i < links.size();) {
        SoundLink& link = links[i];
        SoundVoice* linked = voice(link.id);
        // The sink is asked before the node view is read, because the view of a dead unit must not
        // be touched. A dropped link leaves the voice at its last pose.
        const Matrix4x4* world =
            linked && owner_sink && owner_sink->owner_live(link.owner) ? link.node.world() : nullptr;
        if (world) {
            linked->pose = *world;
            linked->positional = 1;
            ++i;
        } else {
            links[i] = links.back();
            links.pop_back();
        }
    }
    for (u32 i = 0; i < streams.size();) {
        SoundVoice* fed = voice(streams[i].id);
        if (!fed) {
            destroy_stream(i);
            continue;
        }
        // Each stream gets at most one block per update and is held at two, about 0.2 s of sound,
        // so one block plays while the other waits.
        if (!fed->stream_ended() && fed->buffers_queued() < 2) {
            // A decoder may hand out its last block together with the end of the stream.
            StreamBuffer buffer = streams[i].decoder->next_buffer();
            // The last block must be submitted before end_stream, which marks the end of what is
            // queued.
            if (buffer.block)
                fed->submit(buffer.block);
            if (buffer.finished)
                fed->end_stream();
        }
        ++i;
    }
    for (SoundVoice* each : voices)
        each->update_output(dt, listener);
    for (u32 id : to_start) {
        // The sound may have been stopped since play queued it.
        if (SoundVoice* started = voice(id))
            started->start();
    }
    to_start.clear();
    // The index stays put after a removal, because remove_voice has moved another voice into it. A
    // finished stream's decoder goes in the next update, when its id no longer finds a voice.
    for (u32 i = 0; i < voices.size();) {
        SoundVoice* each = voices[i];
        if (each->is_playing()) {
            ++i;
            continue;
        }
        remove_voice(each->id);
        output->destroy_voice(each);
    }
}

} // namespace korvalin
