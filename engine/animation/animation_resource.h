// AnimationResource: a loaded "animation" clip, read in place. A 20-byte header (a word the
// runtime ignores, bone count, length in seconds, the offset of a trailing block it ignores,
// marker count), the sync markers sorted by time, then the key stream: a u16 initial format
// (1 packed, 6 raw), one initial key per bone and the time-ordered key records up to the end
// record. Evaluations (animation_evaluation.h) walk the stream forward from markers().end.
//
// The clip's bytes belong to the resource manager; every player shares them read-only, so any
// thread may read. The load callback checks a clip once, on the loader thread: what it accepts
// keeps every reader and decoder inside the clip and inside poses of its bone count; what it
// refuses is logged by name and left missing, so the type's default applies.
#pragma once

#include "foundation/math/matrix.h"
#include "resource/resource_type_of.h"

#include <cstring>

namespace korvalin {

class Allocator;
struct EntryProperties;
class InputArchive;
class RenderResourceContext;

// Time and id both zero: no marker.
struct AnimationMarker {
    f32 time;
    u32 id;
};

struct AnimationMarkers {
    const AnimationMarker* begin;
    const AnimationMarker* end;
};

// The kinds of key-stream records, from a record's first word.
enum AnimationRecordKind : u32 {
    animation_record_event = 2,
    animation_record_end = 3,
    animation_record_position = 4,
    animation_record_rotation = 5,
    animation_record_packed_position = 0x8000,
    animation_record_packed_rotation = 0xC000,
};

constexpr u16 animation_initial_packed = 1;
constexpr u16 animation_initial_raw = 6;

// The kind of the record that starts with word; anything else is skipped as one word.
inline u32 animation_record_kind(u16 word) {
    return word < 0x4000 ? word : word & 0xC000u;
}

// Values of the stream, which is only 2-byte aligned.
inline u16 clip_u16(const u8* at) {
    u16 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline u32 clip_u32(const u8* at) {
    u32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline f32 clip_f32(const u8* at) {
    f32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A quantised position component: -10 for 0, just above 10 for 65535.
f32 unpack_position_component(u16 q);
// A rotation stored as its three smallest components and the index of the omitted one, which is
// never negative.
Quaternion unpack_rotation(u32 packed);
// The seconds of a packed key: bits 3-0 of its first word over the 16 bits of its second, in
// milliseconds.
f32 unpack_key_time(u16 first, u16 second);
// The bone a packed key addresses (bits 13-4 of its first word).
inline u32 packed_key_bone(u16 first) {
    return (first >> 4) & 0x3FFu;
}

struct AnimationResource {
    u32 unused;
    u32 bone_count;
    f32 length;
    u32 trailing_offset;
    u32 marker_count;

    // The end is the first byte of the key stream.
    AnimationMarkers markers() const;
    // The first marker at or after t; past the last one the first when looping, else none.
    AnimationMarker next_marker(f32 t, bool looping) const;
    // The first marker with id from the first at or after t, wrapping once when looping.
    AnimationMarker next_marker_with_id(u32 id, f32 t, bool looping) const;
    // The marker nearest t, the earlier on equal distances; when looping the first and the last
    // marker are also measured across the clip's ends and win only when strictly nearer.
    AnimationMarker nearest_marker(f32 t, bool looping) const;

    // Null when size bytes at data are a clip the decoder can walk to its end record; else what
    // is wrong with them.
    static const char* check(const void* data, u64 size);
};

template <> struct ResourceTypeOf<AnimationResource> {
    static constexpr const char* name = "animation";
};

// The type's load callback: the bytes in a block of their own, 16-byte aligned, once check
// accepts them; null (logged with the clip's name) when it does not or memory runs out.
void* load_animation_resource(void* user, const u64* name, InputArchive& archive,
                              Allocator& allocator, RenderResourceContext* context,
                              const EntryProperties* properties);

} // namespace korvalin
