// SoundWorld: the plain sounds ("wav" resources) played in one world, with their positions,
// ranges and mixer groups, a listener of its own, linear distance attenuation and the reverb of
// a "sound_environment". It plays through a SoundOutput of its own, which the World does not
// give it: without one play returns 0, the voice operations find no voice, and only the
// listener, the links and the mixer volumes are stored. set_output attaches one (tests do).
//
// Vorbis "wav" resources play through a VorbisPingPongDecoder (0.1 s blocks) that update feeds
// to the voice; the decoder goes once its voice has gone.
//
// Units are the world library's: a link holds the owner word its World gave it and the node it
// follows as a view of the unit's node poses; the World's SoundOwnerSink says whether the owner
// still lives before the view is read.
//
// Ownership: owned by its World; voices and decoders are its own, from the "sound_world"
// allocator; records must outlive the voices that play them. Threads: main thread only; the
// decoders' jobs run on the pool. Failure: operations on ids that are not live do nothing.
#pragma once

#include "foundation/containers/array.h"
#include "foundation/containers/hash_map.h"
#include "foundation/math/matrix.h"
#include "foundation/math/node_poses.h"
#include "foundation/memory/proxy_allocator.h"
#include "foundation/threads/mutex.h"
#include "foundation/types.h"
#include "sound/listener.h"

namespace korvalin {

class JobDispatcher;
class SoundOutput;
class SoundVoice;
class StreamSource;
struct SoundRecord;

namespace xaudio2 {
struct ReverbI3DL2Parameters;
}

// What the sound worlds ask the World that owns them about units. Each World installs its own on
// its SoundWorld and its OrvellaWorld; it outlives both.
class SoundOwnerSink {
public:
    virtual ~SoundOwnerSink() = default;
    // The owner word of the live unit with that script reference, with the view of its nodes; 0
    // and a null view when no unit with it lives.
    virtual u64 unit_owner(u32 unit_reference, const NodePoses*& poses) const = 0;
    // Whether the unit the owner word names still lives, so that its view may be read.
    virtual bool owner_live(u64 owner) const = 0;
};

struct SoundPlayRequest {
    u32 loop = 0;        // 1 loops
    u32 positional = 0;  // not used by the voice
    u32 reverb_send = 1; // the World passes 1
    u32 mixer_group = 0; // 0: the resource's own
};

struct SoundLink {
    u32 id;
    u64 owner;
    NodePoseRef node;
};

struct SoundStreamEntry {
    u32 id;
    StreamSource* decoder;
};

struct MixerVolume {
    u32 group; // IdHash32 of the group name
    f32 volume;
};

class SoundWorld {
public:
    explicit SoundWorld(JobDispatcher& jobs);
    ~SoundWorld();
    SoundWorld(const SoundWorld&) = delete;
    SoundWorld& operator=(const SoundWorld&) = delete;

    // The output from now on; the SoundWorld owns it and destroys it with itself. No operation
    // of the World attaches one.
    void set_output(SoundOutput* output);

    // The sound id, 0 without an output or when no voice can be made. name_id: the resource's.
    u32 play(const SoundRecord& record, const SoundPlayRequest& request, u64 name_id);
    void stop(u32 id);
    void set_position(u32 id, const Matrix4x4& pose);
    void set_range(u32 id, f32 range);
    void set_volume(u32 id, f32 volume);
    // The sound follows the node while its owner lives; nothing follows without a sink.
    void link_sound(u32 id, u64 owner, NodePoseRef node);
    void set_owner_sink(const SoundOwnerSink* sink) { owner_sink = sink; }
    void set_mixer_volume(u32 group, f32 volume);
    void set_environment(const xaudio2::ReverbI3DL2Parameters& setting);
    void update(f32 dt);

    // The stored volume of the group, 1.0 when none.
    f32 mixer_volume(u32 group) const;
    SoundVoice* voice(u32 id);

    ProxyAllocator allocator;
    Mutex lock; // initialised, not taken
    JobDispatcher* jobs;
    u32 id_counter = 0;
    HashMap<u32, u32> voice_index;
    Array<SoundVoice*> voices;
    Array<u32> to_start;
    Listener listener;
    Array<SoundLink> links;
    Array<SoundStreamEntry> streams;
    SoundOutput* output = nullptr;
    const SoundOwnerSink* owner_sink = nullptr;
    Array<MixerVolume> mixer_volumes; // sorted by group; only volumes other than 1.0

private:
    void add_voice(SoundVoice* voice);
    void remove_voice(u32 id);
    void destroy_stream(u32 index);
};

} // namespace korvalin
